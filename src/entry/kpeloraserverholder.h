#ifndef KPELORASERVERHOLDER_H
#define KPELORASERVERHOLDER_H

class KPeloraIpcServer;

// Holds the process's one IPC server: built on the first InitPeloraServer (a function-local
// static, so racing first calls build it once), destroyed when the module unloads, which stops
// the local server and then deletes the IPC server.
//
// The IPC server is created on the thread of that first call and lives there; the holder's
// own calls (start) must not overlap.
class KPeloraServerHolder
{
public:
    static KPeloraServerHolder& instance();

    // Makes the server listen on the first call; every call returns the started flag (true).
    bool start();

    // The IPC server, owned by the holder.
    KPeloraIpcServer* server() const;

private:
    KPeloraServerHolder();
    ~KPeloraServerHolder();
    KPeloraServerHolder(const KPeloraServerHolder&) = delete;
    KPeloraServerHolder& operator=(const KPeloraServerHolder&) = delete;

    KPeloraIpcServer* m_server;
    bool m_started;
};

#endif // KPELORASERVERHOLDER_H
