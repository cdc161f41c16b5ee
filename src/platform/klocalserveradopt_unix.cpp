// The POSIX half of KLocalServer, socket activation: the check that a descriptor handed over
// is a listening AF_UNIX stream socket bound at the server's path.

#include "klocalserver.h"
#include "klocalserver_p.h"

#include "klocalserver_unix_p.h"
#include "kquenlog_p.h"

#include <QFile>

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using kquen::log;
using kquen::unixsocket::addressFor;
using kquen::unixsocket::errorText;

// Asks the kernel about fd in steps, each relying on the one before, and the first that fails ends
// the check with its reason in *error. The descriptor is only queried, not closed or changed, so
// it stays the caller's whatever the result; on success *error is left as it was.
bool KLocalServer::checkListener(int fd, const QString& path, QString* error)
{
    const auto refuse = [error](const QString& why) {
        if (error)
            *error = why;
        return false;
    };
    struct stat info
    {
    };
    if (fd < 0 || ::fstat(fd, &info) != 0)
        return refuse(QStringLiteral("descriptor %1 is not open").arg(fd));
    if (!S_ISSOCK(info.st_mode))
        return refuse(QStringLiteral("descriptor %1 is not a socket").arg(fd));
    // getsockopt and getsockname overwrite length with the size they filled in, so it is set again
    // before each call.
    int value = 0;
    socklen_t length = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &value, &length) != 0 || value != AF_UNIX)
        return refuse(QStringLiteral("descriptor %1 is not an AF_UNIX socket").arg(fd));
    length = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &value, &length) != 0 || value != SOCK_STREAM)
        return refuse(QStringLiteral("descriptor %1 is not a stream socket").arg(fd));
    length = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &value, &length) != 0 || value == 0)
        return refuse(QStringLiteral("descriptor %1 does not listen").arg(fd));
    sockaddr_un address{};
    length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return refuse(
            QStringLiteral("descriptor %1 has no address: %2").arg(fd).arg(errorText(errno)));
    // The reported length covers the family field too. On Linux, where sun_path starts at offset
    // 2, "/run/a" gives 9, and strnlen finds 6 characters in the remaining 7. An unbound socket
    // gives 2, and an abstract name starts with a zero byte; both yield an empty path.
    const std::size_t pathLength = length > offsetof(sockaddr_un, sun_path)
        ? ::strnlen(address.sun_path, length - offsetof(sockaddr_un, sun_path))
        : 0;
    const QByteArray bound(address.sun_path, int(pathLength));
    // Compared byte for byte, without normalizing: "/run//a" does not match "/run/a".
    if (bound != QFile::encodeName(path)) {
        return refuse(QStringLiteral("descriptor %1 is bound at '%2', not at %3")
                          .arg(fd)
                          .arg(QFile::decodeName(bound), path));
    }
    return true;
}
