// The POSIX half of KLocalSocketPath: the checked runtime folder and the peer's credentials.

#include "klocalsocketpath.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

// Chooses where a local socket lives and checks who is at the other end of a connection. locate
// keeps an absolute name and otherwise asks runtimeFolder, which takes $XDG_RUNTIME_DIR if
// folderProblem finds nothing against it, or else makes a private folder that is held to the same
// check. Failures travel back as text in the Location. Once a descriptor is connected,
// checkServerUser compares the user that peerCredentials reports with the effective user of this
// process.
QString errorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// The mask drops the file type bits, so a st_mode of 040755 prints as 0755.
QString octal(mode_t mode)
{
    return QStringLiteral("0%1").arg(uint(mode & 07777), 3, 8, QLatin1Char('0'));
}

// Empty when folder (looked at with lstat) is a directory owned by the effective user that
// group and others cannot use; otherwise what is off.
QString folderProblem(const QString& folder)
{
    struct stat info
    {
    };
    if (::lstat(QFile::encodeName(folder).constData(), &info) != 0) {
        const int error = errno;
        return QStringLiteral("%1 cannot be looked at: %2").arg(folder, errorText(error));
    }
    if (S_ISLNK(info.st_mode))
        return QStringLiteral("%1 is a symbolic link").arg(folder);
    if (!S_ISDIR(info.st_mode))
        return QStringLiteral("%1 is not a directory").arg(folder);
    if (info.st_uid != ::geteuid()) {
        return QStringLiteral("%1 is owned by user %2, not by this user (%3)")
            .arg(folder)
            .arg(info.st_uid)
            .arg(::geteuid());
    }
    // 0700 leaves nothing under this mask, while 0750 leaves 050 and is refused; the owner's own
    // bits are not looked at.
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        return QStringLiteral("%1 has mode %2; group and others must have no access")
            .arg(folder, octal(info.st_mode));
    }
    return QString();
}

} // namespace

QString KLocalSocketPath::defaultPrivateBase()
{
    return QStringLiteral("/tmp");
}

// A set but unusable $XDG_RUNTIME_DIR is no error: the reason goes into fallback and the private
// folder is tried. The result then carries path and fallback together, or error when that folder
// fails too.
KLocalSocketPath::Location KLocalSocketPath::runtimeFolder(const QString& privateBase)
{
    Location location;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty()) {
        if (!QDir::isAbsolutePath(runtime)) {
            location.fallback =
                QStringLiteral("$XDG_RUNTIME_DIR (%1) is not an absolute path").arg(runtime);
        } else {
            // cleanPath also drops a trailing slash; with one, lstat would follow a link at the
            // last component and the link test would miss it.
            const QString folder = QDir::cleanPath(runtime);
            const QString problem = folderProblem(folder);
            if (problem.isEmpty()) {
                location.path = folder;
                return location;
            }
            location.fallback = QStringLiteral("$XDG_RUNTIME_DIR: %1").arg(problem);
        }
    }

    const QString base =
        QDir::cleanPath(privateBase.isEmpty() ? defaultPrivateBase() : privateBase);
    // The user id keeps users apart under a shared base: user 1000 gets /tmp/pelora-1000 by
    // default. mkdir makes this one level only, so the base has to exist.
    const QString folder = base + QStringLiteral("/pelora-%1").arg(::geteuid());
    // mkdir never follows a link at its last component; what is there already is checked below.
    if (::mkdir(QFile::encodeName(folder).constData(), 0700) != 0 && errno != EEXIST) {
        const int error = errno;
        location.error = QStringLiteral("the private folder %1 cannot be made: %2")
                             .arg(folder, errorText(error));
        return location;
    }
    // A folder found in place is not repaired: one left with mode 0755 is refused, not changed to
    // 0700.
    const QString problem = folderProblem(folder);
    if (!problem.isEmpty()) {
        location.error = QStringLiteral("the private folder is refused: %1").arg(problem);
        return location;
    }
    location.path = folder;
    return location;
}

KLocalSocketPath::Location KLocalSocketPath::locate(const QString& name, const QString& privateBase)
{
    if (QDir::isAbsolutePath(name)) {
        Location location;
        location.path = QDir::cleanPath(name);
        return location;
    }
    Location location = runtimeFolder(privateBase);
    if (location.isValid())
        location.path += QLatin1Char('/') + name;
    return location;
}

KLocalSocketPath::PeerCredentials KLocalSocketPath::peerCredentials(qintptr fd)
{
    PeerCredentials peer;
#if defined(Q_OS_LINUX)
    ucred credentials{};
    socklen_t length = sizeof credentials;
    peer.known = ::getsockopt(int(fd), SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0;
    if (peer.known) {
        peer.uid = qint64(credentials.uid);
        peer.pid = qint64(credentials.pid);
    }
#else
    uid_t uid = 0;
    gid_t gid = 0;
    peer.known = ::getpeereid(int(fd), &uid, &gid) == 0;
    if (peer.known)
        peer.uid = qint64(uid);
#endif
    if (!peer.known)
        peer.error = errno;
    // Requires known, so an unanswered query cannot count as the same user.
    peer.sameUser = peer.known && peer.uid == qint64(::geteuid());
    return peer;
}

bool KLocalSocketPath::checkServerUser(qintptr fd, const QString& path, QString* error,
                                       qint64* serverUid)
{
    if (serverUid)
        *serverUid = -1;
    const PeerCredentials peer = peerCredentials(fd);
    const bool told = peer.known;
    const qint64 uid = peer.uid;
    if (!told) {
        const int problem = peer.error;
        if (error) {
            *error = QStringLiteral("the user serving the socket %1 cannot be told: %2")
                         .arg(path, errorText(problem));
        }
        return false;
    }
    // Stored before the comparison, so a caller learns the other user's id on refusal too.
    if (serverUid)
        *serverUid = qint64(uid);
    if (uid == qint64(::geteuid()))
        return true;
    if (error) {
        *error = QStringLiteral("the socket %1 is served by user %2, not by this user")
                     .arg(path)
                     .arg(uid);
    }
    return false;
}
