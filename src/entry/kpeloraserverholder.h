#ifndef KPELORASERVERHOLDER_H
#define KPELORASERVERHOLDER_H

#include <memory>

class KPeloraIpcServer;

// Holds the process's one IPC server: built on the first InitPeloraServer (a function-local
// static, so racing first calls build it once), destroyed when the module unloads, which stops
// the local server and then deletes the IPC server.
//
// The holder is the IPC server's only owner (a std::unique_ptr; the server has no QObject
// parent). The server is created on the thread of that first call and lives there; the
// holder's own calls (start) must not overlap.
class KPeloraServerHolder
{
public:
    static KPeloraServerHolder& instance();

    // Makes the server listen on the first call; every call returns the started flag (true).
    bool start();

private:
    KPeloraServerHolder();
    ~KPeloraServerHolder();
    KPeloraServerHolder(const KPeloraServerHolder&) = delete;
    KPeloraServerHolder& operator=(const KPeloraServerHolder&) = delete;

    std::unique_ptr<KPeloraIpcServer> m_server;
    bool m_started;
};

#endif // KPELORASERVERHOLDER_H
