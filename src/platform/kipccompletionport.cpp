#include "kipccompletionport_p.h"

#include "kipcserverconnection.h"
#include "kipcserverconnection_p.h"

void KIPCCompletionPort::attach(KIPCServerConnection* receiver, KIPCServerConnectionPrivate* target)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_receiver = receiver;
    m_target = target;
    m_thread.store(receiver->thread(), std::memory_order_release);
}

void KIPCCompletionPort::detach()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_receiver = nullptr;
    m_target = nullptr;
}

void KIPCCompletionPort::complete(
    bool healthy, const std::shared_ptr<apache::thrift::transport::TMemoryBuffer>& out)
{
    if (QThread::currentThread() == m_thread.load(std::memory_order_acquire)
        && m_queued.load(std::memory_order_acquire) == 0) {
        // On the owner thread the target cannot go away during the call, and m_target is only
        // ever written there.
        if (m_target)
            m_target->completed(healthy, out);
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_receiver)
        return;
    m_queued.fetch_add(1, std::memory_order_acq_rel);
    // Posting under the mutex: the connection cannot be destroyed before the event is queued,
    // and events posted here keep the order in which their completions took the mutex.
    QMetaObject::invokeMethod(
        m_receiver,
        [port = shared_from_this(), healthy, out] {
            port->m_queued.fetch_sub(1, std::memory_order_acq_rel);
            if (port->m_target)
                port->m_target->completed(healthy, out);
        },
        Qt::QueuedConnection);
}
