#include "kpeloralocalserver.h"

#include "kpeloraipcserver.h"
#include "kpeloraipcserver_p.h"

#include <QByteArray>

#include <algorithm>
#include <climits>

namespace {

constexpr int defaultMaxConnections = 512;

// $PELORA_MAX_CONNECTIONS: the most client connections served at once; anything that is not a
// positive number means the default.
int maxConnectionsFromEnvironment()
{
    bool ok = false;
    const qulonglong value = qgetenv("PELORA_MAX_CONNECTIONS").trimmed().toULongLong(&ok);
    if (!ok || value == 0)
        return defaultMaxConnections;
    return int(std::min<qulonglong>(value, INT_MAX));
}

} // namespace

KPeloraLocalServer::KPeloraLocalServer(const QString& name, KPeloraIpcServer* server)
    : KLocalServer(name, nullptr)
    , m_server(server)
{
    // A flood of connections is refused at the cap, long before the process runs out of
    // descriptors.
    setMaxConnections(maxConnectionsFromEnvironment());
}

std::shared_ptr<KIPCServerConnection> KPeloraLocalServer::createConnection(quint32 socketDescriptor)
{
    KPeloraIpcServer* server = m_server.data();
    if (!server || !server->d_ptr)
        return {};
    return server->d_ptr->incomingConnection(socketDescriptor);
}
