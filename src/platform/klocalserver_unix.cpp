// The POSIX half of KLocalServer: the listening AF_UNIX socket, its accept path (with the
// handling of exhausted descriptors) and the peer check. The socket's name (the lock, the
// stale-socket and listener probes) is in klocalservername_unix.cpp; the check of a socket
// handed over in klocalserveradopt_unix.cpp.

#include "klocalserver.h"
#include "klocalserver_p.h"

#include "klocalserver_unix_p.h"
#include "klocalsocketpath.h"
#include "kquenlog_p.h"

#include <QFile>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using kquen::log;
using kquen::warn;
using kquen::unixsocket::addressFor;
using kquen::unixsocket::errorText;

// Connections taken from the listener in one wake-up; the rest wait for the next turn of the
// event loop, so that a flood cannot starve the connections already served.
constexpr int maxAcceptsPerWakeup = 64;

QString errorName(int error)
{
    switch (error) {
    case EMFILE:
        return QStringLiteral("EMFILE");
    case ENFILE:
        return QStringLiteral("ENFILE");
    case ENOBUFS:
        return QStringLiteral("ENOBUFS");
    case ENOMEM:
        return QStringLiteral("ENOMEM");
    default:
        return QStringLiteral("errno %1").arg(error);
    }
}

// The descriptors this process has open (one is opened here to count them), or -1.
int openDescriptorCount()
{
    DIR* folder = ::opendir("/proc/self/fd");
    if (!folder)
        return -1;
    int count = 0;
    while (const dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] != '.')
            ++count;
    }
    ::closedir(folder);
    return count - 1; // the folder's own descriptor
}

QString descriptorLimitText()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return QStringLiteral("unknown");
    return QString::number(qulonglong(limit.rlim_cur));
}

int openSpare()
{
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

} // namespace

bool KLocalServerPrivate::listen(const QString& path)
{
    const QByteArray encoded = QFile::encodeName(path);
    sockaddr_un address{};
    if (!addressFor(encoded, &address)) {
        log([&] {
            return QStringLiteral("KLocalServer::serve socket path too long: %1").arg(path);
        });
        return false;
    }
    const auto fail = [&](const char* step, int error, int fd, bool bound) {
        if (fd >= 0)
            ::close(fd);
        if (bound)
            ::unlink(encoded.constData());
        warn([&] {
            return QStringLiteral("KLocalServer::serve cannot listen on %1 (%2): %3")
                .arg(path, QLatin1String(step), errorText(error));
        });
        return false;
    };

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail("socket", errno, -1, false);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return fail("bind", errno, fd, false);
    // User-only before anyone can connect: nobody can connect before listen.
    if (::chmod(encoded.constData(), 0600) != 0)
        return fail("chmod", errno, fd, true);
    struct stat info
    {
    };
    if (::lstat(encoded.constData(), &info) != 0)
        return fail("stat", errno, fd, true);
    if (::listen(fd, SOMAXCONN) != 0)
        return fail("listen", errno, fd, true);

    m_socketDevice = quint64(info.st_dev);
    m_socketInode = quint64(info.st_ino);
    startAccepting(fd);
    m_ownsSocketFile = true;
    return true;
}

bool KLocalServerPrivate::isListening() const
{
    return m_listenFd >= 0;
}

void KLocalServerPrivate::startAccepting(int fd)
{
    // A socket made elsewhere may come blocking and inheritable; accepting relies on EAGAIN.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK))
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    m_listenFd = fd;
    m_ownsSocketFile = false;
    if (m_spareFd < 0)
        m_spareFd = openSpare();
    m_notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, q, [this] { acceptPending(); });
}

void KLocalServerPrivate::closeListener()
{
    if (m_resumeTimer)
        m_resumeTimer->stop();
    m_notifier.reset();
    if (m_listenFd < 0)
        return;
    ::close(m_listenFd);
    m_listenFd = -1;
    // Only the file this server made goes: another server may have taken the name since, and
    // an adopted socket's file stays with whoever made it.
    const QByteArray encoded = QFile::encodeName(m_path);
    struct stat info
    {
    };
    if (m_ownsSocketFile && ::lstat(encoded.constData(), &info) == 0 && S_ISSOCK(info.st_mode)
        && quint64(info.st_dev) == m_socketDevice && quint64(info.st_ino) == m_socketInode) {
        ::unlink(encoded.constData());
    }
    if (m_spareFd >= 0) {
        ::close(m_spareFd);
        m_spareFd = -1;
    }
    m_exhausted = false;
    m_overCap = false;
}

