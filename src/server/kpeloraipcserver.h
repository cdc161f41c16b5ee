#ifndef KPELORAIPCSERVER_H
#define KPELORAIPCSERVER_H

#include "ikpeloraipcserver.h"
#include "ikpelorapiecepush.h"
#include "ikpeloraserver.h"
#include "kpeloradeliverygate.h"

#include <QObject>

#include <functional>
#include <memory>

namespace kpelora {
class IMirvaneNotify;
}

class KPeloraIpcServerPrivate;
class KPeloraIpcHandOff;
struct KPeloraIpcHandOffItem;

// The module's IPC front: a named local server ("_KPELORA_SERVER_IPC_"), the registry of live
// connections keyed by socket descriptor, and the request handler that serves their calls.
//
// Lives on the thread that created it (the server thread: the first caller of
// InitPeloraServer). The local server, the registry, every connection, channel and push client
// are touched only there. responseChatMsg and pushPiece are called on the plug-in's threads;
// they move each push onto the server thread through this object's hand-over queue
// (runOnServerThread), the same queue the replies of the service handlers go through, so the
// results of one request leave in delivery order. The queue is the one piece of state shared
// between threads.
//
// Owned by one std::unique_ptr (the server holder's, or a test's) and never a QObject child.
// Owns the request handler and the private part (which owns the local server and the
// registry), each through a std::unique_ptr, and the hand-over queue. Destruction deletes the
// handler first (which hands its chat client back and closes the handler's delivery gate), then
// closes this server's own delivery gate (deliveries()), then stops the local server, drops the
// registry and deletes the local server. Once both gates are closed no plug-in thread reaches
// this object, even when the plug-in did not join its threads.
class KPeloraIpcServer : public IKPeloraIpcServer, public IKPeloraServer, public IKPeloraPiecePush
{
    Q_OBJECT

public:
    explicit KPeloraIpcServer(QObject* parent = nullptr);
    ~KPeloraIpcServer() override;

    // The request handler that serves this server's connections; never owned by the caller.
    kpelora::IMirvaneNotify* requestHandler() const override;

    // The gate that a first-result completion (KPeloraServicesHandler) passes, on the
    // delivering thread, before it touches this server. Closed by the destructor.
    const std::shared_ptr<KPeloraDeliveryGate>& deliveries() const override;

    // Pushes result to the connection named by its contextMap ("socketDescriptor" and
    // "connectionId") as a newChatMsg call. Any thread. Always true; callback is never called.
    bool responseChatMsg(const kpelora::KPeloraPushResult& result,
                         const kpelora::ResultCallback& callback) override;

    // The short road of later pieces (see IKPeloraPiecePush): the connection a context names,
    // read as responseChatMsg reads it; and the same push for a piece: the one log line of
    // responseChatMsg, then the piece's JSON text written straight as UTF-8 on the calling
    // thread and handed over with its flag and task id. Any thread.
    Route routeOf(const QMap<QString, QString>& contextMap) const override;
    void pushPiece(const Route& route, const QJsonObject& piece, const QVariant& taskId,
                   bool finished) override;

    // Runs task on the server thread after every task and push handed over before it: at once
    // when called there with nothing waiting, otherwise from the event loop, where one queued
    // event runs a whole batch and the connections written to meanwhile send their output in
    // one write each. socketDescriptor names the connection that task writes to (its output is
    // held while the batch runs). Any thread.
    void runOnServerThread(quint32 socketDescriptor, std::function<void()> task) override;

    // True on the server thread when nothing handed over waits and no batch is running: a task
    // handed over now would run at once. Any thread.
    bool runsAtOnce() const override;

    // The identity of the connection registered under socketDescriptor now, 0 when none.
    // Server thread only.
    quint64 connectionId(quint32 socketDescriptor) const override;

    // The requests each connection has running in the plug-in, by the task id its client gave:
    // recorded when a call is dispatched, forgotten when the request's final piece or refusal
    // passes to the connection. When the connection finishes, each one still recorded is
    // stopped. Requests without a task id cannot be named and are not recorded. Server thread
    // only.
    void requestDispatched(quint64 connectionId, const QString& taskId) override;
    void requestEnded(quint64 connectionId, const QString& taskId) override;

    // Entries held by the four registry maps together; 0 when no connection is registered.
    // Server thread only (a diagnostic).
    int registrySize() const;

public Q_SLOTS:
    void serve();
    void stop();
    void onConnectionFinished();

private:
    Q_DECLARE_PRIVATE(KPeloraIpcServer)
    friend class KPeloraLocalServer;

    void handOff(KPeloraIpcHandOffItem&& item);
    void runHandOffItem(KPeloraIpcHandOffItem& item);
    void drainHandOff();

    const std::shared_ptr<KPeloraDeliveryGate> m_deliveries;
    std::unique_ptr<KPeloraIpcServerPrivate> d_ptr;
    std::unique_ptr<kpelora::IMirvaneNotify> m_handler;
    const std::unique_ptr<KPeloraIpcHandOff> m_handOff;
};

#endif // KPELORAIPCSERVER_H
