#ifndef KIPCFRAMEINPROGRESS_P_H
#define KIPCFRAMEINPROGRESS_P_H

#include "kipcconnectionlimits.h"

#include <QTimer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

// The limits on the frame a connection is still receiving: its bytes count against the server's
// partial-frame budget, and it may stay incomplete only so long.
//
// Owned by its connection (a member of KIPCServerConnectionPrivate) and used on the connection's
// thread only; the timer is its own (a std::unique_ptr).
class KIPCFrameInProgress
{
public:
    KIPCFrameInProgress() = default;
    ~KIPCFrameInProgress();

    KIPCFrameInProgress(const KIPCFrameInProgress&) = delete;
    KIPCFrameInProgress& operator=(const KIPCFrameInProgress&) = delete;

    // budget may be null (no common bound); a zero timeout means forever. expired is called
    // when a frame stayed incomplete for the timeout.
    void start(std::shared_ptr<KIPCPartialFrameBudget> budget, std::chrono::milliseconds timeout,
               std::function<void()> expired);

    // After a read: the frame in progress holds incomplete bytes; frameCompleted says that a
    // frame completed since the last note (the timer starts afresh). False, and nothing
    // changed, when the budget cannot take the bytes.
    bool note(std::uint64_t incomplete, bool frameCompleted);

    // The wait is the server's, not the client's: the frame is not timed meanwhile.
    void pause();
    // Gives the bytes back to the budget and stops the timer.
    void stop();
    // stop(), and the timer is freed.
    void end();

    const KIPCPartialFrameBudget* budget() const { return m_budget.get(); }

private:
    std::shared_ptr<KIPCPartialFrameBudget> m_budget;
    // What the frame in progress has taken of the budget.
    std::uint64_t m_charge = 0;
    std::unique_ptr<QTimer> m_timer;
};

#endif // KIPCFRAMEINPROGRESS_P_H
