#ifndef KHANDOFFWAKEUP_H
#define KHANDOFFWAKEUP_H

#include "quen_export.h"

#include <QObject>

#include <functional>

class QEvent;

// The wake-up of a hand-over queue that other threads append to under the queue's own mutex:
// one plain event, posted by an appending thread, that makes the owner thread run the queue's
// drain. The event carries nothing; what is handed over travels in the queue.
//
// Why not a posted functor: its captures are written by the posting thread and read by the
// receiving one, ordered only by the event queue's lock inside Qt, which the thread sanitizer
// cannot see (and a reader of the code cannot check either). Here post() makes the event and
// then passes through a process-wide ordering mutex, and event() passes through the same mutex
// before it reads the event or anything of this object. So everything the poster wrote before
// post() (the queue's items, and this object itself when another thread made it) is visible to
// the drain by a lock of our own. The ordering mutex is held for no more than a lock
// and an unlock; the queue keeps its own mutex for its items.
//
// Lives on the thread that runs the drain (made there, or moved there before it is shared).
// Owned by whoever holds the queue; it must exist until post() has returned. post() may be
// called on any thread; the drain runs on this object's thread.
class QUEN_EXPORT KHandOffWakeup : public QObject
{
public:
    // drain: run on this object's thread once per wake-up that arrives.
    explicit KHandOffWakeup(std::function<void()> drain, QObject* parent = nullptr);
    ~KHandOffWakeup() override;

    // Posts one wake-up. Any thread.
    void post();

protected:
    bool event(QEvent* event) override;

private:
    const std::function<void()> m_drain;
};

#endif // KHANDOFFWAKEUP_H
