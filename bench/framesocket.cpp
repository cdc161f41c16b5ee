/*
 * Opens and closes Unix-domain stream connections, cuts the incoming bytes into frames and creates
 * listening sockets. Received bytes are appended at m_end and frames are taken from m_begin, so
 * the range between the two is what has arrived but has not been handed out. Closing empties that
 * range, and every connect starts by closing, so leftovers of one connection are not parsed as
 * frames of the next. The read counters are not reset and add up over reconnects.
 */
#include "framesocket.h"

#include "kwireframe.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace bench {

namespace {

// The path needs room for its terminating zero: with the 108-byte sun_path of Linux, 107
// characters fit and 108 are refused.
bool fillAddress(const std::string& path, sockaddr_un& address)
{
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

} // namespace

// Takes ownership of fd: the destructor closes it.
FrameSocket::FrameSocket(int fd)
    : m_fd(fd)
{
}

FrameSocket::~FrameSocket()
{
    close();
}

bool FrameSocket::connectTo(const std::string& path, int timeoutMs)
{
    close();
    sockaddr_un address;
    if (!fillAddress(path, address))
        return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Each attempt takes a new socket, since the state of one whose connect failed is
        // unspecified. The deadline is checked after the attempt, so a timeout of 0 still tries
        // once.
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0)
            return false;
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            return true;
        close();
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void FrameSocket::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_begin = m_end = 0;
}

bool FrameSocket::sendAll(const char* bytes, std::size_t size)
{
    while (size) {
        const ssize_t n = ::send(m_fd, bytes, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes += n;
        size -= std::size_t(n);
    }
    return true;
}

bool FrameSocket::hasBufferedFrame() const
{
    const std::size_t have = m_end - m_begin;
    return have >= 4 && have - 4 >= kwire::readLength(m_buf.data() + m_begin);
}

bool FrameSocket::nextFrame(std::string_view& message)
{
    for (;;) {
        const std::size_t have = m_end - m_begin;
        std::size_t need = 4;
        if (have >= 4) {
            const std::size_t length = kwire::readLength(m_buf.data() + m_begin);
            if (length > maxFrame)
                return false;
            if (have - 4 >= length) {
                // This is a view into m_buf, not a copy; the move or resize in a later call
                // invalidates it.
                message = std::string_view(m_buf.data() + m_begin + 4, length);
                m_begin += 4 + length;
                return true;
            }
            need = 4 + length;
        }
        // Moves the unread bytes to the front when the frame cannot fit behind m_begin, when
        // nothing is unread or when little room is left at the end. Together with the resize below
        // this leaves recv at least one byte of room; a zero-size recv would return 0 and pass for
        // end of stream.
        if (m_begin
            && (m_buf.size() - m_begin < need || m_begin == m_end
                || m_buf.size() - m_end < 16384)) {
            std::memmove(m_buf.data(), m_buf.data() + m_begin, have);
            m_begin = 0;
            m_end = have;
        }
        if (m_buf.size() < need)
            m_buf.resize(need);
        const ssize_t n = ::recv(m_fd, m_buf.data() + m_end, m_buf.size() - m_end, 0);
        ++m_readCalls;
        if (n == 0)
            return false;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        m_end += std::size_t(n);
        m_bytesRead += std::size_t(n);
    }
}

int listenUnix(const std::string& path, int backlog)
{
    sockaddr_un address;
    if (!fillAddress(path, address))
        return -1;
    ::unlink(path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace bench
