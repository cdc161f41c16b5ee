#include "kpeloraserverholder.h"

#include "pelora.h"
#include "kpeloraipcserver.h"

#include "klibraries.h"

#include "pelora_export.h"

KPeloraServerHolder::KPeloraServerHolder()
    : m_server(std::make_unique<KPeloraIpcServer>(nullptr))
    , m_started(false)
{
}

KPeloraServerHolder::~KPeloraServerHolder()
{
    // At the end of a Windows process the server's thread is gone before this runs: stopping
    // would wait for it forever, and the system closes the pipe anyway.
    if (KLibraries::processIsEnding()) {
        (void)m_server.release();
        return;
    }
    // Stopped first: the socket file goes before anything of the server is torn down.
    if (m_server)
        m_server->stop();
    m_server.reset();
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

extern "C" PELORA_EXPORT bool InitPeloraServer()
{
    return KPeloraServerHolder::instance().start();
}
