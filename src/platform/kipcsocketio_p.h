#ifndef KIPCSOCKETIO_P_H
#define KIPCSOCKETIO_P_H

#include <QString>
#include <QtGlobal>

#include <cstddef>
#include <cstdint>

class KIPCSocketNotifier;

// The operating-system calls of a connection's socket, behind one seam: kipcsocketio_unix.cpp
// holds them for POSIX systems (every call retries when a signal interrupts it; none of them
// raises SIGPIPE when the peer has gone), kipcsocketio_win.cpp for a named pipe's server end on
// Windows.
namespace KIPCSocketIo {

// A byte range handed to the kernel.
struct Slice
{
    const std::uint8_t* data;
    std::size_t size;
};

enum class Status {
    Done,       // bytes were moved (send: possibly fewer than offered)
    WouldBlock, // nothing can move now; wait for the socket's notifier
    Closed,     // receive only: the peer closed its end
    Failed,     // the peer has gone (reset, broken pipe, ...)
};

struct Result
{
    Status status;
    std::size_t bytes;
};

// The most slices that one send takes.
constexpr int maxSlices = 64;

// Makes fd non-blocking (on Windows: gives the pipe its endpoint, which starts reading); false
// with *error (the system's error text) when fd is unusable.
bool makeNonBlocking(int fd, QString* error);
Result send(int fd, const Slice* slices, int count);
Result receive(int fd, std::uint8_t* data, std::size_t size);
void closeDescriptor(int fd);

#ifdef Q_OS_WIN
// The notifier told when fd may have become readable (write false) or writable; nullptr for
// none. Whether fd is so now.
void watch(int fd, bool write, KIPCSocketNotifier* notifier);
bool isReady(int fd, bool write);
#endif

} // namespace KIPCSocketIo

#endif // KIPCSOCKETIO_P_H
