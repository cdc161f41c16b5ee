#include "server/kpeloralocalserver.h"

#include "server/kpeloraipcserver.h"
#include "server/kpeloraipcserver_p.h"

KPeloraLocalServer::KPeloraLocalServer(const QString& name, KPeloraIpcServer* server)
    : KLocalServer(name, server)
    , m_server(server)
{
}

std::shared_ptr<KIPCServerConnection> KPeloraLocalServer::createConnection(quint32 socketDescriptor)
{
    KPeloraIpcServer* server = m_server.data();
    if (!server || !server->d_ptr)
        return {};
    return server->d_ptr->incomingConnection(socketDescriptor);
}
