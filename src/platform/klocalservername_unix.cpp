// The POSIX half of KLocalServer, the socket's name: the lock held while serving, the probe
// that tells a stale socket file from a live server's before it is removed, and the probe that
// asks a live server for its pid.

#include "klocalserver.h"
#include "klocalserver_p.h"

#include "klocalserver_unix_p.h"
#include "klocalsocketpath.h"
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

bool KLocalServerPrivate::lock(const QString& path)
{
    // Held while serving: two servers started at once for one path cannot both find the socket
    // stale and take it over one after the other. The lock goes with the process. A link
    // planted at the lock's name is never followed.
    const QString lockPath = path + QStringLiteral(".lock");
    const int fd = ::open(QFile::encodeName(lockPath).constData(),
                          O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        const int error = errno;
        log([&] {
            if (error == ELOOP) {
                return QStringLiteral("KLocalServer::serve %1 is a symbolic link; refused")
                    .arg(lockPath);
            }
            return QStringLiteral("KLocalServer::serve cannot open %1: %2")
                .arg(lockPath, errorText(error));
        });
        return false;
    }
    struct stat info
    {
    };
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
        ::close(fd);
        log([&] {
            return QStringLiteral("KLocalServer::serve %1 is not a regular file of this user; "
                                  "refused")
                .arg(lockPath);
        });
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        log([&] {
            if (error == EWOULDBLOCK) {
                return QStringLiteral("KLocalServer::serve another server is serving on %1; not "
                                      "taking the name over")
                    .arg(path);
            }
            return QStringLiteral("KLocalServer::serve cannot lock %1: %2")
                .arg(lockPath, errorText(error));
        });
        return false;
    }
    m_lockFd = fd;
    return true;
}

void KLocalServerPrivate::unlock()
{
    if (m_lockFd >= 0) {
        ::close(m_lockFd);
        m_lockFd = -1;
    }
}

bool KLocalServerPrivate::clearStaleSocket(const QString& path)
{
    const QByteArray encoded = QFile::encodeName(path);
    struct stat info
    {
    };
    if (::lstat(encoded.constData(), &info) != 0) {
        const int error = errno;
        if (error == ENOENT)
            return true;
        log([&] {
            return QStringLiteral("KLocalServer::serve cannot look at %1: %2")
                .arg(path, errorText(error));
        });
        return false;
    }
    if (!S_ISSOCK(info.st_mode)) {
        log([&] {
            return QStringLiteral("KLocalServer::serve %1 exists and is not a socket; left alone")
                .arg(path);
        });
        return false;
    }

    sockaddr_un address{};
    if (!addressFor(encoded, &address)) {
        log([&] {
            return QStringLiteral("KLocalServer::serve socket path too long: %1").arg(path);
        });
        return false;
    }

    // A non-blocking connect never waits: a listener answers at once (or its backlog is full,
    // which also means it is alive); nobody listening is refused at once.
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        const int error = errno;
        log([&] {
            return QStringLiteral("KLocalServer::serve cannot probe %1: %2")
                .arg(path, errorText(error));
        });
        return false;
    }
    const int result =
        ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int error = result == 0 ? 0 : errno;
    ::close(probe);

    if (result == 0 || error == EAGAIN || error == EINPROGRESS) {
        log([&] {
            return QStringLiteral("KLocalServer::serve a live server answers on %1; not taking the "
                                  "name over")
                .arg(path);
        });
        return false;
    }
    if (error == ENOENT)
        return true;
    if (error != ECONNREFUSED) {
        log([&] {
            return QStringLiteral("KLocalServer::serve cannot probe %1: %2")
                .arg(path, errorText(error));
        });
        return false;
    }
    if (::unlink(encoded.constData()) != 0 && errno != ENOENT) {
        const int unlinkError = errno;
        log([&] {
            return QStringLiteral("KLocalServer::serve cannot remove the stale socket %1: %2")
                .arg(path, errorText(unlinkError));
        });
        return false;
    }
    log([&] {
        return QStringLiteral("KLocalServer::serve removed the stale socket %1").arg(path);
    });
    return true;
}

qint64 KLocalServer::listenerPid(const QString& path)
{
    sockaddr_un address{};
    if (!addressFor(QFile::encodeName(path), &address))
        return 0;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return 0;
    qint64 pid = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        pid = KLocalSocketPath::peerCredentials(fd).pid;
    } else if (errno == EAGAIN || errno == EINPROGRESS) {
        pid = -1;
    }
    ::close(fd);
    return pid;
}
