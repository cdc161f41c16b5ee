#ifndef KPELORAIPCSERVER_P_H
#define KPELORAIPCSERVER_P_H

#include "kpeloraipcserver.h"
#include "kpelorabufferprocessor.h"
#include "kpeloralocalserver.h"

#include "khandoffwakeup.h"
#include "kreusable.h"

#include "KPeloraServices.h"
#include "kpeloraipcutils.h"
#include "kipcconnectionlimits.h"

#include <QPointer>

#include <thrift/async/TAsyncProtocolProcessor.h>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TTransport.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#ifndef Q_OS_WIN
#include <pthread.h>
#endif
#include <string>
#include <vector>

class KIPCServerConnection;

namespace kpeloraipc {
class KPeloraServicesCobClientWrap;
}

// The hand-over queue from the threads that deliver results to the server thread. Delivering
// threads append under the mutex; the first item appended to an empty queue posts one event,
// which takes the whole queue at once (swapped out under the mutex, so the lock is held only
// for an append or a swap) and runs it in order, a bounded number of items per event-loop turn
// so that the sockets (and the clients' answers to pushes) are read in between. A small mutex
// rather than a lock-free list: the critical sections are a few instructions, there is one
// producer per plug-in thread, and it keeps the order of delivery trivially.
// The wake-up is a plain event that passes the module's own ordering lock
// (KHandOffWakeup), so the server thread reads nothing that a delivering thread wrote
// without a lock of the module ordering it.
// One item of the hand-over queue: a task, a push of a result map, or a piece (its wire texts
// ready); socketDescriptor names the connection written to. The queue's items are slots that
// are used again and again: a piece's texts are swapped in and out of their strings, so a
// stream's pieces allocate no text of their own once the strings have grown.
struct KPeloraIpcHandOffItem
{
    enum class Kind { Task, Push, Piece };

    // A piece's JSON text and its request's task id, as UTF-8.
    struct Texts
    {
        std::string piece;
        std::string taskId;
    };

    Kind kind = Kind::Task;
    quint32 socketDescriptor = 0;
    quint64 connectionId = 0;
    // A push's result map, converted to the wire's map on the server thread (into the
    // queue's reused argument, so a stream's pieces allocate no map of their own).
    QVariantMap resultMap;
    std::function<void()> task;
    // A piece: its texts and its flag.
    Texts texts;
    bool finished = false;
};

// The hand-over queue's mutex: glibc's adaptive kind, which spins a little on a held lock
// before it sleeps. Every section under it is a few dozen instructions, so a delivering thread
// that meets the server thread in one (or the other way round) gets it a moment later; a plain
// mutex would put it to sleep in the kernel and wake it again, several microseconds per piece.
// Windows has no adaptive kind: a plain std::mutex serves there.
#ifdef Q_OS_WIN
using KPeloraIpcHandOffMutex = std::mutex;
#else
class KPeloraIpcHandOffMutex
{
public:
    KPeloraIpcHandOffMutex()
    {
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
        pthread_mutex_init(&m_mutex, &attributes);
        pthread_mutexattr_destroy(&attributes);
    }
    ~KPeloraIpcHandOffMutex() { pthread_mutex_destroy(&m_mutex); }
    KPeloraIpcHandOffMutex(const KPeloraIpcHandOffMutex&) = delete;
    KPeloraIpcHandOffMutex& operator=(const KPeloraIpcHandOffMutex&) = delete;

    void lock() { pthread_mutex_lock(&m_mutex); }
    void unlock() { pthread_mutex_unlock(&m_mutex); }

private:
    pthread_mutex_t m_mutex;
};
#endif

class KPeloraIpcHandOff
{
public:
    using Item = KPeloraIpcHandOffItem;
    using Texts = KPeloraIpcHandOffItem::Texts;

    // Made on the server thread; drain runs there.
    explicit KPeloraIpcHandOff(std::function<void()> drain)
        : m_wakeup(std::move(drain))
    {
    }

    // The next slot of m_items, with whatever an earlier item left in its strings; m_mutex
    // held.
    Item& appendLocked()
    {
        if (m_itemCount == m_items.size())
            m_items.emplace_back();
        return m_items[m_itemCount++];
    }

    // A pair of spare strings for a piece's texts (empty ones when there is none); m_mutex held.
    void takeSpareLocked(Texts& texts)
    {
        if (m_spares.empty())
            return;
        texts = std::move(m_spares.back());
        m_spares.pop_back();
    }
    // texts become spares, their storage kept; m_mutex held.
    void giveSpareLocked(Texts& texts) { m_spares.push_back(std::move(texts)); }

    // Posts the wake-up unless one is on its way; m_mutex held.
    void wakeLocked()
    {
        if (!m_drainPosted) {
            m_drainPosted = true;
            m_wakeup.post();
        }
    }

    KPeloraIpcHandOffMutex m_mutex;
    // The first m_itemCount slots wait; the rest are spare. Guarded by m_mutex.
    std::vector<Item> m_items;
    std::size_t m_itemCount = 0;
    bool m_drainPosted = false; // guarded by m_mutex
    // Strings that pieces are written into, as many as pieces were written at once (one per
    // delivering thread at most). Guarded by m_mutex.
    std::vector<Texts> m_spares;
    KHandOffWakeup m_wakeup; // posted under m_mutex (as m_drainPosted says)

