#include "testclients.h"

#include "testwire.h"

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

TestClient::TestClient(const QString& path)
{
    connect(&m_socket, &QLocalSocket::readyRead, this, [this] {
        m_buffer += m_socket.readAll();
        m_messages += testwire::takeFrames(m_buffer);
    });
    connect(&m_socket, &QLocalSocket::disconnected, this, [this] { m_disconnected = true; });
    m_socket.connectToServer(path);
}

void TestClient::send(const QByteArray& bytes)
{
    m_socket.write(bytes);
    m_socket.flush();
}

RawClient::RawClient(const QString& path)
{
    m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray encoded = path.toLocal8Bit();
    std::memcpy(address.sun_path, encoded.constData(),
                std::min<std::size_t>(std::size_t(encoded.size()), sizeof address.sun_path - 1));
    // A local listener takes the connection into its backlog at once: this does not wait for
    // the server to accept.
    m_connected = ::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

RawClient::~RawClient()
{
    close();
}

void RawClient::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

bool RawClient::send(const QByteArray& bytes)
{
    const ssize_t n =
        ::send(m_fd, bytes.constData(), std::size_t(bytes.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
    return n == bytes.size();
}

RawClient& RawClient::pump()
{
    char chunk[65536];
    while (m_fd >= 0 && !m_eof) {
        const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
            m_received += n;
            m_buffer.append(chunk, int(n));
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            m_eof = true;
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
    m_messages += testwire::takeFrames(m_buffer);
    return *this;
}
