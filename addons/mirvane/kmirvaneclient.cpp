#include "kmirvaneclient.h"

#include "kmirvaneclient_p.h"
#include "kmirvanecanceltoken.h"
#include "kmirvanereply.h"
#include "kmirvanetransfer.h"

#include <QJsonValue>

#include <algorithm>
#include <chrono>

#include <sched.h>

namespace {

// How long an idle worker keeps looking for the next request before it sleeps. A request that
// comes meanwhile is taken without waking anyone: no futex wake for the sender, none for the
// worker. The worker yields its CPU while it looks, so on a CPU shared with the server thread
// (or the client) it only takes time nobody else wants.
constexpr std::chrono::microseconds idleLookFor{50};

// And how many times it yields at most meanwhile. On a CPU shared with the server thread and the
// client a yield lets them run until they wait, so a few yields cover the next request's way
// to the queue. On a CPU of its own a yield comes back at once: looking for the whole
// idleLookFor there costs more CPU than the futex wake and wait it saves (at 16 connections
// about 20 yields a call, 7 us of the server's CPU).
constexpr int idleLookYields = 4;

// Watches queued for idleLookFor, yielding idleLookYields times at most; true when a request
// came. Only one idle worker looks at a time (looking holds the flag): the others sleep at once
// instead of spending CPU together.
bool lookBeforeSleeping(const std::atomic<int>& queued, std::atomic<bool>& looking)
{
    if (looking.exchange(true, std::memory_order_acquire))
        return false;
    struct Release
    {
        std::atomic<bool>& flag;
        ~Release() { flag.store(false, std::memory_order_release); }
    } release{looking};
    const auto until = std::chrono::steady_clock::now() + idleLookFor;
    int yields = 0;
    do {
        if (queued.load(std::memory_order_acquire) > 0)
            return true;
        if (++yields > idleLookYields)
            break;
        ::sched_yield();
    } while (std::chrono::steady_clock::now() < until);
    return queued.load(std::memory_order_acquire) > 0;
}

} // namespace

KMirvaneClientPrivate::KMirvaneClientPrivate()
    : m_config(KMirvaneConfig::load())
    , m_store(KMirvaneStore::defaultFile())
    , m_actions(m_config, &m_store)
{
    KMirvaneTransfer::initialise();
}

std::shared_ptr<KMirvaneJob> KMirvaneClientPrivate::next(
    std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
    std::deque<std::shared_ptr<KMirvaneJob>>& queue)
{
    const bool requests = &queue == &m_queue;
    if (requests) {
        // Counted while asleep, so that a sender wakes a worker only when one sleeps and none
        // is on its way already.
        while (!m_stopping && queue.empty()) {
            ++m_sleeping;
            wake.wait(lock);
            --m_sleeping;
            if (m_waking > 0)
                --m_waking;
        }
    } else {
        wake.wait(lock, [&] { return m_stopping || !queue.empty(); });
    }
    if (queue.empty())
        return {};
    std::shared_ptr<KMirvaneJob> job = std::move(queue.front());
    queue.pop_front();
    if (requests) {
        m_queued.store(static_cast<int>(m_queue.size()), std::memory_order_release);
        // Requests left behind get the next sleeping worker, unless one is on its way already.
        if (!queue.empty() && claimWake())
            wake.notify_one();
    }
    return job;
}

bool KMirvaneClientPrivate::claimWake()
{
    if (m_waking > 0 || m_sleeping == 0)
        return false;
    ++m_waking;
    return true;
}

void KMirvaneClientPrivate::work()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        std::shared_ptr<KMirvaneJob> job = next(lock, m_wake, m_queue);
        if (!job)
            return;
        job->running = true;
        --m_idle;
        lock.unlock();

        serve(*job);

        lock.lock();
        m_live.erase(std::find(m_live.begin(), m_live.end(), job));
        ++m_idle;
        lock.unlock();
        // The job, and with it the stream callback, is released outside the lock.
        job.reset();
        lookBeforeSleeping(m_queued, m_looking);
        lock.lock();
    }
}

void KMirvaneClientPrivate::control()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        std::shared_ptr<KMirvaneJob> job = next(lock, m_controlWake, m_immediate);
        if (!job)
            return;
        lock.unlock();

        serveImmediate(*job);
        job.reset();

        lock.lock();
    }
}

void KMirvaneClientPrivate::answerAtOnce(std::shared_ptr<KMirvaneJob> job,
                                         KMirvaneJob::Immediate kind)
{
    job->immediate = kind;
    m_immediate.push_back(std::move(job));
    m_controlWake.notify_one();
}

void KMirvaneClientPrivate::serve(KMirvaneJob& job)
{
    KMirvaneReply reply(std::move(job.stream), job.requestId, job.token);
    if (reply.isCancelled()) {
        reply.fail(KMirvaneError::Cancelled, QString());
        return;
    }
    m_actions.serve(job.component, job.action, job.request, job.data, reply);
}

