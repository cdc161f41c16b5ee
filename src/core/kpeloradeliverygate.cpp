/*
 * Counts passes in and out around an open flag, so closing can wait for the last.
 */
#include "kpeloradeliverygate.h"

KPeloraDeliveryGate::Pass::Pass(KPeloraDeliveryGate* gate)
    : m_gate(gate)
    , m_open(false)
{
    if (!m_gate)
        return;
    // Were the flag read first, close could see zero passes and return while this one reports
    // open.
    m_gate->m_passes.fetch_add(1);
    m_open = m_gate->m_open.load();
}

KPeloraDeliveryGate::Pass::~Pass()
{
    if (!m_gate)
        return;
    // fetch_sub returns the old count: 1 means none remain, refused passes included.
    if (m_gate->m_passes.fetch_sub(1) == 1 && !m_gate->m_open.load()) {
        // Taken so that the notification cannot fall between close's test and its wait.
        std::lock_guard<std::mutex> lock(m_gate->m_mutex);
        m_gate->m_released.notify_all();
    }
}

void KPeloraDeliveryGate::close()
{
    m_open.store(false);
    std::unique_lock<std::mutex> lock(m_mutex);
    m_released.wait(lock, [this] { return m_passes.load() == 0; });
}
