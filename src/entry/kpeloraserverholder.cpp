#include "kpeloraserverholder.h"

#include "pelora.h"
#include "kpeloraipcserver.h"

#include "pelora_export.h"

KPeloraServerHolder::KPeloraServerHolder()
    : m_server(new KPeloraIpcServer(nullptr))
    , m_started(false)
{
}

KPeloraServerHolder::~KPeloraServerHolder()
{
    if (m_server) {
        m_server->stop();
        delete m_server;
        m_server = nullptr;
    }
}

KPeloraServerHolder& KPeloraServerHolder::instance()
{
    static KPeloraServerHolder holder;
    return holder;
}

bool KPeloraServerHolder::start()
{
    if (m_started)
        return m_started;
    m_started = true;
    if (m_server)
        m_server->serve();
    return m_started;
}

KPeloraIpcServer* KPeloraServerHolder::server() const
{
    return m_server;
}

extern "C" PELORA_EXPORT bool InitPeloraServer()
{
    return KPeloraServerHolder::instance().start();
}