void KMirvaneClientPrivate::serveImmediate(KMirvaneJob& job)
{
    KMirvaneReply reply(std::move(job.stream), job.requestId, job.token);
    switch (job.immediate) {
    case KMirvaneJob::Immediate::StopAnswer:
        if (job.stopTarget.isEmpty()) {
            reply.fail(KMirvaneError::BadData,
                       QStringLiteral("\"request_id\" must name the request to stop"));
            return;
        }
        reply.finish({{QStringLiteral("stopped_request_id"), job.stopTarget},
                      {QStringLiteral("stopped"), job.stopped > 0}});
        return;
    case KMirvaneJob::Immediate::Busy:
        reply.fail(KMirvaneError::Busy,
                   QStringLiteral("%1 requests are waiting already; try again later")
                       .arg(m_config.maxQueued));
        return;
    case KMirvaneJob::Immediate::Cancelled:
    case KMirvaneJob::Immediate::None:
        break;
    }
    reply.fail(KMirvaneError::Cancelled, QString());
}

KMirvaneClient::KMirvaneClient()
    : d(std::make_unique<KMirvaneClientPrivate>())
{
    d->m_control = std::thread([p = d.get()] { p->control(); });
}

KMirvaneClient::~KMirvaneClient()
{
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(d->m_mutex);
        d->m_stopping = true;
        for (const std::shared_ptr<KMirvaneJob>& job : d->m_live)
            job->token.cancel();
        workers.swap(d->m_workers);
    }
    d->m_wake.notify_all();
    d->m_controlWake.notify_all();
    for (std::thread& worker : workers)
        worker.join();
    d->m_control.join();
}

bool KMirvaneClient::invoke(const char* component, const char* action, const QJsonValue& request,
                            const QJsonValue& data, StreamCallback stream)
{
    auto job = std::make_shared<KMirvaneJob>();
    KMirvaneActions::names(component ? component : "", action ? action : "", &job->component,
                           &job->action);
    job->request = request.toObject();
    job->data = data.toObject();
    job->stream = std::move(stream);
    job->requestId = job->request.value(QLatin1String("request_id")).toString();
    job->connectionId = job->request.value(QLatin1String("connection_id")).toString();

    const bool isStop = job->action == QLatin1String("stop_completion_msg")
        && job->component == QLatin1String("chat_completion");
    if (isStop)
        job->stopTarget = job->data.value(QLatin1String("request_id")).toString();

    std::unique_lock<std::mutex> lock(d->m_mutex);
    if (d->m_stopping)
        return false;
    if (isStop) {
        // A running request's token wakes its transfer, and its worker sends the cancelled
        // piece; a queued one leaves the queue and ends at once on the control thread. Only
        // requests of the stop's own origin match: task ids are chosen by each caller.
        if (!job->stopTarget.isEmpty()) {
            for (auto it = d->m_live.begin(); it != d->m_live.end();) {
                const std::shared_ptr<KMirvaneJob>& live = *it;
                if (live->requestId != job->stopTarget || live->connectionId != job->connectionId
                    || !live->token.cancel()) {
                    ++it;
                    continue;
                }
                ++job->stopped;
                if (live->running) {
                    ++it;
                    continue;
                }
                d->m_queue.erase(std::find(d->m_queue.begin(), d->m_queue.end(), live));
                d->m_queued.store(static_cast<int>(d->m_queue.size()), std::memory_order_release);
                d->answerAtOnce(live, KMirvaneJob::Immediate::Cancelled);
                it = d->m_live.erase(it);
            }
        }
        d->answerAtOnce(std::move(job), KMirvaneJob::Immediate::StopAnswer);
        return true;
    }

    // Requests beyond the free and yet unstarted workers wait; past max_queued of them a
    // request is refused at once.
    const int available =
        d->m_idle + (d->m_config.maxWorkers - static_cast<int>(d->m_workers.size()));
    if (static_cast<qint64>(d->m_queue.size())
        >= static_cast<qint64>(available) + d->m_config.maxQueued) {
        d->answerAtOnce(std::move(job), KMirvaneJob::Immediate::Busy);
        return true;
    }
    d->m_live.push_back(job);
    d->m_queue.push_back(std::move(job));
    d->m_queued.store(static_cast<int>(d->m_queue.size()), std::memory_order_release);
    if (static_cast<int>(d->m_queue.size()) > d->m_idle
        && static_cast<int>(d->m_workers.size()) < d->m_config.maxWorkers) {
        ++d->m_idle;
        d->m_workers.emplace_back([p = d.get()] { p->work(); });
    }
    const bool wake = d->claimWake();
    lock.unlock();
    if (wake)
        d->m_wake.notify_one();
    return true;
}
