/*
 * Decides which listener a local server uses and which accepted connections it keeps. Serving
 * resolves the name to a path, then either adopts a matching socket handed to the process or takes
 * the lock, clears a stale socket and listens, in that order. Accepted descriptors come to
 * incomingConnection, which filters them, has a connection object made and started, and holds it
 * in a map until it finishes. The handed-over descriptor is shared by the servers of the process
 * under its own mutex; the other state belongs to one server.
 */
#include "klocalserver.h"
#include "klocalserver_p.h"

#include "kipcserverconnection.h"
#include "klocalsocketpath.h"
#include "kquenlog_p.h"

#include <mutex>

namespace {

using kquen::log;
using kquen::warn;

// The listening socket this process was handed at start and no server has adopted yet.
std::mutex handedOverMutex;
// Negative means that none waits; 0 is a valid descriptor, hence the tests against 0.
int handedOverFd = -1;

// The handed-over socket when it is bound at path (it is no longer waiting then), else -1.
int takeHandedOver(const QString& path)
{
    // Checking and taking happen under one lock, so two servers cannot take the same socket; one
    // bound at another path stays for its own server.
    std::lock_guard<std::mutex> lock(handedOverMutex);
    if (handedOverFd < 0 || !KLocalServer::checkListener(handedOverFd, path))
        return -1;
    const int fd = handedOverFd;
    handedOverFd = -1;
    return fd;
}

// Makes a socket whose adoption failed available to a later serve, unless another was handed over
// meanwhile, which then keeps its place.
void putBackHandedOver(int fd)
{
    std::lock_guard<std::mutex> lock(handedOverMutex);
    if (handedOverFd < 0)
        handedOverFd = fd;
}

} // namespace

// ---- KLocalServerPrivate -----------------------------------------------------------------------

KLocalServerPrivate::KLocalServerPrivate(KLocalServer* owner, const QString& name)
    : q(owner)
    , m_name(name)
{
}

// The owner's stop has already closed the listener but leaves connections alone; the server's
// references to them go here, and a connection that others share lives on.
KLocalServerPrivate::~KLocalServerPrivate()
{
    m_connections.clear();
    closeListener();
    unlock();
}

QString KLocalServerPrivate::pathFor(const QString& name, QString* error, QString* fallback) const
{
    const KLocalSocketPath::Location location = KLocalSocketPath::locate(name, m_privateBase);
    if (error)
        *error = location.error;
    if (fallback)
        *fallback = location.fallback;
    return location.path;
}

// m_overCap marks a run of refusals, so only its first refusal and its end are logged. With a cap
// of 2 and two connections held, a third is refused with a warning and a fourth silently; once one
// has gone, the next arrival logs 2 refusals and is let in. Finished connections count until their
// queued removal has run.
bool KLocalServerPrivate::roomForConnection()
{
    if (m_maxConnections <= 0 || m_connections.size() < std::size_t(m_maxConnections)) {
        if (m_overCap) {
            m_overCap = false;
            warn([&] {
                return QStringLiteral("KLocalServer::incomingConnection below the cap of %1 "
                                      "connections again; %2 connections were refused over it")
                    .arg(m_maxConnections)
                    .arg(m_refusedOverCap);
            });
        }
        return true;
    }
    if (!m_overCap) {
        m_overCap = true;
        m_refusedOverCap = 0;
        warn([&] {
            return QStringLiteral("KLocalServer::incomingConnection refused a connection: %1 "
                                  "connections are live, the cap is %2; further ones are closed "
                                  "at once while it holds")
                .arg(m_connections.size())
                .arg(m_maxConnections);
        });
    }
    ++m_refusedOverCap;
    return false;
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
    if (d->isListening())
        return true;
    QString error;
    QString fallback;
    const QString resolved = d->pathFor(path.isEmpty() ? d->m_name : path, &error, &fallback);
    if (resolved.isEmpty()) {
        log([&] {
            return QStringLiteral("KLocalServer::serve not serving: no safe runtime folder: %1")
                .arg(error);
        });
        return false;
    }
    if (!fallback.isEmpty()) {
        log([&] {
            return QStringLiteral("KLocalServer::serve not using %1; serving in the private "
                                  "folder instead")
                .arg(fallback);
        });
    }
    // Kept even when serving fails below; fullServerName then reports the path last tried.
    d->m_path = resolved;
    const int handedOver = takeHandedOver(resolved);
    if (handedOver >= 0) {
        // When adoption fails, no socket of the server's own is tried, because the handed-over one
        // is already bound at this path.
        if (adopt(handedOver))
            return true;
        putBackHandedOver(handedOver);
        return false;
    }
    // The lock comes before the stale-socket check: otherwise two starting servers could both find
    // the path stale, and one could remove the socket the other had just bound.
    if (!d->lock(d->m_path))
        return false;
    if (!d->clearStaleSocket(d->m_path) || !d->listen(d->m_path)) {
        d->unlock();
        return false;
    }
    log([&] { return QStringLiteral("KLocalServer::serve listening on %1").arg(d->m_path); });
    return true;
}

