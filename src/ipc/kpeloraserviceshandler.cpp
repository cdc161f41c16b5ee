#include "kpeloraserviceshandler.h"

#include "ikpeloraipcserver.h"
#include "kpeloradeliverygate.h"
#include "imirvanenotify.h"
#include "kpeloraipcutils.h"

#include <QMetaObject>
#include <QString>

#include <cstdint>
#include <string>
#include <utility>

KPeloraServicesHandler::KPeloraServicesHandler(IKPeloraIpcServer* server,
                                               unsigned int socketDescriptor)
    : m_server(server)
    , m_socketDescriptor(socketDescriptor)
    , m_serverDeliveries(server ? server->deliveries() : nullptr)
{
}

void KPeloraServicesHandler::newChatMsg(std::function<void(const kpeloraipc::PeloraIpcResult&)> cob,
                                        const kpeloraipc::PeloraIpcArg& arg)
{
    Q_UNUSED(cob)
    Q_UNUSED(arg)
}

void KPeloraServicesHandler::peloraIpcCall(
    std::function<void(const kpeloraipc::PeloraIpcResult&)> cob,
    const kpeloraipc::PeloraIpcArg& arg)
{
    IKPeloraIpcServer* server = m_server.data();
    kpelora::IMirvaneNotify* requestHandler = server ? server->requestHandler() : nullptr;
    if (!requestHandler)
        return;

    if (kpeloraipc::ipcLogEnabled())
        kpeloraipc::writeIpcLog(QStringLiteral("KPeloraServicesHandler::peloraIpcCall"),
                                QStringLiteral("m_socketDescriptor: %1").arg(m_socketDescriptor));

    kpelora::KPeloraPushArg request;
    request.action = kpeloraipc::convertStdStringToQString(arg.action);
    request.argMap = kpeloraipc::convertStdMapToVariantMap(arg.argMap);
    // The client's own argMap is passed on as it came; only contextMap says where results go.
    // The identity tells this connection apart from a later one given the same descriptor.
    // Both entries are the same for every call of a connection: the map is built once per
    // connection and shared (Qt's implicit sharing) by every request made on it.
    const quint64 connectionId = server->connectionId(m_socketDescriptor);
    if (m_context.isEmpty() || m_contextConnectionId != connectionId) {
        QMap<QString, QString> context;
        context.insert(QStringLiteral("socketDescriptor"), QString::number(m_socketDescriptor, 10));
        context.insert(QStringLiteral("connectionId"), QString::number(connectionId, 10));
        m_context = std::move(context);
        m_contextConnectionId = connectionId;
    }
    request.contextMap = m_context;

    // Recorded before the call: a refusal may come back from inside sendChatMsg.
    const QString taskId = request.argMap.value(QStringLiteral("taskId")).toString();
    server->requestDispatched(connectionId, taskId);

    std::weak_ptr<KPeloraServicesHandler> handler = shared_from_this();
    // Read on the delivering thread only while a pass of the gate is held, which keeps the
    // server alive: a plain pointer, not the guarded one (a QPointer is not for other threads).
    IKPeloraIpcServer* const target = server;
    std::shared_ptr<KPeloraDeliveryGate> gate = m_serverDeliveries;
    const quint32 socketDescriptor = m_socketDescriptor;

    // Runs on the thread that delivers the first result. The reply itself is written on the
    // server thread: at once when the result comes there with nothing handed over before it
    // waiting (a refusal from inside sendChatMsg, the usual case), otherwise through the same
    // queue as the request's later results (the pushes). The reply completion moves along with
    // it, so its last copy also goes on the server thread, and a second call (which the request
    // handler never makes) finds it empty.
    kpelora::ResultCallback completion = [cob = std::move(cob), handler = std::move(handler),
                                          target, gate = std::move(gate), socketDescriptor,
                                          connectionId,
                                          taskId](const kpelora::KPeloraIpcResult& result) mutable {
        // The pass keeps the server from going while the result is handed over; once the
        // server has closed the gate, the result is dropped.
        const KPeloraDeliveryGate::Pass pass(gate.get());
        if (!pass)
            return;
        IKPeloraIpcServer* const server = target;
        const std::int32_t state = result.state;
        const bool last = state == kpelora::StateRefused
            || result.resultMap.value(QStringLiteral("msg_finished")).toBool();

        if (server->runsAtOnce()) {
            // Nothing of this connection can be waiting to leave before this reply, so it is
            // written now: no task, no queue entry, and the map converted straight into the
            // handler's reused reply.
            const std::shared_ptr<KPeloraServicesHandler> locked = handler.lock();
            if (!locked)
                return;
            const std::function<void(const kpeloraipc::PeloraIpcResult&)> reply = std::move(cob);
            locked->writeReply(reply, server, socketDescriptor, connectionId, taskId, last, state,
                               &result.resultMap, nullptr);
            return;
        }

        // The generated structures cannot be moved; their maps can.
        kpeloraipc::WireMap resultMap = kpeloraipc::convertVariantMapToStdMap(result.resultMap);
        server->runOnServerThread(
            socketDescriptor,
            [cob = std::move(cob), handler, server, socketDescriptor, connectionId, taskId, last,
             state, resultMap = std::move(resultMap)]() mutable {
                const std::shared_ptr<KPeloraServicesHandler> locked = handler.lock();
                if (!locked)
                    return;
                locked->writeReply(cob, server, socketDescriptor, connectionId, taskId, last, state,
                                   nullptr, &resultMap);
            });
    };
    requestHandler->sendChatMsg(request, std::move(completion));
}

void KPeloraServicesHandler::writeReply(
    const std::function<void(const kpeloraipc::PeloraIpcResult&)>& cob, IKPeloraIpcServer* server,
    quint32 socketDescriptor, quint64 connectionId, const QString& taskId, bool last,
    std::int32_t state, const QVariantMap* resultMap, kpeloraipc::WireMap* converted)
{
    // A handler that is gone means its connection's processor is gone; a connection that is no
    // longer the registered one has finished. Either way: no reply.
    if (!cob || server->connectionId(socketDescriptor) != connectionId)
        return;
    if (last)
        server->requestEnded(connectionId, taskId);
    if (kpeloraipc::ipcLogEnabled())
        kpeloraipc::writeIpcLog(QStringLiteral("KPeloraServicesHandler::peloraIpcCall::<lambda("
                                               "const KPeloraIpcResult&)>::operator()"),
                                QString());

    // The reply is built in the handler's own result, whose map keeps its entries from call to
    // call; a reply written from inside the writing of another one uses a result of its own.
    KReusable<kpeloraipc::PeloraIpcResult>::Lease reply(m_reply);
    reply->state = state;
    if (converted)
        reply->resultMap.swap(*converted);
    else
        kpeloraipc::assignVariantMapToStdMap(*resultMap, reply->resultMap);
    cob(*reply);
}
