/*
 * Follows one streamed request from its first reply to its end. The client's private part passes
 * the reply for the call id to onReply and the pushes with its task id to onPush; both lead to
 * deliver, which emits each piece and ends the call at the one whose msg_finished is "true".
 * m_running guards the entry points, so a call ends once, through deliver or fail, and both detach
 * from the client before they emit. One timer limits first the wait for the reply, then the gap
 * between pieces.
 */
#include "kpeloraclient.h"
#include "kpeloraclient_p.h"

#include <QJsonDocument>
#include <QJsonValue>
#include <QTimerEvent>

KPeloraCall::KPeloraCall(KPeloraClient* client, qint32 callId, const QString& action,
                         const QString& taskId, QObject* parent)
    : QObject(parent)
    , m_client(client)
    , m_callId(callId)
    , m_action(action)
    , m_taskId(taskId)
{
}

KPeloraCall::~KPeloraCall()
{
    // A call given up while it runs stops its request, so the host does not keep generating
    // (and storing) an answer nobody reads.
    if (m_running)
        sendStop();
    detach();
}

QString KPeloraCall::action() const
{
    return m_action;
}

QString KPeloraCall::taskId() const
{
    return m_taskId;
}

bool KPeloraCall::isRunning() const
{
    return m_running;
}

KPeloraClient::Error KPeloraCall::error() const
{
    return m_error;
}

QString KPeloraCall::errorString() const
{
    return m_errorString;
}

QString KPeloraCall::pieceErrorCode() const
{
    return m_pieceErrorCode;
}

KPeloraClient::ArgMap KPeloraCall::lastResult() const
{
    return m_last;
}

// The call keeps running after this: it ends with the host's last piece, a timeout or a failure.
// m_cancelled keeps a second cancel from sending another stop.
void KPeloraCall::cancel()
{
    if (!m_running || m_cancelled)
        return;
    m_cancelled = true;
    sendStop();
}

void KPeloraCall::sendStop()
{
    if (!m_client)
        return;
    const QJsonObject data{{QStringLiteral("request_id"), m_taskId}};
    m_client->d->sendUnwatched(
        QStringLiteral("stop_completion_msg"),
        {{QStringLiteral("component"), QStringLiteral("chat_completion")},
         {QStringLiteral("data"),
          QString::fromUtf8(QJsonDocument(data).toJson(QJsonDocument::Compact))}});
}

void KPeloraCall::detach()
{
    m_timer.stop();
    if (m_client)
        m_client->d->removeCall(this);
    m_client.clear();
}

void KPeloraCall::onReply(qint32 state, const KPeloraClient::ArgMap& map)
{
    if (!m_running)
        return;
    m_replied = true;
    if (state == 4) {
        fail(KPeloraClient::Refused,
             QStringLiteral("the server refused action '%1' (state 4): it is not an action the "
                            "module serves, or no plug-in is loaded")
                 .arg(m_action));
        return;
    }
    if (state != 0) {
        fail(KPeloraClient::ProtocolError,
             QStringLiteral("unexpected reply state %1 for action '%2'").arg(state).arg(m_action));
        return;
    }
    QPointer<KPeloraCall> alive(this);
    deliver(map);
    const QList<KPeloraClient::ArgMap> early = m_early;
    m_early.clear();
    for (const KPeloraClient::ArgMap& push : early) {
        if (!alive || !m_running)
            return;
        deliver(push);
    }
}

void KPeloraCall::onPush(const KPeloraClient::ArgMap& map)
{
    if (!m_running)
        return;
    if (!m_replied) {
        // Held until the reply has been delivered; onReply then passes these on in the order they
        // came.
        m_early.append(map);
        return;
    }
    deliver(map);
}

void KPeloraCall::deliver(const KPeloraClient::ArgMap& map)
{
    m_last = map;
    const bool last = map.value(QStringLiteral("msg_finished")) == QLatin1String("true");
    const QJsonObject data =
        QJsonDocument::fromJson(map.value(QStringLiteral("data")).toUtf8()).object();
    // The end is recorded before the signals, so a handler already sees the call as stopped. An
    // error object inside data is kept as a code, and the call still ends with finished, not
    // failed.
    if (last) {
        m_running = false;
        const QJsonValue error = data.value(QStringLiteral("error"));
        if (error.isObject())
            m_pieceErrorCode = error.toObject().value(QStringLiteral("code")).toString();
        detach();
    } else if (m_idleTimeout > 0) {
        // Restarting the same timer replaces the first-piece limit. With an idle timeout of 0 the
        // timer is stopped instead, and the call waits for its next piece without limit.
        m_timer.start(m_idleTimeout, this);
    } else {
        m_timer.stop();
    }
    QPointer<KPeloraCall> alive(this);
    Q_EMIT pieceReceived(data, last);
    if (alive && last)
        Q_EMIT finished();
}

void KPeloraCall::fail(KPeloraClient::Error error, const QString& message)
{
    if (!m_running)
        return;
    m_running = false;
    m_error = error;
    m_errorString = message;
    detach();
    Q_EMIT failed(error, message);
}

void KPeloraCall::timerEvent(QTimerEvent* event)
{
    if (event->timerId() != m_timer.timerId()) {
        QObject::timerEvent(event);
        return;
    }
    m_timer.stop();
    if (!m_running)
        return;
    const QString message = m_replied
        ? QStringLiteral("no further piece within %1 ms").arg(m_idleTimeout)
        : QStringLiteral("no first piece within %1 ms").arg(m_firstTimeout);
    // The stop has to go first: fail detaches the call, and without m_client sendStop sends
    // nothing.
    sendStop();
    fail(KPeloraClient::Timeout, message);
}
