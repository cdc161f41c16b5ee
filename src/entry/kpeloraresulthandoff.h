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
// The QThread object is held through a QPointer: a result sent after it is gone is dropped, and
// Qt discards deliveries still queued for it when it is destroyed (without calling anything).
class KPeloraResultHandOff
{
public:
    // Takes over callback and binds the wrapper to QThread::currentThread().
    explicit KPeloraResultHandOff(kpelora::ResultCallback callback);

    // Sends one delivery of a copy of result (state and resultMap only) and returns at once.
    void operator()(const kpelora::KPeloraIpcResult& result) const;

private:
    std::shared_ptr<kpelora::ResultCallback> m_callback;
    QPointer<QThread> m_thread;
};

#endif // KPELORARESULTHANDOFF_H
