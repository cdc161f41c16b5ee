/*
 * Wraps the POSIX calls on a descriptor and folds their return values and errno into a Status with
 * a byte count. makeNonBlocking has to succeed first, because send and receive pass no flag of
 * their own against blocking. No state is kept between calls, so after a partial send the caller
 * must offer the remaining bytes again.
 */
#include "kipcsocketio_p.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace KIPCSocketIo {

namespace {

bool wouldBlock()
{
    return errno == EAGAIN || errno == EWOULDBLOCK;
}

} // namespace

bool makeNonBlocking(int fd, QString* error)
{
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) >= 0)
        return true;
    if (error)
        *error = QString::fromLocal8Bit(std::strerror(errno));
    return false;
}

Result send(int fd, const Slice* slices, int count)
{
    iovec iov[maxSlices];
    // Slices past the 64th stay unsent; the returned byte count shows where to resume.
    if (count > maxSlices)
        count = maxSlices;
    for (int i = 0; i < count; ++i)
        iov[i] = {const_cast<std::uint8_t*>(slices[i].data), slices[i].size};
    msghdr message{};
    message.msg_iov = iov;
    message.msg_iovlen = std::size_t(count);
    ssize_t n;
    do {
        // MSG_NOSIGNAL: a peer that has gone must not raise SIGPIPE in the host process.
        n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n >= 0)
        return {Status::Done, std::size_t(n)};
    return {wouldBlock() ? Status::WouldBlock : Status::Failed, 0};
}

Result receive(int fd, std::uint8_t* data, std::size_t size)
{
    ssize_t n;
    do {
        n = ::recv(fd, data, size, 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0)
        return {Status::Done, std::size_t(n)};
    // Asking for zero bytes can also give 0, so size must be positive for this to mean end of
    // stream.
    if (n == 0)
        return {Status::Closed, 0};
    return {wouldBlock() ? Status::WouldBlock : Status::Failed, 0};
}

void closeDescriptor(int fd)
{
    ::close(fd);
}

} // namespace KIPCSocketIo
