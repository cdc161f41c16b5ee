// The client library's connection (about 600 lines): connecting and the server's user check,
// reading and dispatching replies and pushes, and the bookkeeping of every open call share one
// private state and one socket, and each part is short; the per-request object is in
// kpeloracall.cpp and the wire encoding in kpeloraclientwire.cpp.

#include "kpeloraclient.h"
#include "kpeloraclient_p.h"

#include "klocalsocketpath.h"

#include "kpeloraclientwire_p.h"
#include "kpelora_services_constants.h"

#include <QMetaObject>
#include <QTimerEvent>
#include <QUuid>

#include <thrift/Thrift.h>

#include <limits>
#include <memory>

using apache::thrift::TException;

KPeloraClientPrivate::KPeloraClientPrivate(KPeloraClient* client)
    : q(client)
{
}

// Ends everything without a signal, unlike finish: pending calls get no callFailed. Killing timers
// through q still works here, because q's QObject base is destroyed after its member d.
KPeloraClientPrivate::~KPeloraClientPrivate()
{
    dropSocket();
    // Calls that outlive the client (given another parent) are told it is gone, silently.
    const QList<KPeloraCall*> calls = m_callsByTask.values();
    m_callsById.clear();
    m_callsByTask.clear();
    for (KPeloraCall* call : calls)
        call->detach();
    for (const auto& entry : m_pending) {
        if (entry.second)
            q->killTimer(entry.second);
    }
}

void KPeloraClientPrivate::dropSocket()
{
    QLocalSocket* socket = m_socket;
    if (!socket)
        return;
    // m_socket is cleared and the signals are cut before abort, which could otherwise call back
    // into the handlers. With m_socketDepth above 0 a signal of this very socket is still on the
    // stack, so the socket may only be deleted later.
    m_socket = nullptr;
    QObject::disconnect(socket, nullptr, q, nullptr);
    socket->abort();
    if (m_socketDepth > 0)
        socket->deleteLater();
    else
        delete socket;
}

void KPeloraClientPrivate::connectTo(const QString& path)
{
    QString folderError;
    m_path = path.isEmpty() ? KPeloraClient::defaultSocketPath(&folderError) : path;
    if (m_path.isEmpty()) {
        const QString message =
            QStringLiteral("cannot connect: no safe folder for the socket: %1").arg(folderError);
        // Reported from the event loop; calls made meanwhile wait and fail with it.
        m_state = Connecting;
        // Tells whether this attempt is still the current one when the queued call runs. If it
        // captures 5 and disconnectFromServer comes first, finish raises the number to 6 and the
        // stale report is dropped.
        const quint64 generation = m_generation;
        QMetaObject::invokeMethod(
            q,
            [this, generation, message] {
                if (generation == m_generation && m_state == Connecting && !m_socket)
                    finish(KPeloraClient::ConnectError, message, KPeloraClient::ConnectError,
                           message, true);
            },
            Qt::QueuedConnection);
        return;
    }
    auto* socket = new QLocalSocket;
    m_socket = socket;
    // A new reader for each connection, so half a frame left by the last one is not joined to the
    // first bytes of this one.
    m_reader = std::make_unique<KFrameReader>(m_maxFrameBytes);
    m_state = Connecting;

    // Each handler first checks that its socket is still the current one, and counts itself as
    // running inside the socket's signal, so that ending the connection there defers the
    // socket's deletion.
    // What the socket emits while connectToServer runs is handled from the event loop.
    auto guarded = [this, socket](auto handler) {
        return [this, socket, handler](auto... args) {
            if (socket != m_socket)
                return;
            // The socket is compared again inside run, because a queued run can start after the
            // connection was ended or replaced. The arguments are captured by value, since they
            // have to outlast the signal that brought them.
            auto run = [this, socket, handler, args...] {
                if (socket != m_socket)
                    return;
                // A handler may delete the client, and m_socketDepth goes with it, so the count is
                // lowered only if the client is still there.
                QPointer<KPeloraClient> alive(q);
                ++m_socketDepth;
                handler(args...);
                if (alive)
                    --m_socketDepth;
            };
            if (m_inConnect)
                QMetaObject::invokeMethod(q, run, Qt::QueuedConnection);
            else
                run();
        };
    };
    QObject::connect(socket, &QLocalSocket::connected, q,
                     guarded([this, socket] { onConnected(socket); }));
    QObject::connect(socket, &QLocalSocket::readyRead, q,
                     guarded([this, socket] { onReadyRead(socket); }));
    QObject::connect(socket, &QLocalSocket::errorOccurred, q,
                     guarded([this, socket](QLocalSocket::LocalSocketError error) {
                         onSocketError(socket, error);
                     }));
    QObject::connect(socket, &QLocalSocket::disconnected, q,
                     guarded([this, socket] { onDisconnected(socket); }));

    // A missing socket file can raise the error before connectToServer returns. Without the flag,
    // the application would get errorOccurred while still inside its own call to connect.
    m_inConnect = true;
    socket->connectToServer(m_path, QIODevice::ReadWrite);
    m_inConnect = false;
}

