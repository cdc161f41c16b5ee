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
    const quint64 connectionId = server->connectionId(m_socketDescriptor);
    request.contextMap.insert(QStringLiteral("socketDescriptor"),
                              QString::number(m_socketDescriptor, 10));
    request.contextMap.insert(QStringLiteral("connectionId"), QString::number(connectionId, 10));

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
    // server thread, through the same queue as the request's later results (the pushes). The
    // reply completion moves along with it, so its last copy also goes on the server thread,
    // and a second call (which the request handler never makes) finds it empty.
    kpelora::ResultCallback completion =
        [cob = std::move(cob), handler = std::move(handler), target, gate = std::move(gate),
         socketDescriptor, connectionId, taskId](const kpelora::KPeloraIpcResult& result) mutable {
            // The pass keeps the server from going while the result is handed over; once the
            // server has closed the gate, the result is dropped.
            const KPeloraDeliveryGate::Pass pass(gate.get());
            if (!pass)
                return;
            IKPeloraIpcServer* const server = target;
            // The generated structures cannot be moved; their maps can.
            const std::int32_t state = result.state;
            const bool last = state == kpelora::StateRefused
                || result.resultMap.value(QStringLiteral("msg_finished")).toBool();
            kpeloraipc::WireMap resultMap = kpeloraipc::convertVariantMapToStdMap(result.resultMap);

            server->runOnServerThread(
                socketDescriptor,
                [cob = std::move(cob), handler, server, socketDescriptor, connectionId, taskId,
                 last, state, resultMap = std::move(resultMap)]() mutable {
                    // A handler that is gone means its connection's processor is gone; a connection
                    // that is no longer the registered one has finished. Either way: no reply.
                    const std::shared_ptr<KPeloraServicesHandler> locked = handler.lock();
                    if (!locked || !cob || server->connectionId(socketDescriptor) != connectionId)
                        return;
                    if (last)
                        server->requestEnded(connectionId, taskId);
                    if (kpeloraipc::ipcLogEnabled())
                        kpeloraipc::writeIpcLog(
                            QStringLiteral("KPeloraServicesHandler::peloraIpcCall::<lambda(const "
                                           "KPeloraIpcResult&)>::operator()"),
                            QString());
                    kpeloraipc::PeloraIpcResult reply;
                    reply.state = state;
                    reply.resultMap.swap(resultMap);
                    cob(reply);
                });
        };
    requestHandler->sendChatMsg(request, std::move(completion));
}
