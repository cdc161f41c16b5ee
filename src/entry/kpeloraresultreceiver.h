#ifndef KPELORARESULTRECEIVER_H
#define KPELORARESULTRECEIVER_H

#include "kpelorarecords.h"

#include <QThread>

#include <deque>
#include <memory>
#include <mutex>
#include <vector>

class KHandOffWakeup;

// Where the hand-off wrappers of one requesting thread send their results: the thread-safe
// token that a plug-in thread checks, and the queue that carries the results over.
//
// One receiver per requesting thread, made by the first request made there (forCurrentThread)
// and shared, through a std::shared_ptr, by that thread and every wrapper made on it. Its
// deliveries run on the thread with which the requesting thread's QThread object was
// associated when the receiver was made (the home thread), through a wake-up object that lives
// there. The receiver closes, under its mutex, when that QThread object is destroyed or the
// home thread finishes: every result queued then is dropped and every later one is dropped on
// arrival, and the wake-up object goes. A plug-in thread only ever takes the mutex and looks at
// the receiver's own state, never at a QThread object; the next request made on the thread
// makes a new receiver.
//
// deliver() is thread-safe; the queue is run on the home thread only.
class KPeloraResultReceiver
{
public:
    // The open receiver of the calling thread, made (and bound to that thread's QThread
    // object) when there is none.
    static std::shared_ptr<KPeloraResultReceiver> forCurrentThread();

    ~KPeloraResultReceiver();
    KPeloraResultReceiver(const KPeloraResultReceiver&) = delete;
    KPeloraResultReceiver& operator=(const KPeloraResultReceiver&) = delete;

    // Calls callback with a copy of result (state and resultMap) on the home thread: at once
    // when called there, otherwise from its event loop after every result queued before.
    // Dropped when the receiver has closed. Any thread; never blocks on the home thread.
    void deliver(const std::shared_ptr<kpelora::ResultCallback>& callback,
                 const kpelora::KPeloraIpcResult& result);

    // False once the QThread object is gone or the home thread has finished. Any thread.
    bool isOpen() const;

private:
    struct Delivery
    {
        std::shared_ptr<kpelora::ResultCallback> callback;
        kpelora::KPeloraIpcResult result;
    };

    explicit KPeloraResultReceiver(QThread* home);

    // Run by the wake-up on the home thread.
    void drain();
    // Drops what is queued and lets the wake-up object go. Any thread; idempotent.
    void close();

    // The thread the deliveries run on; compared with the current thread, never dereferenced
    // off it.
    QThread* const m_home;

    mutable std::mutex m_mutex;
    KHandOffWakeup* m_wakeup = nullptr; // guarded; null once closed
    std::vector<Delivery> m_pending;    // guarded
    bool m_posted = false;              // guarded: a wake-up is on its way

    // Home thread only: the deliveries taken from m_pending and not yet run (a callback that
    // spins an event loop lets later wake-ups append here, behind what is still to run).
    std::deque<Delivery> m_running;
    bool m_draining = false;
};

#endif // KPELORARESULTRECEIVER_H