// Ends the connection, whether it failed, was lost or was closed on request. State is reset before
// the first signal, so a handler finds the client idle and may connect again. error and message go
// to errorOccurred, if report is set; callError and callMessage go to the open calls. Returns
// false if a handler deleted the client, and the caller must then touch no member.
bool KPeloraClientPrivate::finish(KPeloraClient::Error error, const QString& message,
                                  KPeloraClient::Error callError, const QString& callMessage,
                                  bool report)
{
    // Read before the reset: disconnected is emitted only if the server had passed the user check,
    // not after a failed attempt.
    const bool wasConnected = m_state == Connected;
    dropSocket();
    m_state = Idle;
    m_serverPid = 0;
    // readFrames, dispatchMessage and onConnected compare this number after running handlers. A
    // change tells them their connection is over, even when a handler has already opened another
    // one.
    ++m_generation;
    m_reader.reset();
    m_queuedFrames.clear();
    // Moved to a local map, so a call() made by a handler below lands in an empty m_pending and is
    // not failed along with the old ones.
    std::map<qint32, int> pending;
    pending.swap(m_pending);
    m_timerCalls.clear();
    for (const auto& entry : pending) {
        if (entry.second)
            q->killTimer(entry.second);
    }

    QPointer<KPeloraClient> alive(q);
    if (report) {
        Q_EMIT q->errorOccurred(error, message);
        if (!alive)
            return false;
    }
    for (const auto& entry : pending) {
        Q_EMIT q->callFailed(entry.first, callError, callMessage);
        if (!alive)
            return false;
    }
    // An end the client did not ask for, when the connection itself ended, means the host went
    // away (or dropped this client).
    const KPeloraClient::Error runningError = report && callError == KPeloraClient::ConnectionClosed
        ? KPeloraClient::HostGone
        : callError;
    // When the server goes away, calls made with call() get ConnectionClosed and the KPeloraCall
    // objects get HostGone. After disconnectFromServer, which passes report as false, both get
    // ConnectionClosed.
    if (!failCalls(runningError, callMessage))
        return false;
    if (wasConnected)
        Q_EMIT q->disconnected();
    return alive;
}

// One sequence for call, startCall and requests nobody waits for, as the replies to all of them
// are looked up by this id. After 2147483647 it goes on with 1, which avoids signed overflow.
qint32 KPeloraClientPrivate::nextCallId()
{
    m_lastCallId = m_lastCallId == std::numeric_limits<qint32>::max() ? 1 : m_lastCallId + 1;
    return m_lastCallId;
}

// Frames sent while connecting wait until onConnected has checked the server's user. In the idle
// state a frame is dropped without notice, so call, startCall and sendUnwatched test for that
// state first.
void KPeloraClientPrivate::sendFrame(const QByteArray& frame)
{
    if (m_state == Connecting)
        m_queuedFrames.append(frame);
    else if (m_state == Connected)
        m_socket->write(frame);
}

void KPeloraClientPrivate::failCall(qint32 callId, KPeloraClient::Error error,
                                    const QString& message)
{
    auto it = m_pending.find(callId);
    if (it == m_pending.end())
        return;
    if (it->second) {
        q->killTimer(it->second);
        m_timerCalls.remove(it->second);
    }
    // Erased before the signal, so a handler that asks for pendingCallCount or ends the connection
    // no longer finds this call.
    m_pending.erase(it);
    Q_EMIT q->callFailed(callId, error, message);
}

