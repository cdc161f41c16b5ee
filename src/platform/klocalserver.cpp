#include "klocalserver.h"
#include "klocalserver_p.h"

#include "kipcserverconnection.h"
#include "klocalsocketpath.h"
#include "kquenlog_p.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using kquen::log;

QString errorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// The path QLocalServer listens on for a name: the name itself when it is absolute, otherwise
// the name in the temporary folder.
QString socketPathFor(const QString& name)
{
    const QString resolved = KLocalSocketPath::resolve(name);
    if (QDir::isAbsolutePath(resolved))
        return QDir::cleanPath(resolved);
    return QDir::cleanPath(QDir::tempPath()) + QLatin1Char('/') + resolved;
}

} // namespace

// ---- KLocalServerListener ----------------------------------------------------------------------

KLocalServerListener::KLocalServerListener(KLocalServerPrivate* owner, QObject* parent)
    : QLocalServer(parent)
    , m_owner(owner)
{
}

void KLocalServerListener::incomingConnection(quintptr socketDescriptor)
{
    m_owner->accept(socketDescriptor);
}

// ---- KLocalServerPrivate -----------------------------------------------------------------------

KLocalServerPrivate::KLocalServerPrivate(KLocalServer* owner, const QString& name)
    : q(owner)
    , m_name(name)
    , m_listener(new KLocalServerListener(this, owner))
{
    m_listener->setSocketOptions(QLocalServer::UserAccessOption);
}

KLocalServerPrivate::~KLocalServerPrivate()
{
    m_connections.clear();
    delete m_listener;
    unlock();
}

void KLocalServerPrivate::accept(quintptr socketDescriptor)
{
    q->incomingConnection(socketDescriptor);
}

bool KLocalServerPrivate::lock(const QString& path)
{
    // Held while serving: two servers started at once for one path cannot both find the socket
    // stale and take it over one after the other. The lock goes with the process.
    const QString lockPath = path + QStringLiteral(".lock");
    const int fd = ::open(QFile::encodeName(lockPath).constData(), O_RDWR | O_CREAT | O_CLOEXEC,
                          0600);
    if (fd < 0) {
        const int error = errno;
        log([&] {
            return QStringLiteral("KLocalServer::serve cannot open %1: %2")
                .arg(lockPath, errorText(error));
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
    struct stat info{};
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
    address.sun_family = AF_UNIX;
    if (std::size_t(encoded.size()) >= sizeof address.sun_path) {
        log([&] { return QStringLiteral("KLocalServer::serve socket path too long: %1").arg(path); });
        return false;
    }
    std::memcpy(address.sun_path, encoded.constData(), std::size_t(encoded.size()));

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
    const int result = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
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
    log([&] { return QStringLiteral("KLocalServer::serve removed the stale socket %1").arg(path); });
    return true;
}

bool KLocalServerPrivate::peerIsSameUser(int fd)
{
#if defined(Q_OS_LINUX)
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        const int error = errno;
        log([&] {
            return QStringLiteral("KLocalServer::incomingConnection refused a peer whose user is "
                                  "unknown: %1")
                .arg(errorText(error));
        });
        return false;
    }
    if (credentials.uid == ::geteuid())
        return true;
    log([&] {
        return QStringLiteral("KLocalServer::incomingConnection refused a peer of user %1 "
                              "(process %2)")
            .arg(credentials.uid)
            .arg(credentials.pid);
    });
    return false;
#elif defined(Q_OS_UNIX)
    uid_t uid = 0;
    gid_t gid = 0;
    if (::getpeereid(fd, &uid, &gid) == 0 && uid == ::geteuid())
        return true;
    log([&] {
        return QStringLiteral("KLocalServer::incomingConnection refused a peer of another user");
    });
    return false;
#else
    Q_UNUSED(fd)
    return true;
#endif
}

// ---- KLocalServer ------------------------------------------------------------------------------

KLocalServer::KLocalServer(const QString& name, QObject* parent)
    : QObject(parent)
    , d(std::make_unique<KLocalServerPrivate>(this, name))
{
}

KLocalServer::~KLocalServer()
{
    stop();
}

bool KLocalServer::serve(const QString& path)
{
    if (d->m_listener->isListening())
        return true;
    d->m_path = socketPathFor(path.isEmpty() ? d->m_name : path);
    if (!d->lock(d->m_path))
        return false;
    if (!d->clearStaleSocket(d->m_path)) {
        d->unlock();
        return false;
    }
    if (!d->m_listener->listen(d->m_path)) {
        log([&] {
            return QStringLiteral("KLocalServer::serve cannot listen on %1: %2")
                .arg(d->m_path, d->m_listener->errorString());
        });
        d->unlock();
        return false;
    }
    log([&] { return QStringLiteral("KLocalServer::serve listening on %1").arg(d->m_path); });
    return true;
}

void KLocalServer::stop()
{
    // Closing the listener removes the socket file; the lock goes after it.
    if (d->m_listener->isListening())
        d->m_listener->close();
    d->unlock();
}

bool KLocalServer::isServing() const
{
    return d->m_listener->isListening();
}

QString KLocalServer::fullServerName() const
{
    return d->m_path.isEmpty() ? socketPathFor(d->m_name) : d->m_path;
}

int KLocalServer::connectionCount() const
{
    return int(d->m_connections.size());
}

void KLocalServer::incomingConnection(quintptr socketDescriptor)
{
    const int fd = int(socketDescriptor);
    if (!d->peerIsSameUser(fd)) {
        ::close(fd);
        return;
    }
    std::shared_ptr<KIPCServerConnection> connection = createConnection(quint32(socketDescriptor));
    if (!connection) {
        ::close(fd);
        return;
    }
    if (!connection->start()) {
        log([&] {
            return QStringLiteral("KLocalServer::incomingConnection socket %1 could not be started")
                .arg(socketDescriptor);
        });
        ::close(fd);
        return;
    }
    const quint64 id = connection->connectionId();
    // Queued: the reference goes only after every handler of the signal has run, so that a
    // handler may drop its own references (even delete the connection's other owners) safely.
    connect(
        connection.get(), &KIPCServerConnection::connectionFinished, this,
        [this, id] { d->m_connections.erase(id); }, Qt::QueuedConnection);
    d->m_connections.emplace(id, std::move(connection));
}

std::shared_ptr<KIPCServerConnection> KLocalServer::createConnection(quint32)
{
    return {};
}
