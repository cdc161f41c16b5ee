/*
 * Charges an unfinished frame's bytes to a shared budget and times the frame. start() sets up
 * both, note() updates them, and stop() returns the charge and halts the timer.
 */
#include "kipcframeinprogress_p.h"

#include <algorithm>
#include <limits>

KIPCFrameInProgress::~KIPCFrameInProgress()
{
    stop();
}

void KIPCFrameInProgress::start(std::shared_ptr<KIPCPartialFrameBudget> budget,
                                std::chrono::milliseconds timeout, std::function<void()> expired)
{
    m_budget = std::move(budget);
    if (timeout.count() <= 0)
        return;
    m_timer = std::make_unique<QTimer>();
    m_timer->setSingleShot(true);
    m_timer->setTimerType(Qt::CoarseTimer);
    m_timer->setInterval(int(std::min<std::chrono::milliseconds::rep>(
        timeout.count(), std::numeric_limits<int>::max())));
    QObject::connect(m_timer.get(), &QTimer::timeout, std::move(expired));
}

bool KIPCFrameInProgress::note(std::uint64_t incomplete, bool frameCompleted)
{
    if (m_budget) {
        // Only the change is settled: going from 100 to 160 bytes takes 60 more.
        if (incomplete > m_charge) {
            if (!m_budget->take(incomplete - m_charge))
                return false;
        } else {
            m_budget->give(m_charge - incomplete);
        }
        m_charge = incomplete;
    }
    if (m_timer) {
        // More bytes of the same frame leave a running timer alone, so they don't extend its
        // deadline.
        if (incomplete == 0)
            m_timer->stop();
        else if (frameCompleted || !m_timer->isActive())
            m_timer->start();
    }
    return true;
}

void KIPCFrameInProgress::pause()
{
    if (m_timer)
        m_timer->stop();
}

void KIPCFrameInProgress::stop()
{
    if (m_budget)
        m_budget->give(m_charge);
    // Zeroed so that the destructor's stop() after end() gives nothing back twice.
    m_charge = 0;
    pause();
}

void KIPCFrameInProgress::end()
{
    stop();
    m_timer.reset();
}