void KPeloraClientPrivate::onConnected(QLocalSocket* socket)
{
    // Nothing goes to a server of another user: it could read the requests and forge answers.
    QString error;
    if (!KLocalSocketPath::checkServerUser(socket->socketDescriptor(), m_path, &error)) {
        // finish also empties m_queuedFrames, so requests made while connecting are not written to
        // this server.
        finish(KPeloraClient::ForeignServer, error, KPeloraClient::ForeignServer, error, true);
        return;
    }
    m_serverPid = KLocalSocketPath::peerCredentials(socket->socketDescriptor()).pid;
    // From here on new frames go straight to the socket. The queued ones are written before
    // connected is emitted, so requests made by its handlers come after the earlier ones.
    m_state = Connected;
    const QList<QByteArray> frames = m_queuedFrames;
    m_queuedFrames.clear();
    for (const QByteArray& frame : frames)
        socket->write(frame);
    const quint64 generation = m_generation;
    QPointer<KPeloraClient> alive(q);
    Q_EMIT q->connected();
    // Bytes that came while the connect was still being handled are read now.
    if (alive && generation == m_generation && m_socket && m_socket->bytesAvailable() > 0)
        readFrames();
}

void KPeloraClientPrivate::onReadyRead(QLocalSocket* socket)
{
    Q_UNUSED(socket);
    if (m_state != Connected)
        return; // read once the server's user is checked
    readFrames();
}

// An error while connecting means the attempt failed; later it means an open connection has ended,
// which is reported differently.
void KPeloraClientPrivate::onSocketError(QLocalSocket* socket, QLocalSocket::LocalSocketError error)
{
    if (m_state == Connecting) {
        QString why;
        switch (error) {
        case QLocalSocket::ServerNotFoundError:
            why = QStringLiteral("no such socket");
            break;
        case QLocalSocket::ConnectionRefusedError:
            why = QStringLiteral("connection refused (no server listens there)");
            break;
        case QLocalSocket::SocketAccessError:
            why = QStringLiteral("permission denied");
            break;
        case QLocalSocket::SocketTimeoutError:
            why = QStringLiteral("timed out");
            break;
        default:
            why = socket->errorString();
        }
        finish(KPeloraClient::ConnectError,
               QStringLiteral("cannot connect to %1: %2").arg(m_path, why),
               KPeloraClient::ConnectError, QStringLiteral("cannot connect: %1").arg(why), true);
        return;
    }
    // What the server wrote before it went away is still delivered.
    if (!readFrames())
        return;
    // Reached only if readFrames left the connection in place. Had one of the last frames ended
    // it, finish would have run already and a second one would report the same end twice.
    const QString message = error == QLocalSocket::PeerClosedError
        ? QStringLiteral("connection closed")
        : QStringLiteral("connection closed: %1").arg(socket->errorString());
    finish(KPeloraClient::ConnectionClosed, message, KPeloraClient::ConnectionClosed, message,
           true);
}

// Either this or onSocketError may see the end first. The one that does calls finish, which cuts
// the socket's signals, so the other does not report it again.
void KPeloraClientPrivate::onDisconnected(QLocalSocket* socket)
{
    Q_UNUSED(socket);
    if (!readFrames())
        return;
    const QString message = QStringLiteral("connection closed");
    finish(KPeloraClient::ConnectionClosed, message, KPeloraClient::ConnectionClosed, message,
           true);
}

