#ifndef KPELORAIPCSERVER_P_H
#define KPELORAIPCSERVER_P_H

#include "server/kpeloraipcserver.h"
#include "server/kpeloralocalserver.h"

#include "KPeloraServices.h"

#include <QPointer>

#include <thrift/async/TAsyncProtocolProcessor.h>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TTransport.h>

#include <functional>
#include <map>
#include <memory>

class KIPCServerConnection;

namespace kpeloraipc {
class KPeloraServicesCobClientWrap;
}

// The IPC server's state: the local server and the connection registry. Every member is
// touched on the server thread only. Tests reach it through get().
class KPeloraIpcServerPrivate
{
public:
    using ProtocolFactory = apache::thrift::protocol::TCompactProtocolFactoryT<
        apache::thrift::transport::TTransport>;
    using PushAnswered = std::function<void(kpeloraipc::KPeloraServicesCobClient*)>;

    explicit KPeloraIpcServerPrivate(KPeloraIpcServer* owner);
    ~KPeloraIpcServerPrivate();

    static KPeloraIpcServerPrivate* get(KPeloraIpcServer* server)
    {
        return server->d_func();
    }

    // Builds (or, while the descriptor's processor is still registered, reuses) the protocol
    // stack of a new connection and registers the connection under its descriptor. A
    // connection that replaces an earlier one under the same descriptor takes the earlier
    // one's push client with it.
    std::shared_ptr<KIPCServerConnection> incomingConnection(quint32 socketDescriptor);

    // Drops every registry entry of connection's descriptor, but only when connection is the
    // one registered under it now: a late finish of a replaced connection erases nothing.
    void connectionFinished(KIPCServerConnection* connection);

    // The descriptor's push client, made on first use; empty when the descriptor has no
    // connection or no protocol factory registered.
    std::shared_ptr<kpeloraipc::KPeloraServicesCobClientWrap> pushClient(quint32 socketDescriptor);

    // Sends arg as a newChatMsg call to the connection registered under socketDescriptor,
    // provided its identity is connectionId; otherwise the push is dropped.
    void push(quint32 socketDescriptor, quint64 connectionId, const kpeloraipc::PeloraIpcArg& arg,
              const PushAnswered& answered);

    QPointer<KPeloraIpcServer> m_server;
    std::unique_ptr<KPeloraLocalServer> m_localServer;
    std::map<quint32, std::shared_ptr<apache::thrift::async::TAsyncProtocolProcessor>> m_processors;
    std::map<quint32, std::shared_ptr<ProtocolFactory>> m_protocolFactories;
    std::map<quint32, std::shared_ptr<KIPCServerConnection>> m_connections;
    std::map<quint32, std::shared_ptr<kpeloraipc::KPeloraServicesCobClientWrap>> m_clients;
};

#endif // KPELORAIPCSERVER_P_H
