#ifndef KPELORALOCALSERVER_H
#define KPELORALOCALSERVER_H

#include "klocalserver.h"

#include <QPointer>

class KPeloraIpcServer;

// The module's named local server: the platform's accept path asks it for the object that
// serves each new connection, and it hands the question to the IPC server's registry.
//
// Owned by the IPC server's private part alone (a std::unique_ptr; no QObject parent); lives on
// the server thread. It serves at most $PELORA_MAX_CONNECTIONS connections at once (512 by
// default);
// the platform closes any connection past that at once.
class KPeloraLocalServer : public KLocalServer
{
public:
    KPeloraLocalServer(const QString& name, KPeloraIpcServer* server);

protected:
    // An empty pointer when the IPC server is gone (the platform then refuses the connection).
    std::shared_ptr<KIPCServerConnection> createConnection(quint32 socketDescriptor) override;

private:
    QPointer<KPeloraIpcServer> m_server;
};

#endif // KPELORALOCALSERVER_H
