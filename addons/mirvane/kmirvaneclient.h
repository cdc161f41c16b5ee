#ifndef KMIRVANECLIENT_H
#define KMIRVANECLIENT_H

#include "imirvaneclient.h"

#include <memory>

class KMirvaneClientPrivate;

// The chat client that "CreateChatClient" hands out.
//
// invoke() only queues the request and returns; a pool of worker threads owned by the client
// serves the queue, one request per worker from start to end, so one request's pieces reach its
// stream callback one at a time and in order, always on a thread of the client. A small control
// thread sends what must not wait for a worker: the answer of stop_completion_msg, the
// "cancelled" piece of a request stopped while still queued (a running one is cancelled and
// ends on its worker, its transfer aborted), and the "busy" refusal of a request that finds
// max_queued requests waiting already. invoke() may be called from any number of threads at
// once. The destructor (reached only through "DestroyChatClient") cancels every queued and
// running request, lets each end with its "cancelled" piece, and joins the workers and the
// control thread before it returns: no stream callback runs after that.
class KMirvaneClient final : public IMirvaneClient
{
public:
    KMirvaneClient();
    ~KMirvaneClient() override;

    bool invoke(const char* component, const char* action, const QJsonValue& request,
                const QJsonValue& data, StreamCallback stream) override;

private:
    std::unique_ptr<KMirvaneClientPrivate> const d;
};

#endif // KMIRVANECLIENT_H
