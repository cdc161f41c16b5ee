#ifndef KPELORARESULTHANDOFF_H
#define KPELORARESULTHANDOFF_H

#include "kpelorarecords.h"

#include <QPointer>
#include <QThread>

#include <memory>

// The hand-off wrapper: the result callback that the export request gives the handler in place
// of the caller's own callback. It remembers the QThread object of the thread that made the
// request and sends each result there as a delivery, so the caller's callback always runs on
// the thread with which that QThread object is associated: at once when the result is produced
// there, otherwise through that thread's event loop, in the order the results were sent.
//
// The wrapper may be copied and called on any thread; copies share the caller's callback
// through a std::shared_ptr, and so does every delivery still waiting to run. The callback is
// destroyed when the last of them lets go, on whichever thread that is.
//
// The QThread object is held through a QPointer, read on the requesting thread only. What the
// calling thread checks is the requesting thread's receiver (KPeloraResultReceiver), a
// thread-safe token that closes under its own mutex when that QThread object is destroyed or
// the thread its deliveries run on finishes: a result sent after that is dropped, and so is
// every delivery still queued (without calling anything). Deliveries travel in the receiver's
// own locked queue, so the delivering thread hands nothing over through Qt's event queue.
class KPeloraResultReceiver;

class KPeloraResultHandOff
{
public:
    // Takes over callback and binds the wrapper to QThread::currentThread().
    explicit KPeloraResultHandOff(kpelora::ResultCallback callback);

    // Sends one delivery of a copy of result (state and resultMap only) and returns at once.
    void operator()(const kpelora::KPeloraIpcResult& result) const;

    // The requesting thread's QThread object, null once it is gone. Requesting thread only.
    QThread* thread() const;

private:
    std::shared_ptr<kpelora::ResultCallback> m_callback;
    QPointer<QThread> m_thread;
    std::shared_ptr<KPeloraResultReceiver> m_receiver;
};

#endif // KPELORARESULTHANDOFF_H
