// The scripted chat-client plug-in: answers each request as its data object says (number of
// pieces, end-of-message flag, pause, padding, shape, inline or from its own thread) and keeps
// a record of every invoke, so tests and benchmarks can drive the module and read back what it
// passed on. The contract is described in notes/scripted-plugin.md.
//
// Threads: each client owns one worker thread, which serves that client's requests in arrival
// order, the pieces of one request one at a time and in order. With SCRIPTED_PLUGIN_WORKERS=N
// in the environment (1-256; the benchmarks use it for many streams at once) a client owns N
// workers that take requests from one queue: each request is still served whole by one worker,
// its pieces in order, but requests run side by side. "DestroyChatClient" stops and joins the
// workers before it returns, so no stream callback of that client runs afterwards.
// Requests still waiting are dropped unanswered. The records, counters and the stash are
// process-wide and guarded by their own mutex.
//
// A request with "unjoined" breaks that promise on purpose: it is answered by a thread of its
// own that belongs to no client, delivers pieces (flag false), "intervalMs" apart, until
// TestPluginStopUnjoined is called or "limit" pieces (100000 by default) are out, and is not
// joined by "DestroyChatClient". Tests use it to show that the module drops what such a thread
// delivers after the handler is gone.

#include "imirvaneclient.h"
#include "testplugincounters.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QtGlobal>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace {

std::mutex recordsMutex;
QJsonArray& records()
{
    static QJsonArray array;
    return array;
}

// Stream callbacks kept by requests with "stash": delivered by TestPluginFlushStash only.
std::mutex stashMutex;
std::vector<IMirvaneClient::StreamCallback>& stash()
{
    static std::vector<IMirvaneClient::StreamCallback> callbacks;
    return callbacks;
}

struct Script
{
    explicit Script(const QJsonObject& data)
        : pieces(data.value(QStringLiteral("pieces")).toInt(1))
        , final(data.value(QStringLiteral("final")).toBool(true))
        , interval(data.value(QStringLiteral("intervalMs")).toInt(0))
        , size(data.value(QStringLiteral("size")).toInt(0))
        , notObject(data.value(QStringLiteral("notObject")).toBool(false))
        , inlineAnswer(data.value(QStringLiteral("inline")).toBool(false))
        , stashed(data.value(QStringLiteral("stash")).toBool(false))
        , unjoined(data.value(QStringLiteral("unjoined")).toBool(false))
        , limit(data.value(QStringLiteral("limit")).toInt(100000))
    {
    }

    int pieces;
    bool final;
    int interval;
    int size;
    bool notObject;
    bool inlineAnswer;
    bool stashed;
    bool unjoined;
    int limit;
};

struct Job
{
    QString action;
    Script script;
    IMirvaneClient::StreamCallback stream;
    // The piece with every field but "seq" filled in, made once per request (see makePiece).
    QJsonObject piece = QJsonObject();
};

// The threads of "unjoined" requests, the pieces they have delivered, and their stop flag.
std::mutex unjoinedMutex;
std::vector<std::thread>& unjoinedThreads()
{
    static std::vector<std::thread> threads;
    return threads;
}
std::atomic<bool> unjoinedStop{false};
std::atomic<int> unjoinedCalls{0};

// The fields of a request's pieces that never change; the padding above all costs more to
// build than the module spends on a piece.
QJsonObject pieceTemplate(const QString& action, const Script& script)
{
    QJsonObject piece;
    piece.insert(QStringLiteral("seq"), 0);
    piece.insert(QStringLiteral("of"), script.pieces);
    piece.insert(QStringLiteral("action"), action);
    piece.insert(QStringLiteral("text"), QString(qMax(0, script.size), QLatin1Char('x')));
    return piece;
}

QJsonValue makePiece(const Job& job, int seq)
{
    if (job.script.notObject)
        return QJsonArray{seq, job.script.pieces};
    QJsonObject piece = job.piece;
    piece.insert(QStringLiteral("seq"), seq);
    return piece;
}

bool isLast(const Job& job, int seq)
{
    return job.script.final && seq + 1 == job.script.pieces;
}

class ScriptedClient final : public IMirvaneClient
{
public:
    ScriptedClient()
    {
        const int workers = qBound(1, qEnvironmentVariableIntValue("SCRIPTED_PLUGIN_WORKERS"), 256);
        for (int i = 0; i < workers; ++i)
            m_workers.emplace_back([this] { run(); });
    }

