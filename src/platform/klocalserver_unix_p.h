#ifndef KLOCALSERVER_UNIX_P_H
#define KLOCALSERVER_UNIX_P_H

// Small helpers shared by the POSIX files of KLocalServer.

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>

namespace kquen {
namespace unixsocket {

inline QString errorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// The address of the socket file at encoded; false when the path does not fit.
inline bool addressFor(const QByteArray& encoded, sockaddr_un* address)
{
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    if (std::size_t(encoded.size()) >= sizeof address->sun_path)
        return false;
    std::memcpy(address->sun_path, encoded.constData(), std::size_t(encoded.size()));
    return true;
}

} // namespace unixsocket
} // namespace kquen

#endif // KLOCALSERVER_UNIX_P_H
