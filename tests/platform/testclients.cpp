/*
 * Two test clients push bytes to a local server and cut the replies into messages. TestClient gets
 * its data through Qt signals, so it needs a running event loop, while RawClient reads when pump()
 * is called. Both collect bytes in a buffer that testwire::takeFrames() turns into entries of
 * m_messages. RawClient works through the rawsocket functions, whose Windows pipe and Unix socket
 * bodies report alike: a byte count, 0 for nothing now, -1 for failure.
 */
#include "testclients.h"

#include "testwire.h"

#include <cerrno>
#include <cstring>

#ifdef Q_OS_WIN
#include <QUuid>

#include <windows.h>
#else
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

TestClient::TestClient(const QString& path)
{
    connect(&m_socket, &QLocalSocket::readyRead, this, [this] {
        // A stream keeps no message bounds: one readyRead may bring part of a frame or several, so
        // new bytes join the buffer first.
        m_buffer += m_socket.readAll();
        m_messages += testwire::takeFrames(m_buffer);
    });
    connect(&m_socket, &QLocalSocket::disconnected, this, [this] { m_disconnected = true; });
    // Connecting comes last, so that no signal fires before its handler is in place.
    m_socket.connectToServer(path);
}

void TestClient::send(const QByteArray& bytes)
{
    m_socket.write(bytes);
    m_socket.flush();
}

// The system's half: the raw socket calls, and how RawClient connects.
#ifdef Q_OS_WIN

// On Windows the client end of a named pipe is opened in the pipe's non-blocking mode
// (PIPE_NOWAIT): a write takes what fits in the pipe's buffer, a read returns what is there.
namespace {

HANDLE pipeOf(int fd)
{
    // Windows handle values fit in 32 bits, so an int can carry one; qintptr widens it back to
    // pointer size.
    return reinterpret_cast<HANDLE>(qintptr(fd));
}

// The client end of the pipe at path, or -1.
int openClientEnd(const QString& path)
{
    const HANDLE pipe =
        ::CreateFileW(reinterpret_cast<const wchar_t*>(path.utf16()), GENERIC_READ | GENERIC_WRITE,
                      0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE)
        return -1;
    // A pipe client starts in blocking mode, so the mode is changed after opening.
    DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
    ::SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
    return int(reinterpret_cast<qintptr>(pipe));
}

} // namespace

RawClient::RawClient(const QString& path)
    : m_fd(openClientEnd(path))
    , m_connected(m_fd >= 0)
{
}

bool rawsocket::makePair(int* serverEnd, int* clientEnd)
{
    const QString name = QStringLiteral("\\\\.\\pipe\\pelora-test-pair-%1")
                             .arg(QUuid::createUuid().toString(QUuid::WithoutBraces));
    // A new instance already accepts a client, so the open below needs no ConnectNamedPipe first.
    const HANDLE server = ::CreateNamedPipeW(
        reinterpret_cast<const wchar_t*>(name.utf16()),
        PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 65536,
        65536, 0, nullptr);
    if (server == INVALID_HANDLE_VALUE)
        return false;
    const int client = openClientEnd(name);
    if (client < 0) {
        ::CloseHandle(server);
        return false;
    }
    *serverEnd = int(reinterpret_cast<qintptr>(server));
    *clientEnd = client;
    return true;
}

long rawsocket::send(int fd, const char* data, long size)
{
    DWORD written = 0;
    // A full pipe in PIPE_NOWAIT mode is no error: the call succeeds with written at 0.
    if (!::WriteFile(pipeOf(fd), data, DWORD(size), &written, nullptr))
        return -1;
    return long(written);
}

long rawsocket::receive(int fd, char* data, long size)
{
    DWORD n = 0;
    if (::ReadFile(pipeOf(fd), data, DWORD(size), &n, nullptr))
        return long(n);
    return ::GetLastError() == ERROR_NO_DATA ? 0 : -1; // ERROR_BROKEN_PIPE: the peer closed
}

void rawsocket::close(int fd)
{
    ::CloseHandle(pipeOf(fd));
}

bool rawsocket::isOpen(int fd)
{
    DWORD flags = 0;
    return ::GetHandleInformation(pipeOf(fd), &flags) != FALSE;
}

int rawsocket::unreadBytes(int serverEnd)
{
    DWORD available = 0;
    if (!::PeekNamedPipe(pipeOf(serverEnd), nullptr, 0, nullptr, &available, nullptr))
        return -1;
    return int(available);
}

#else

RawClient::RawClient(const QString& path)
{
    m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray encoded = path.toLocal8Bit();
    // At most sizeof sun_path - 1 bytes are copied, so the zeroed last byte still ends the path.
    std::memcpy(address.sun_path, encoded.constData(),
                std::min<std::size_t>(std::size_t(encoded.size()), sizeof address.sun_path - 1));
    // A local listener takes the connection into its backlog at once: this does not wait for
    // the server to accept.
    m_connected = ::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

bool rawsocket::makePair(int* serverEnd, int* clientEnd)
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return false;
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    *serverEnd = fds[0];
    *clientEnd = fds[1];
    return true;
}

long rawsocket::send(int fd, const char* data, long size)
{
    ssize_t n;
    do {
        // MSG_DONTWAIT is needed per call because RawClient's own socket is left blocking.
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
        // would end the test process.
        n = ::send(fd, data, std::size_t(size), MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n >= 0)
        return long(n);
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
}

long rawsocket::receive(int fd, char* data, long size)
{
    ssize_t n;
    do {
        n = ::recv(fd, data, std::size_t(size), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    // recv() gives 0 at end of stream, which must not pass for "nothing waits", so it falls
    // through to -1.
    if (n > 0)
        return long(n);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return 0;
    return -1; // the peer closed, or the connection failed
}

void rawsocket::close(int fd)
{
    ::close(fd);
}

bool rawsocket::isOpen(int fd)
{
    // Only EBADF means closed. A number reused by a later open reads as open again.
    return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

int rawsocket::unreadBytes(int serverEnd)
{
    // Stays -1 if the ioctl fails.
    int n = -1;
    ::ioctl(serverEnd, FIONREAD, &n);
    return n;
}

#endif

RawClient::~RawClient()
{
    close();
}

void RawClient::close()
{
    if (m_fd >= 0)
        rawsocket::close(m_fd);
    // Makes a second close harmless, such as the destructor's after an explicit one.
    m_fd = -1;
}

bool RawClient::send(const QByteArray& bytes)
{
    // False can still mean a partial send: if 60 of 100 bytes fit, those 60 are already on their
    // way.
    return m_fd >= 0 && rawsocket::send(m_fd, bytes.constData(), bytes.size()) == bytes.size();
}

RawClient& RawClient::pump()
{
    char chunk[65536];
    while (m_fd >= 0 && !m_eof) {
        // With 70000 bytes waiting, reads of 65536 and 4464 may be followed by one that returns 0
        // and ends the loop.
        const long n = rawsocket::receive(m_fd, chunk, sizeof chunk);
        if (n <= 0) {
            m_eof = n < 0;
            break;
        }
        m_received += n;
        m_buffer.append(chunk, int(n));
    }
    // Runs after end of stream too, so frames that arrived just before the close are kept.
    m_messages += testwire::takeFrames(m_buffer);
    return *this;
}
