#include "kmirvaneclient.h"

#include "kmirvaneclient_p.h"
#include "kmirvanecanceltoken.h"
#include "kmirvanereply.h"
#include "kmirvanetransfer.h"

#include <QJsonValue>

#include <algorithm>

KMirvaneClientPrivate::KMirvaneClientPrivate()
    : m_config(KMirvaneConfig::load())
    , m_store(KMirvaneStore::defaultFile())
    , m_actions(m_config, &m_store)
{
    KMirvaneTransfer::initialise();
}

void KMirvaneClientPrivate::work()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
        if (m_queue.empty())
            return;
        std::shared_ptr<KMirvaneJob> job = std::move(m_queue.front());
        m_queue.pop_front();
        --m_idle;
        lock.unlock();

        serve(*job);

        lock.lock();
        m_live.remove(job);
        ++m_idle;
        lock.unlock();
        // The job, and with it the stream callback, is released outside the lock.
        job.reset();
        lock.lock();
    }
}

void KMirvaneClientPrivate::serve(KMirvaneJob& job)
{
    KMirvaneReply reply(std::move(job.stream), job.requestId, job.token);
    if (reply.isCancelled()) {
        reply.fail(KMirvaneError::Cancelled, QString());
        return;
    }
    if (job.action == QLatin1String("stop_completion_msg")
        && job.component == QLatin1String("chat_completion")) {
        if (job.stopTarget.isEmpty()) {
            reply.fail(KMirvaneError::BadData,
                       QStringLiteral("\"request_id\" must name the request to stop"));
            return;
        }
        reply.finish({{QStringLiteral("stopped_request_id"), job.stopTarget},
                      {QStringLiteral("stopped"), job.stopped > 0}});
        return;
    }
    m_actions.serve(job.component, job.action, job.request, job.data, reply);
}

KMirvaneClient::KMirvaneClient()
    : d(std::make_unique<KMirvaneClientPrivate>())
{
}

KMirvaneClient::~KMirvaneClient()
{
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(d->m_mutex);
        d->m_stopping = true;
        for (const std::shared_ptr<KMirvaneJob>& job : d->m_live)
            job->token->cancel();
        workers.swap(d->m_workers);
    }
    d->m_wake.notify_all();
    for (std::thread& worker : workers)
        worker.join();
}

bool KMirvaneClient::invoke(const char* component, const char* action, const QJsonValue& request,
                            const QJsonValue& data, StreamCallback stream)
{
    auto job = std::make_shared<KMirvaneJob>();
    job->component = QString::fromUtf8(component ? component : "");
    job->action = QString::fromUtf8(action ? action : "");
    job->request = request.toObject();
    job->data = data.toObject();
    job->stream = std::move(stream);
    job->requestId = job->request.value(QLatin1String("request_id")).toString();
    job->token = std::make_shared<KMirvaneCancelToken>();

    const bool isStop = job->action == QLatin1String("stop_completion_msg")
        && job->component == QLatin1String("chat_completion");
    if (isStop)
        job->stopTarget = job->data.value(QLatin1String("request_id")).toString();

    std::unique_lock<std::mutex> lock(d->m_mutex);
    if (d->m_stopping)
        return false;
    if (isStop && !job->stopTarget.isEmpty()) {
        // Cancelling only flips the named requests' tokens (and wakes their transfers); their
        // workers send the cancelled pieces.
        for (const std::shared_ptr<KMirvaneJob>& live : d->m_live) {
            if (live->requestId == job->stopTarget && live->token->cancel())
                ++job->stopped;
        }
    }
    d->m_live.push_back(job);
    d->m_queue.push_back(std::move(job));
    if (static_cast<int>(d->m_queue.size()) > d->m_idle
        && static_cast<int>(d->m_workers.size()) < d->m_config.maxWorkers) {
        ++d->m_idle;
        d->m_workers.emplace_back([p = d.get()] { p->work(); });
    }
    lock.unlock();
    d->m_wake.notify_one();
    return true;
}
