#ifndef KPELORASERVICESHANDLER_H
#define KPELORASERVICESHANDLER_H

#include "KPeloraServices.h"

#include <QPointer>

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
// pass is held (the guarded pointer below is read on the server thread only). It moves the
// result onto the server thread through the IPC server's hand-over queue, which is locked by
// the server's own mutex, where it is written unless this handler or its connection is gone. The
// IPC server is a layer
// above; the handler reaches it through IKPeloraIpcServer only.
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
    QPointer<IKPeloraIpcServer> m_server;
    unsigned int m_socketDescriptor;
    // The IPC server's delivery gate, taken while the server is there (on the server thread).
    std::shared_ptr<KPeloraDeliveryGate> m_serverDeliveries;
};

#endif // KPELORASERVICESHANDLER_H
