#include "kpeloraresultreceiver.h"

#include "khandoffwakeup.h"

#include <utility>

std::shared_ptr<KPeloraResultReceiver> KPeloraResultReceiver::forCurrentThread()
{
    // Only the thread itself reads or writes its slot; a closed receiver is replaced.
    thread_local std::weak_ptr<KPeloraResultReceiver> current;
    if (std::shared_ptr<KPeloraResultReceiver> receiver = current.lock()) {
        if (receiver->isOpen())
            return receiver;
    }

    QThread* const thread = QThread::currentThread();
    QThread* const home = thread->thread();
    std::shared_ptr<KPeloraResultReceiver> receiver(new KPeloraResultReceiver(home));
    // The wake-up keeps the receiver while it exists; the receiver only points at it.
    auto* const wakeup = new KHandOffWakeup([receiver] { receiver->drain(); });
    if (home != thread)
        wakeup->moveToThread(home);
    receiver->m_wakeup = wakeup;

    // Run on the thread that emits; the wake-up as context drops both when it goes.
    const std::weak_ptr<KPeloraResultReceiver> weak = receiver;
    const auto close = [weak] {
        if (const std::shared_ptr<KPeloraResultReceiver> locked = weak.lock())
            locked->close();
    };
    QObject::connect(thread, &QObject::destroyed, wakeup, close, Qt::DirectConnection);
    QObject::connect(home, &QThread::finished, wakeup, close, Qt::DirectConnection);

    current = receiver;
    return receiver;
}

KPeloraResultReceiver::KPeloraResultReceiver(QThread* home)
    : m_home(home)
{
}

KPeloraResultReceiver::~KPeloraResultReceiver() = default;

bool KPeloraResultReceiver::isOpen() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_wakeup != nullptr;
}

void KPeloraResultReceiver::deliver(const std::shared_ptr<kpelora::ResultCallback>& callback,
                                    const kpelora::KPeloraIpcResult& result)
{
    // Copying the base part leaves a KPeloraPushResult's contextMap behind; the map itself is
    // shared, not copied deeply.
    Delivery delivery{callback, kpelora::KPeloraIpcResult(result)};
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_wakeup)
        return;
    if (QThread::currentThread() == m_home) {
        lock.unlock();
        if (*delivery.callback)
            (*delivery.callback)(delivery.result);
        return;
    }
    m_pending.push_back(std::move(delivery));
    if (!m_posted) {
        m_posted = true;
        // Under the lock: close() cannot take the wake-up object away meanwhile.
        m_wakeup->post();
    }
}

void KPeloraResultReceiver::drain()
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        for (Delivery& delivery : m_pending)
            m_running.push_back(std::move(delivery));
        m_pending.clear();
        m_posted = false;
    }
    // A callback that spins an event loop drains again from inside; the outer loop then finds
    // what the inner one left.
    const bool outer = !m_draining;
    m_draining = true;
    while (!m_running.empty()) {
        const Delivery delivery = std::move(m_running.front());
        m_running.pop_front();
        if (!isOpen()) {
            m_running.clear();
            break;
        }
        if (*delivery.callback)
            (*delivery.callback)(delivery.result);
    }
    if (outer)
        m_draining = false;
}

void KPeloraResultReceiver::close()
{
    KHandOffWakeup* wakeup = nullptr;
    std::vector<Delivery> dropped;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        wakeup = m_wakeup;
        m_wakeup = nullptr;
        dropped.swap(m_pending);
    }
    if (!wakeup)
        return;
    // Deleted at once on its own thread unless a delivery is running there (a callback that
    // destroyed the QThread object); a wake-up still queued goes with it.
    if (QThread::currentThread() == m_home && !m_draining)
        delete wakeup;
    else
        wakeup->deleteLater();
}