// The outer loop fills the reader with what the socket has; the inner one hands on each complete
// frame. If a read brings one and a half frames, the first is dispatched, the half gives NeedMore
// and waits in the reader for more bytes. Returns false if the connection ended or the client is
// gone, and the caller must then stop.
bool KPeloraClientPrivate::readFrames()
{
    const quint64 generation = m_generation;
    QPointer<KPeloraClient> alive(q);
    for (;;) {
        if (!m_socket || !m_reader)
            return false;
        std::size_t space = 0;
        std::uint8_t* const buffer = m_reader->writeSpace(&space);
        // 0 means nothing more is buffered and -1 a read error. Both just end the loop, as the
        // socket's own signals report a lost connection.
        const qint64 n = m_socket->read(reinterpret_cast<char*>(buffer), qint64(space));
        if (n <= 0)
            break;
        m_reader->commit(std::size_t(n));
        for (;;) {
            const std::uint8_t* data = nullptr;
            std::uint32_t length = 0;
            const KFrameReader::Status status = m_reader->next(&data, &length);
            if (status == KFrameReader::Status::NeedMore)
                break;
            if (status == KFrameReader::Status::TooLarge) {
                // Built before finish, which resets m_reader and with it the sizes named here.
                const QString message =
                    QStringLiteral("protocol error: the server sent a frame of %1 bytes, over "
                                   "the limit of %2")
                        .arg(m_reader->announcedSize())
                        .arg(m_reader->maxFrameBytes());
                finish(KPeloraClient::ProtocolError, message, KPeloraClient::ProtocolError, message,
                       true);
                return false;
            }
            // The frame is copied out, so that a handler that reconnects meanwhile cannot pull
            // the bytes from under the decoder.
            const QByteArray frame(reinterpret_cast<const char*>(data), int(length));
            if (!dispatchMessage(reinterpret_cast<const std::uint8_t*>(frame.constData()), length))
                return false;
            if (!alive || generation != m_generation)
                return false;
        }
        // Sends out the answers that dispatchMessage wrote for this batch, without waiting for the
        // event loop.
        if (m_socket)
            m_socket->flush();
    }
    return alive && generation == m_generation;
}

bool KPeloraClientPrivate::dispatchMessage(const std::uint8_t* data, std::uint32_t size)
{
    QPointer<KPeloraClient> alive(q);
    const quint64 generation = m_generation;

    KPeloraClientWire::Message message;
    try {
        message = KPeloraClientWire::decode(data, size);
    } catch (const TException& error) {
        const QString text = QStringLiteral("protocol error: unreadable message from the "
                                            "server (%1)")
                                 .arg(QString::fromLocal8Bit(error.what()));
        // An unreadable message ends the whole connection, and every open call fails with it,
        // because it cannot be told which call it belonged to.
        finish(KPeloraClient::ProtocolError, text, KPeloraClient::ProtocolError, text, true);
        return false;
    }

    // A push is answered before anyone hears of it, so the answer goes out even when a
    // handler ends the connection or deletes the client.
    if (!message.answer.isEmpty())
        sendFrame(message.answer);

    const std::int32_t sequenceId = message.sequenceId;
    switch (message.kind) {
    case KPeloraClientWire::Message::Reply: {
        // Taken out of the id table only. The call stays in m_callsByTask, since its further
        // pieces arrive as pushes that carry the task id and not this sequence id.
        if (KPeloraCall* call = m_callsById.take(sequenceId)) {
            call->onReply(message.state, message.map);
            break;
        }
        auto it = m_pending.find(sequenceId);
        if (it == m_pending.end())
            break; // a reply after its call timed out
        if (it->second) {
            q->killTimer(it->second);
            m_timerCalls.remove(it->second);
        }
        m_pending.erase(it);
        Q_EMIT q->replyReceived(sequenceId, message.state, message.map);
        break;
    }
    case KPeloraClientWire::Message::Exception:
        // Looked up without removing it: fail detaches the call, and removeCall then clears both
        // tables.
        if (KPeloraCall* call = m_callsById.value(sequenceId)) {
            call->fail(KPeloraClient::ServerException,
                       QStringLiteral("the server failed the call: %1").arg(message.exceptionText));
            break;
        }
        failCall(sequenceId, KPeloraClient::ServerException,
                 QStringLiteral("the server failed the call: %1").arg(message.exceptionText));
        break;
    case KPeloraClientWire::Message::Push:
        // A push whose task id belongs to no running call, such as one that comes after the call
        // has ended, goes to pushReceived instead.
        if (KPeloraCall* call = m_callsByTask.value(message.map.value(QStringLiteral("taskId")))) {
            call->onPush(message.map);
            break;
        }
        Q_EMIT q->pushReceived(message.map);
        break;
    case KPeloraClientWire::Message::UnknownCall:
        break;
    }
    return alive && generation == m_generation;
}

void KPeloraClientPrivate::onTimer(int timerId)
{
    const auto it = m_timerCalls.find(timerId);
    if (it == m_timerCalls.end())
        return;
    const qint32 callId = it.value();
    q->killTimer(timerId);
    m_timerCalls.erase(it);
    const auto pending = m_pending.find(callId);
    if (pending == m_pending.end())
        return;
    // The timer is already killed and out of m_timerCalls; 0 keeps failCall from doing both again.
    pending->second = 0;
    failCall(callId, KPeloraClient::Timeout,
             QStringLiteral("no reply within %1 ms").arg(m_callTimeout));
}

