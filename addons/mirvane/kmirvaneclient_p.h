#ifndef KMIRVANECLIENT_P_H
#define KMIRVANECLIENT_P_H

#include "imirvaneclient.h"
#include "kmirvaneactions.h"
#include "kmirvaneconfig.h"
#include "kmirvanestore.h"

#include <QJsonObject>
#include <QString>

#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class KMirvaneCancelToken;

// One queued or running request. Everything in it is a copy the client owns.
struct KMirvaneJob
{
    QString component;
    QString action;
    QJsonObject request;
    QJsonObject data;
    IMirvaneClient::StreamCallback stream;
    QString requestId;
    std::shared_ptr<KMirvaneCancelToken> token;
    // For stop_completion_msg: the request it named and whether a running one was stopped.
    QString stopTarget;
    int stopped = 0;
};

// The client's queue, workers and the list of live requests; m_mutex guards all of the
// mutable members below it.
class KMirvaneClientPrivate
{
public:
    KMirvaneClientPrivate();

    void work();
    void serve(KMirvaneJob& job);
    void serveStop(KMirvaneJob& job);

    const KMirvaneConfig m_config;
    KMirvaneStore m_store;
    KMirvaneActions m_actions;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::shared_ptr<KMirvaneJob>> m_queue;
    std::list<std::shared_ptr<KMirvaneJob>> m_live; // queued and running
    std::vector<std::thread> m_workers;
    int m_idle = 0;
    bool m_stopping = false;
};

#endif // KMIRVANECLIENT_P_H