    // Server thread only: the batch being run (its first m_batchCount slots) and how far it has
    // got.
    std::vector<Item> m_batch;
    std::size_t m_batchCount = 0;
    std::size_t m_next = 0;
    bool m_draining = false;
    // The argument every push is written from, its map's entries reused from piece to piece (a
    // push made from inside another push's write gets one of its own).
    KReusable<kpeloraipc::PeloraIpcArg> m_pushArg;
};

// The IPC server's state: the local server and the connection registry. Owned by the IPC server
// (its d_ptr); every member is touched on the server thread only. The private part is the only
// owner of the local server (a std::unique_ptr; the local server has no QObject parent). The
// registry's maps hold the per-connection objects by std::shared_ptr, shared with the platform
// (which holds each live connection) and with pushes under way. Tests reach it through get().
class KPeloraIpcServerPrivate
{
public:
    using ProtocolFactory =
        apache::thrift::protocol::TCompactProtocolFactoryT<apache::thrift::transport::TTransport>;
    using PushAnswered = std::function<void(kpeloraipc::KPeloraServicesCobClient*)>;

    explicit KPeloraIpcServerPrivate(KPeloraIpcServer* owner);
    ~KPeloraIpcServerPrivate();

    static KPeloraIpcServerPrivate* get(KPeloraIpcServer* server) { return server->d_func(); }

    // Builds (or, while the descriptor's processor is still registered, reuses) the protocol
    // stack of a new connection and registers the connection under its descriptor. A
    // connection that replaces an earlier one under the same descriptor takes the earlier
    // one's push client with it.
    std::shared_ptr<KIPCServerConnection> incomingConnection(quint32 socketDescriptor);

    // Drops every registry entry of connection's descriptor, but only when connection is the
    // one registered under it now: a late finish of a replaced connection erases nothing.
    // Either way the requests that connection still has running are stopped.
    void connectionFinished(KIPCServerConnection* connection);

    // Asks the plug-in, through the request handler, to stop every request recorded for the
    // connection, and forgets them. Whatever they still deliver is dropped: the stops' own
    // answers by their callback, later pieces because the connection is no longer registered.
    void stopRequests(quint32 socketDescriptor, quint64 connectionId);

    // Forgets one request of the connection under taskId (its final piece or refusal has
    // passed to the connection).
    void requestEnded(quint64 connectionId, const QString& taskId);

    // The descriptor's push client, made on first use; empty when the descriptor has no
    // connection or no protocol factory registered.
    std::shared_ptr<kpeloraipc::KPeloraServicesCobClientWrap> pushClient(quint32 socketDescriptor);

    // Sends arg as a newChatMsg call to the connection registered under socketDescriptor,
    // provided its identity is connectionId; otherwise the push is dropped.
    void push(quint32 socketDescriptor, quint64 connectionId, const kpeloraipc::PeloraIpcArg& arg,
              const PushAnswered& answered);

    // Holds the output of the connection registered under socketDescriptor until
    // releaseHeldOutput (once per connection however often it is called).
    void holdOutput(quint32 socketDescriptor);
    void releaseHeldOutput();

    // Lets go of the objects of the connections that finished since the last call. Run from
    // the event loop, queued by connectionFinished.
    void releaseFinished();

    // The objects of one finished connection, out of the registry and waiting for
    // releaseFinished.
    struct FinishedConnection
    {
        std::shared_ptr<kpeloraipc::KPeloraServicesCobClientWrap> client;
        std::shared_ptr<KIPCServerConnection> connection;
        std::shared_ptr<ProtocolFactory> protocolFactory;
        std::shared_ptr<KPeloraBufferProcessor> processor;
    };

    QPointer<KPeloraIpcServer> m_server;
    std::unique_ptr<KPeloraLocalServer> m_localServer;
    std::map<quint32, std::shared_ptr<KPeloraBufferProcessor>> m_processors;
    std::map<quint32, std::shared_ptr<ProtocolFactory>> m_protocolFactories;
    std::map<quint32, std::shared_ptr<KIPCServerConnection>> m_connections;
    std::map<quint32, std::shared_ptr<kpeloraipc::KPeloraServicesCobClientWrap>> m_clients;
    std::vector<std::shared_ptr<KIPCServerConnection>> m_heldOutput;
    // Finished connections whose objects are released by the next releaseFinished.
    std::vector<FinishedConnection> m_finished;
    // Per connection identity: the task ids of its requests still running, each with the
    // number of its requests under that id (a client may reuse one). A connection's entry may
    // be empty; it goes when the connection finishes.
    std::map<quint64, std::map<QString, int>> m_inFlight;
    // The bounds every connection is given, read once when the server is built; the
    // partial-frame budget in it is shared by all of them.
    const KIPCConnectionLimits m_limits;
    // Installed on every service processor (see kpeloraipcserver.cpp).
    std::shared_ptr<apache::thrift::TProcessorEventHandler> m_decodeFailures;
};

#endif // KPELORAIPCSERVER_P_H