// The task id must not be in use, since insert would replace the other call's entry; startCall
// tests for that first.
void KPeloraClientPrivate::addCall(KPeloraCall* call, qint32 callId)
{
    m_callsById.insert(callId, call);
    m_callsByTask.insert(call->taskId(), call);
}

// Removes an entry only if it points to this call, so another call under the same id or task id
// keeps its own.
void KPeloraClientPrivate::removeCall(KPeloraCall* call)
{
    if (m_callsById.value(call->m_callId) == call)
        m_callsById.remove(call->m_callId);
    if (m_callsByTask.value(call->taskId()) == call)
        m_callsByTask.remove(call->taskId());
}

// The call id is recorded nowhere, so a reply or an exception for it finds no entry in
// dispatchMessage and is dropped.
void KPeloraClientPrivate::sendUnwatched(const QString& action, const KPeloraClient::ArgMap& args)
{
    if (m_state == Idle)
        return;
    try {
        sendFrame(KPeloraClientWire::callFrame(nextCallId(), action, args));
    } catch (const TException&) {
        // Nothing to report to: nobody waits for this request.
    }
}

// Goes through the task table, because calls that already had their reply are no longer in the id
// table. Guarded pointers are needed, as a handler of one call's failed signal may delete other
// calls or the client.
bool KPeloraClientPrivate::failCalls(KPeloraClient::Error error, const QString& message)
{
    QList<QPointer<KPeloraCall>> calls;
    for (KPeloraCall* call : qAsConst(m_callsByTask))
        calls.append(call);
    m_callsById.clear();
    m_callsByTask.clear();
    QPointer<KPeloraClient> alive(q);
    for (const QPointer<KPeloraCall>& call : calls) {
        if (call)
            call->fail(error, message);
        if (!alive)
            return false;
    }
    return true;
}

KPeloraClient::KPeloraClient(QObject* parent)
    : QObject(parent)
    , d(std::make_unique<KPeloraClientPrivate>(this))
{
    // Qt needs the registered names to carry these types through queued signal connections.
    qRegisterMetaType<KPeloraClient::ArgMap>("KPeloraClient::ArgMap");
    qRegisterMetaType<KPeloraClient::Error>("KPeloraClient::Error");
}

KPeloraClient::~KPeloraClient() = default;

QString KPeloraClient::defaultSocketPath(QString* error)
{
    return KLocalSocketPath::resolve(
        QString::fromStdString(kpeloraipc::g_kpelora_services_constants.SERVER_NAME), error);
}

void KPeloraClient::connectToServer(const QString& path)
{
    if (d->m_state != KPeloraClientPrivate::Idle)
        disconnectFromServer();
    d->connectTo(path);
}

// Emits no errorOccurred, since the end was asked for, but open calls still fail with
// ConnectionClosed.
void KPeloraClient::disconnectFromServer()
{
    if (d->m_state == KPeloraClientPrivate::Idle)
        return;
    const QString message = QStringLiteral("connection closed");
    d->finish(ConnectionClosed, message, ConnectionClosed, message, false);
}

bool KPeloraClient::isConnected() const
{
    return d->m_state == KPeloraClientPrivate::Connected;
}

// Keeps the last path after the connection has ended; serverPid, by contrast, goes back to 0.
QString KPeloraClient::socketPath() const
{
    return d->m_path;
}

qint64 KPeloraClient::serverPid() const
{
    return d->m_serverPid;
}

