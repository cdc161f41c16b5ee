#ifndef KRESULTRECORDER_H
#define KRESULTRECORDER_H

#include "kpelorarecords.h"

#include <QList>
#include <QThread>

#include <atomic>
#include <memory>
#include <mutex>

// A result callback for the entry tests that records what it is given. Shared by the test of
// the hand-off and the test of the exports.
namespace kresultrecorder {

// What one caller's callback saw: the results in order, the thread of each call, and when the
// callback object itself went away.
struct Observed
{
    std::mutex mutex;
    QList<kpelora::KPeloraIpcResult> results;
    QList<QThread*> threads;
    std::atomic<int> destroyed{0};
    std::atomic<int> deliveredAtDestruction{-1};

    int count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return results.size();
    }
};

// Stands for the caller's callback object: the callback captures the only reference, so the
// token goes exactly when the callback object does.
struct Token
{
    explicit Token(std::shared_ptr<Observed> observed)
        : m_observed(std::move(observed))
    {
    }
    ~Token()
    {
        m_observed->deliveredAtDestruction = m_observed->count();
        ++m_observed->destroyed;
    }
    std::shared_ptr<Observed> m_observed;
};

// A callback that appends each result and its calling thread to observed.
inline kpelora::ResultCallback recorder(const std::shared_ptr<Observed>& observed)
{
    return [observed,
            token = std::make_shared<Token>(observed)](const kpelora::KPeloraIpcResult& result) {
        std::lock_guard<std::mutex> lock(observed->mutex);
        observed->results.append(result);
        observed->threads.append(QThread::currentThread());
    };
}

} // namespace kresultrecorder

#endif // KRESULTRECORDER_H