void KLocalServerPrivate::acceptPending()
{
    for (int i = 0; i < maxAcceptsPerWakeup && m_listenFd >= 0; ++i) {
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            acceptWorks();
            q->incomingConnection(quintptr(fd));
            continue;
        }
        const int error = errno;
        switch (error) {
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
            continue; // that one connection is gone; the next may be fine
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
            return;
        case EMFILE:
        case ENFILE:
            descriptorsExhausted(error);
            return;
        default:
            // ENOBUFS, ENOMEM and the like: the listener stays; try again in a moment.
            log([&] {
                return QStringLiteral("KLocalServer::incomingConnection cannot accept (%1): %2; "
                                      "trying again shortly")
                    .arg(errorName(error), errorText(error));
            });
            pauseAccepting();
            return;
        }
    }
}

void KLocalServerPrivate::descriptorsExhausted(int error)
{
    // The spare descriptor makes room for the waiting connection, which is closed at once, so
    // that its client learns of the refusal instead of hanging in the backlog.
    const bool haveSpare = m_spareFd >= 0;
    if (haveSpare) {
        ::close(m_spareFd);
        m_spareFd = -1;
    }
    if (!m_exhausted) {
        m_exhausted = true;
        m_droppedWhileExhausted = 0;
        const int open = openDescriptorCount();
        warn([&] {
            return QStringLiteral("KLocalServer::incomingConnection cannot accept (%1): %2; %3 "
                                  "descriptors open, limit %4; new connections are closed at "
                                  "once until descriptors are free again")
                .arg(errorName(error), errorText(error),
                     open < 0 ? QStringLiteral("unknown") : QString::number(open),
                     descriptorLimitText());
        });
    }
    bool dropped = false;
    if (haveSpare) {
        for (int i = 0; i < maxAcceptsPerWakeup; ++i) {
            const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                break;
            ::close(fd);
            ++m_droppedWhileExhausted;
            dropped = true;
        }
        m_spareFd = openSpare();
    }
    // Without a spare (or when even the spare's slot was taken), the listener is left alone for
    // a moment rather than woken at once again for the same connection.
    if (!dropped || m_spareFd < 0)
        pauseAccepting();
}

void KLocalServerPrivate::pauseAccepting()
{
    if (!m_notifier)
        return;
    m_notifier->setEnabled(false);
    if (!m_resumeTimer) {
        m_resumeTimer = std::make_unique<QTimer>();
        m_resumeTimer->setSingleShot(true);
        QObject::connect(m_resumeTimer.get(), &QTimer::timeout, q, [this] {
            if (!m_notifier)
                return;
            if (m_spareFd < 0)
                m_spareFd = openSpare();
            m_notifier->setEnabled(true);
            acceptPending();
        });
    }
    m_resumeTimer->start(resumeDelayMs);
}

void KLocalServerPrivate::closeDescriptor(int fd)
{
    ::close(fd);
}

bool KLocalServerPrivate::peerIsSameUser(int fd)
{
    const KLocalSocketPath::PeerCredentials peer = KLocalSocketPath::peerCredentials(fd);
    if (!peer.known) {
        warn([&] {
            return QStringLiteral("KLocalServer::incomingConnection refused a peer whose user is "
                                  "unknown: %1")
                .arg(errorText(peer.error));
        });
        return false;
    }
    if (peer.uid == qint64(::geteuid()))
        return true;
    warn([&] {
        return peer.pid > 0 ? QStringLiteral("KLocalServer::incomingConnection refused a peer of "
                                             "user %1 (process %2)")
                                  .arg(peer.uid)
                                  .arg(peer.pid)
                            : QStringLiteral("KLocalServer::incomingConnection refused a peer of "
                                             "another user");
    });
    return false;
}

void KLocalServerPrivate::acceptWorks()
{
    if (m_spareFd < 0)
        m_spareFd = openSpare();
    if (!m_exhausted)
        return;
    m_exhausted = false;
    warn([&] {
        return QStringLiteral("KLocalServer::incomingConnection accepting again; %1 connections "
                              "were closed unserved while descriptors were short")
            .arg(m_droppedWhileExhausted);
    });
}