bool KLocalServer::adopt(int fd)
{
    if (d->isListening()) {
        log([&] {
            return QStringLiteral("KLocalServer::adopt already listening on %1; descriptor %2 "
                                  "not taken")
                .arg(d->m_path)
                .arg(fd);
        });
        return false;
    }
    QString error;
    const QString resolved = d->pathFor(d->m_name, &error, nullptr);
    if (resolved.isEmpty()) {
        log([&] {
            return QStringLiteral("KLocalServer::adopt not serving: no safe runtime folder: %1")
                .arg(error);
        });
        return false;
    }
    if (!checkListener(fd, resolved, &error)) {
        log([&] {
            return QStringLiteral("KLocalServer::adopt descriptor %1 refused: %2")
                .arg(fd)
                .arg(error);
        });
        return false;
    }
    d->m_path = resolved;
    if (!d->lock(d->m_path))
        return false;
    // The path is not cleared first, as serve does for its own socket: the file there is the one
    // fd is bound to.
    d->startAccepting(fd);
    log([&] {
        return QStringLiteral("KLocalServer::adopt listening on %1 (descriptor %2, handed over)")
            .arg(d->m_path)
            .arg(fd);
    });
    return true;
}

void KLocalServer::handOverListener(int fd)
{
    std::lock_guard<std::mutex> lock(handedOverMutex);
    // Passing -1 withdraws a socket that still waits.
    handedOverFd = fd;
}

int KLocalServer::handedOverListener()
{
    std::lock_guard<std::mutex> lock(handedOverMutex);
    return handedOverFd;
}

void KLocalServer::stop()
{
    // The socket file goes with the listener; the lock after it.
    d->closeListener();
    // Unlocking first would let another server start while this one's socket file is still in
    // place.
    d->unlock();
}

bool KLocalServer::isServing() const
{
    return d->isListening();
}

QString KLocalServer::fullServerName() const
{
    return d->m_path.isEmpty() ? d->pathFor(d->m_name, nullptr, nullptr) : d->m_path;
}

int KLocalServer::connectionCount() const
{
    return int(d->m_connections.size());
}

void KLocalServer::setMaxConnections(int maxConnections)
{
    d->m_maxConnections = maxConnections > 0 ? maxConnections : 0;
}

int KLocalServer::maxConnections() const
{
    return d->m_maxConnections;
}

void KLocalServer::setPrivateFolderBase(const QString& base)
{
    d->m_privateBase = base;
}

// The descriptor belongs to this method until start succeeds, so each earlier exit closes it.
// createConnection and start must therefore leave it open when they return an empty pointer or
// false.
void KLocalServer::incomingConnection(quintptr socketDescriptor)
{
    const int fd = int(socketDescriptor);
    if (!d->roomForConnection() || !d->peerIsSameUser(fd)) {
        KLocalServerPrivate::closeDescriptor(fd);
        return;
    }
    std::shared_ptr<KIPCServerConnection> connection = createConnection(quint32(socketDescriptor));
    if (!connection) {
        KLocalServerPrivate::closeDescriptor(fd);
        return;
    }
    if (!connection->start()) {
        log([&] {
            return QStringLiteral("KLocalServer::incomingConnection socket %1 could not be started")
                .arg(socketDescriptor);
        });
        KLocalServerPrivate::closeDescriptor(fd);
        return;
    }
    // The handler captures the id, not the shared pointer, which would keep the connection alive
    // through its own signal.
    const quint64 id = connection->connectionId();
    // Queued: the reference goes only after every handler of the signal has run, so that a
    // handler may drop its own references (even delete the connection's other owners) safely.
    connect(
        connection.get(), &KIPCServerConnection::connectionFinished, this,
        [this, id] { d->m_connections.erase(id); }, Qt::QueuedConnection);
    // An entry with the same id would be kept and this connection dropped, so ids must differ
    // among the connections held.
    d->m_connections.emplace(id, std::move(connection));
}

std::shared_ptr<KIPCServerConnection> KLocalServer::createConnection(quint32)
{
    return {};
}
