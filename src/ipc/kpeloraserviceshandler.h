#ifndef KPELORASERVICESHANDLER_H
#define KPELORASERVICESHANDLER_H

#include "KPeloraServices.h"
#include "kpeloraipcutils.h"
#include "kreusable.h"

#include <QMap>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

class IKPeloraIpcServer;
class KPeloraDeliveryGate;

// The service interface of one IPC connection: turns each peloraIpcCall into a request for the
// IPC server's request handler, marked with the connection's descriptor and identity, and the
// request's first result into the call's reply.
//
// Made with std::make_shared by the IPC server when it accepts a connection, and owned by that
// connection's processor (shared with the registry). Called on the server thread. The first
// result may arrive on any thread; there the completion first takes a pass of the IPC server's
// delivery gate, which the server closes before it goes, and reaches the server only while the
// pass is held (the guarded pointer below is read on the server thread only). A result that
// comes on the server thread with nothing handed over before it waiting is written at once;
// any other moves onto the server thread through the IPC server's hand-over queue, which is
// locked by the server's own mutex. Either way it is written unless this handler or its
// connection is gone. The IPC server is a layer above; the handler reaches it through
// IKPeloraIpcServer only.
class KPeloraServicesHandler : public kpeloraipc::KPeloraServicesCobSvIf,
                               public std::enable_shared_from_this<KPeloraServicesHandler>
{
public:
    KPeloraServicesHandler(IKPeloraIpcServer* server, unsigned int socketDescriptor);

    // Never answered: the module sends newChatMsg and does not act on receiving it.
    void newChatMsg(std::function<void(const kpeloraipc::PeloraIpcResult&)> cob,
                    const kpeloraipc::PeloraIpcArg& arg) override;

    // Forwards the request and returns before any result exists; cob writes the reply.
    void peloraIpcCall(std::function<void(const kpeloraipc::PeloraIpcResult&)> cob,
                       const kpeloraipc::PeloraIpcArg& arg) override;

private:
    // Writes the first result of a call on the server thread as the call's reply through cob,
    // unless the connection is no longer the registered one; the result's map comes either as
    // the result's own (resultMap) or already converted (converted, swapped out).
    void writeReply(const std::function<void(const kpeloraipc::PeloraIpcResult&)>& cob,
                    IKPeloraIpcServer* server, quint32 socketDescriptor, quint64 connectionId,
                    const QString& taskId, bool last, std::int32_t state,
                    const QVariantMap* resultMap, kpeloraipc::WireMap* converted);

    QPointer<IKPeloraIpcServer> m_server;
    unsigned int m_socketDescriptor;
    // The IPC server's delivery gate, taken while the server is there (on the server thread).
    std::shared_ptr<KPeloraDeliveryGate> m_serverDeliveries;
    // The reply every call is written from (server thread only).
    KReusable<kpeloraipc::PeloraIpcResult> m_reply;
    // The context of this handler's requests ("socketDescriptor", "connectionId") and the
    // connection it was built for (server thread only).
    QMap<QString, QString> m_context;
    quint64 m_contextConnectionId = 0;
};

#endif // KPELORASERVICESHANDLER_H