    ~ScriptedClient() override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        for (std::thread& worker : m_workers)
            worker.join();
    }

    bool invoke(const char* component, const char* action, const QJsonValue& request,
                const QJsonValue& data, StreamCallback stream) override
    {
        ++testplugincounters::invokes;
        {
            QJsonObject record;
            record.insert(QStringLiteral("component"), QString::fromUtf8(component));
            record.insert(QStringLiteral("action"), QString::fromUtf8(action));
            record.insert(QStringLiteral("request"), request.toObject());
            record.insert(QStringLiteral("data"), data.toObject());
            std::lock_guard<std::mutex> lock(recordsMutex);
            records().append(record);
        }

        Job job{QString::fromUtf8(action), Script(data.toObject()), std::move(stream)};
        if (!job.script.notObject && !job.script.stashed)
            job.piece = pieceTemplate(job.action, job.script);
        if (job.script.stashed) {
            std::lock_guard<std::mutex> lock(stashMutex);
            stash().push_back(std::move(job.stream));
            return true;
        }
        if (job.script.unjoined) {
            std::lock_guard<std::mutex> lock(unjoinedMutex);
            unjoinedThreads().emplace_back([job = std::move(job)]() mutable {
                for (int seq = 0; seq < job.script.limit && !unjoinedStop.load(); ++seq) {
                    job.stream(makePiece(job, seq), false);
                    ++unjoinedCalls;
                    if (job.script.interval > 0)
                        std::this_thread::sleep_for(std::chrono::milliseconds(job.script.interval));
                    else
                        std::this_thread::yield();
                }
                job.stream = nullptr;
            });
            return true;
        }
        if (job.script.inlineAnswer) {
            for (int seq = 0; seq < job.script.pieces; ++seq) {
                if (seq > 0 && job.script.interval > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(job.script.interval));
                job.stream(makePiece(job, seq), isLast(job, seq));
            }
            return true;
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_jobs.push_back(std::move(job));
        }
        m_wake.notify_all();
        return true;
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
            if (m_stopping)
                return;
            Job job = std::move(m_jobs.front());
            m_jobs.pop_front();
            lock.unlock();
            const bool completed = answer(job);
            // The job (and with it the stream callback) is released before the lock is taken
            // again, so the module's objects never go away under the client's lock.
            job = Job{QString(), Script(QJsonObject()), nullptr};
            lock.lock();
            if (!completed)
                return;
        }
    }

    // False when the client was stopped in the middle.
    bool answer(const Job& job)
    {
        for (int seq = 0; seq < job.script.pieces; ++seq) {
            if (seq > 0 && job.script.interval > 0) {
                std::unique_lock<std::mutex> lock(m_mutex);
                if (m_wake.wait_for(lock, std::chrono::milliseconds(job.script.interval),
                                    [this] { return m_stopping; }))
                    return false;
            }
            job.stream(makePiece(job, seq), isLast(job, seq));
        }
        return true;
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_jobs;
    bool m_stopping = false;
    std::vector<std::thread> m_workers;
};

} // namespace

extern "C" {

Q_DECL_EXPORT IMirvaneClient* CreateChatClient()
{
    ++testplugincounters::created;
    return new ScriptedClient;
}

Q_DECL_EXPORT void DestroyChatClient(IMirvaneClient* client)
{
    ++testplugincounters::destroyed;
    delete static_cast<ScriptedClient*>(client);
}

Q_DECL_EXPORT void TestPluginRecords(QByteArray* out)
{
    std::lock_guard<std::mutex> lock(recordsMutex);
    *out = QJsonDocument(records()).toJson(QJsonDocument::Compact);
}

Q_DECL_EXPORT int TestPluginCounter(const char* name)
{
    return testplugincounters::byName(name);
}

Q_DECL_EXPORT void TestPluginReset()
{
    {
        std::lock_guard<std::mutex> lock(recordsMutex);
        records() = QJsonArray();
    }
    std::vector<IMirvaneClient::StreamCallback> dropped;
    std::lock_guard<std::mutex> lock(stashMutex);
    dropped.swap(stash());
}

// Pieces delivered so far by the threads of "unjoined" requests.
Q_DECL_EXPORT int TestPluginUnjoinedCalls()
{
    return unjoinedCalls.load();
}

// Stops the threads of "unjoined" requests and joins them.
Q_DECL_EXPORT void TestPluginStopUnjoined()
{
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(unjoinedMutex);
        threads.swap(unjoinedThreads());
    }
    unjoinedStop = true;
    for (std::thread& thread : threads)
        thread.join();
    unjoinedStop = false;
}

// Calls every stashed stream callback once with the piece {"stashed": true} and flag, then
// drops them. Returns how many of them returned true.
Q_DECL_EXPORT int TestPluginFlushStash(bool flag)
{
    std::vector<IMirvaneClient::StreamCallback> callbacks;
    {
        std::lock_guard<std::mutex> lock(stashMutex);
        callbacks.swap(stash());
    }
    int trueCount = 0;
    for (IMirvaneClient::StreamCallback& callback : callbacks)
        trueCount += callback(QJsonObject{{QStringLiteral("stashed"), true}}, flag) ? 1 : 0;
    return trueCount;
}

} // extern "C"
