#ifndef KMIRVANECLIENT_P_H
#define KMIRVANECLIENT_P_H

#include "imirvaneclient.h"
#include "kmirvaneactions.h"
#include "kmirvanecanceltoken.h"
#include "kmirvaneconfig.h"
#include "kmirvanestore.h"

#include <QJsonObject>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// One queued or running request, or one answered at once by the control thread. Everything in
// it is a copy the client owns.
struct KMirvaneJob
{
    // What the control thread sends for a job handed to it.
    enum class Immediate { None, StopAnswer, Cancelled, Busy };

    QString component;
    QString action;
    QJsonObject request;
    QJsonObject data;
    IMirvaneClient::StreamCallback stream;
    QString requestId;
    // The request object's "connection_id": where the request came from (empty when the
    // caller named none). A stop reaches only requests of its own origin.
    QString connectionId;
    // Inside the job (no allocation of its own): the job outlives every reply made for it.
    KMirvaneCancelToken token;
    Immediate immediate = Immediate::None;
    bool running = false; // taken by a worker
    // For stop_completion_msg: the request it named and how many queued or running ones it
    // stopped.
    QString stopTarget;
    int stopped = 0;
};

// The client's queue, workers, control thread and the list of live requests; m_mutex guards
// all of the mutable members below it.
//
// Workers serve the queue. The control thread sends the pieces that need no worker and must
// not wait for one: the answer of a stop, the "cancelled" piece of a request stopped while it
// was still queued, and the "busy" refusal of a request that finds the queue full.
class KMirvaneClientPrivate
{
public:
    KMirvaneClientPrivate();

    // Under lock: waits on wake for a job in queue and takes it; null once the client stops with
    // nothing left in queue.
    std::shared_ptr<KMirvaneJob> next(std::unique_lock<std::mutex>& lock,
                                      std::condition_variable& wake,
                                      std::deque<std::shared_ptr<KMirvaneJob>>& queue);
    // Under m_mutex: true when the caller is to wake a sleeping worker on m_wake (one is asleep
    // and none is on its way already); counts that wake-up as on its way.
    bool claimWake();
    void work();
    void control();
    void serve(KMirvaneJob& job);
    void serveImmediate(KMirvaneJob& job);

    // Under m_mutex: hands job to the control thread.
    void answerAtOnce(std::shared_ptr<KMirvaneJob> job, KMirvaneJob::Immediate kind);

    const KMirvaneConfig m_config;
    KMirvaneStore m_store;
    KMirvaneActions m_actions;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_controlWake;
    std::deque<std::shared_ptr<KMirvaneJob>> m_queue;
    std::deque<std::shared_ptr<KMirvaneJob>> m_immediate; // for the control thread
    // Queued and running; a vector keeps its storage, so a request costs no node here.
    std::vector<std::shared_ptr<KMirvaneJob>> m_live;
    std::vector<std::thread> m_workers;
    std::thread m_control;
    int m_idle = 0; // workers started and not serving a request
    // Workers asleep on m_wake, and wake-ups sent on m_wake that no worker has taken up yet. A
    // sender wakes a worker only when none is on its way; a woken worker that leaves requests
    // behind in m_queue wakes the next one.
    int m_sleeping = 0;
    int m_waking = 0;
    // m_queue's size, readable without the lock: an idle worker watches it for a while before
    // it sleeps on m_wake.
    std::atomic<int> m_queued{0};
    std::atomic<bool> m_looking{false}; // an idle worker is watching m_queued
    bool m_stopping = false;
};

#endif // KMIRVANECLIENT_P_H