// Gives back an object even if the call cannot be made; the failure then follows through its
// failed signal. A taskId in args is kept, otherwise a new UUID is added, and without a parent the
// client owns the call.
KPeloraCall* KPeloraClient::startCall(const QString& action, const ArgMap& args, QObject* parent)
{
    ArgMap withTask = args;
    const QString taskKey = QStringLiteral("taskId");
    if (!withTask.contains(taskKey))
        withTask.insert(taskKey, QUuid::createUuid().toString(QUuid::WithoutBraces));
    const QString taskId = withTask.value(taskKey);
    const qint32 callId = d->nextCallId();
    auto* call = new KPeloraCall(this, callId, action, taskId, parent ? parent : this);
    // Copied into the call, so later changes to the client's timeouts do not affect it.
    call->m_firstTimeout = d->m_callTimeout;
    call->m_idleTimeout = d->m_idleTimeout;

    // Every outcome known at once is reported from the event loop.
    auto failLater = [call](Error error, const QString& message) {
        QPointer<KPeloraCall> guarded(call);
        QMetaObject::invokeMethod(
            call,
            [guarded, error, message] {
                if (guarded)
                    guarded->fail(error, message);
            },
            Qt::QueuedConnection);
        return call;
    };
    if (d->m_callsByTask.contains(taskId)) {
        // Cuts the call off from the client, so that deleting it before the queued failure sends
        // no stop request. That request would name the shared task id and stop the other call.
        call->m_client.clear();
        return failLater(
            InvalidCall,
            QStringLiteral("the task id '%1' belongs to a call still running").arg(taskId));
    }
    if (d->m_state == KPeloraClientPrivate::Idle) {
        call->m_client.clear();
        return failLater(NotConnected, QStringLiteral("not connected"));
    }
    QByteArray frame;
    try {
        // Encoded before addCall, so a call that cannot be encoded leaves no entry behind.
        frame = KPeloraClientWire::callFrame(callId, action, withTask);
    } catch (const TException& error) {
        call->m_client.clear();
        return failLater(
            ProtocolError,
            QStringLiteral("cannot encode the call: %1").arg(QString::fromLocal8Bit(error.what())));
    }
    d->addCall(call, callId);
    // Started even while the client is still connecting, so the time spent waiting for the
    // connection counts towards the first-piece limit.
    if (call->m_firstTimeout > 0)
        call->m_timer.start(call->m_firstTimeout, call);
    d->sendFrame(frame);
    return call;
}

// Returns the id in every case. Failures known at once are emitted from the event loop, when the
// caller already has the id to match them with.
qint32 KPeloraClient::call(const QString& action, const ArgMap& args)
{
    const qint32 callId = d->nextCallId();
    if (d->m_state == KPeloraClientPrivate::Idle) {
        QMetaObject::invokeMethod(
            this,
            [this, callId] {
                Q_EMIT callFailed(callId, NotConnected, QStringLiteral("not connected"));
            },
            Qt::QueuedConnection);
        return callId;
    }

    QByteArray frame;
    try {
        frame = KPeloraClientWire::callFrame(callId, action, args);
    } catch (const TException& error) {
        const QString message =
            QStringLiteral("cannot encode the call: %1").arg(QString::fromLocal8Bit(error.what()));
        QMetaObject::invokeMethod(
            this, [this, callId, message] { Q_EMIT callFailed(callId, ProtocolError, message); },
            Qt::QueuedConnection);
        return callId;
    }

    // Without a time limit the call is stored with timer id 0, which failCall, finish and the
    // reply path read as no timer to kill.
    const int timerId = d->m_callTimeout > 0 ? startTimer(d->m_callTimeout) : 0;
    d->m_pending[callId] = timerId;
    if (timerId)
        d->m_timerCalls.insert(timerId, callId);
    d->sendFrame(frame);
    return callId;
}

// Negative values become 0, which turns the limit off: -5 is stored as 0, and later calls start no
// timer.
void KPeloraClient::setCallTimeout(int msecs)
{
    d->m_callTimeout = qMax(0, msecs);
}

int KPeloraClient::callTimeout() const
{
    return d->m_callTimeout;
}

void KPeloraClient::setIdleTimeout(int msecs)
{
    d->m_idleTimeout = qMax(0, msecs);
}

int KPeloraClient::idleTimeout() const
{
    return d->m_idleTimeout;
}

// Takes effect with the next connection, because connectTo passes the limit to the reader it
// creates.
void KPeloraClient::setMaxFrameBytes(quint32 bytes)
{
    d->m_maxFrameBytes = bytes;
}

quint32 KPeloraClient::maxFrameBytes() const
{
    return d->m_maxFrameBytes;
}

// Counts calls made with call(); those from startCall are kept in other tables and are not
// included.
int KPeloraClient::pendingCallCount() const
{
    return int(d->m_pending.size());
}

void KPeloraClient::timerEvent(QTimerEvent* event)
{
    d->onTimer(event->timerId());
}
