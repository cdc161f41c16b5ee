#include "kpeloraresulthandoff.h"

#include "kpeloraresultreceiver.h"

#include <utility>

KPeloraResultHandOff::KPeloraResultHandOff(kpelora::ResultCallback callback)
    : m_callback(std::make_shared<kpelora::ResultCallback>(std::move(callback)))
    , m_thread(QThread::currentThread())
    , m_receiver(KPeloraResultReceiver::forCurrentThread())
{
}

void KPeloraResultHandOff::operator()(const kpelora::KPeloraIpcResult& result) const
{
    // The receiver, not m_thread, says whether the thread is still there: a guarded pointer
    // read here could see the QThread object just before another thread destroys it.
    m_receiver->deliver(m_callback, result);
}

QThread* KPeloraResultHandOff::thread() const
{
    return m_thread.data();
}
