// The IPC server and its private part in one file (about 500 lines): the registry, the push and
// the hand-over queue share the private state and the connection objects, and each part is
// short; splitting them would only spread one object's invariants over several files.

#include "kpeloraipcserver.h"
#include "kpeloraipcserver_p.h"
#include "kpeloraipclimits.h"
#include "kpelorabufferprocessor.h"

#include "kpeloraserverhandler.h"
#include "kpeloraipcutils.h"
#include "kpeloraservicescobclientwrap.h"
#include "kpeloraserviceshandler.h"

#include "kipcserverconnection.h"
#include "kipcservertoclientchannel.h"
#include "jsonhelper.h"
#include "kpelora_services_constants.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>
#include <QString>
#include <QThread>

#include <thrift/TProcessor.h>

#include <algorithm>
#include <iterator>
#include <cstdint>

#include <string>
#include <utility>

namespace {

// Items of the hand-over queue run in one event-loop turn; the rest wait for the next turn, so
// that a long stream does not keep the clients' answers to its pushes unread.
constexpr std::size_t maxHandOffPerTurn = 1024;

// The completion of every push: the client's answer is not decoded; it only leaves a trace. It
// is made here rather than inside responseChatMsg because the push itself now runs on the server
// thread (runHandOffItem), but the log line keeps the name the wire's log vocabulary gives it:
// the call operator of the completion of KPeloraIpcServer::responseChatMsg.
void pushAnswered(kpeloraipc::KPeloraServicesCobClient*)
{
    kpeloraipc::writeIpcLog(
        QStringLiteral(
            "KPeloraIpcServer::responseChatMsg::<lambda(KPeloraServicesCobClient*)>::operator()"),
        QString());
}

// The service processor catches a message body that cannot be decoded (truncated, a count
// larger than its frame, a required field missing) and only reports a broken exchange, with
// Thrift's reason lost. From inside that catch it calls this handler's handlerError, which
// lets the exception go on: it leaves process(), and the connection closes with one line that
// names the reason and the connection.
class KPeloraDecodeFailures : public apache::thrift::TProcessorEventHandler
{
public:
    void handlerError(void*, const char*) override
    {
        if (std::current_exception())
            throw;
    }
};

template <typename Map>
typename Map::mapped_type take(Map& map, quint32 socketDescriptor)
{
    typename Map::mapped_type value;
    const auto it = map.find(socketDescriptor);
    if (it != map.end()) {
        value = std::move(it->second);
        map.erase(it);
    }
    return value;
}

// The descriptor and the identity of the connection a request's context names: its
// "socketDescriptor" read as an unsigned decimal number (0 when missing or not a number), the
// low 32 bits taken.
IKPeloraPiecePush::Route readContext(const QMap<QString, QString>& contextMap)
{
    static const QString socketDescriptorKey = QStringLiteral("socketDescriptor");
    static const QString connectionIdKey = QStringLiteral("connectionId");
    IKPeloraPiecePush::Route route;
    route.socketDescriptor =
        static_cast<quint32>(contextMap.value(socketDescriptorKey).toULongLong(nullptr, 10));
    route.connectionId = contextMap.value(connectionIdKey).toULongLong(nullptr, 10);
    return route;
}

// The push's log line, naming the descriptor.
void logPush(quint32 socketDescriptor)
{
    if (kpeloraipc::ipcLogEnabled())
        kpeloraipc::writeIpcLog(QStringLiteral("KPeloraIpcServer::responseChatMsg"),
                                QStringLiteral("socketDescriptor: %1").arg(socketDescriptor));
}

// Writes a piece item's texts into map, the wire map of a piece, its keys in the map's order:
// made once, then only its values change (each text trades places with the item's, so no
// storage is made or freed).
void writePieceMap(KPeloraIpcHandOffItem& item, kpeloraipc::WireMap& map)
{
    static const std::string dataKey = "data";
    static const std::string finishedKey = "msg_finished";
    static const std::string taskIdKey = "taskId";
    auto entry = map.begin();
    if (map.size() != 3 || entry->first != dataKey || std::next(entry)->first != finishedKey
        || std::next(entry, 2)->first != taskIdKey) {
        map.clear();
        map[dataKey];
        map[finishedKey];
        map[taskIdKey];
        entry = map.begin();
    }
    entry->second.swap(item.texts.piece);
    (++entry)->second = item.finished ? "true" : "false";
    (++entry)->second.swap(item.texts.taskId);
}

} // namespace

KPeloraIpcServerPrivate::KPeloraIpcServerPrivate(KPeloraIpcServer* owner)
    : m_server(owner)
    , m_localServer(new KPeloraLocalServer(
          QString::fromStdString(kpeloraipc::g_kpelora_services_constants.SERVER_NAME), owner))
    , m_limits(readIpcLimits())
    , m_decodeFailures(std::make_shared<KPeloraDecodeFailures>())
{
}

KPeloraIpcServerPrivate::~KPeloraIpcServerPrivate()
{
    const bool log = kpeloraipc::ipcLogEnabled();
    if (m_localServer)
        m_localServer->stop();
    if (log)
        kpeloraipc::writeIpcLog(
            QStringLiteral("KPeloraIpcServerPrivate::~KPeloraIpcServerPrivate"),
            QStringLiteral("local server stopped, connections: %1").arg(m_connections.size()));

    // A connection destroyed below must not reach the registry while it is being cleared.
    if (KPeloraIpcServer* owner = m_server.data()) {
        for (const auto& entry : m_connections)
            QObject::disconnect(entry.second.get(), nullptr, owner, nullptr);
    }
    auto clients = std::move(m_clients);
    clients.clear();
    auto connections = std::move(m_connections);
    connections.clear();
    auto protocolFactories = std::move(m_protocolFactories);
    protocolFactories.clear();
    auto processors = std::move(m_processors);
    processors.clear();
    auto finished = std::move(m_finished);
    finished.clear();
    if (log)
        kpeloraipc::writeIpcLog(QStringLiteral("KPeloraIpcServerPrivate::~KPeloraIpcServerPrivate"),
                                QStringLiteral("registry cleared"));

    m_localServer.reset();
    if (log)
        kpeloraipc::writeIpcLog(QStringLiteral("KPeloraIpcServerPrivate::~KPeloraIpcServerPrivate"),
                                QStringLiteral("local server deleted"));
    m_server.clear();
}

std::shared_ptr<KIPCServerConnection> KPeloraIpcServerPrivate::incomingConnection(
    quint32 socketDescriptor)
{
    if (kpeloraipc::ipcLogEnabled())
        kpeloraipc::writeIpcLog(QStringLiteral("KPeloraIpcServerPrivate::incomingConnection"),
                                QStringLiteral("socketDescriptor: %1").arg(socketDescriptor));

    KPeloraIpcServer* owner = m_server.data();
    auto processor = m_processors.find(socketDescriptor);
    if (processor == m_processors.end() && owner) {
        auto handler = std::make_shared<KPeloraServicesHandler>(owner, socketDescriptor);
        auto serviceProcessor =
            std::make_shared<kpeloraipc::KPeloraServicesAsyncProcessor>(handler);
        serviceProcessor->setEventHandler(m_decodeFailures);
        // A string or map inside a message can never be longer than the frame that carries
        // it: limiting both to the frame limit keeps a few forged bytes from making the
        // protocol reserve gigabytes, and changes nothing for any message that can arrive.
        const std::int32_t limit =
            std::int32_t(std::min<std::uint32_t>(m_limits.maxFrameBytes, INT32_MAX));
        auto protocolFactory = std::make_shared<ProtocolFactory>(limit, limit);
        m_protocolFactories[socketDescriptor] = protocolFactory;
        processor = m_processors
                        .emplace(socketDescriptor,
                                 std::make_shared<KPeloraBufferProcessor>(
                                     std::move(serviceProcessor), std::move(protocolFactory)))
                        .first;
    }
    if (processor == m_processors.end())
        return {};

    auto connection = std::make_shared<KIPCServerConnection>(processor->second, socketDescriptor);
    connection->setLimits(m_limits);
    if (owner)
        QObject::connect(connection.get(), &KIPCServerConnection::connectionFinished, owner,
                         &KPeloraIpcServer::onConnectionFinished, Qt::UniqueConnection);

    std::shared_ptr<KIPCServerConnection>& registered = m_connections[socketDescriptor];
    if (registered) {
        // The earlier connection's push client was built on that connection; it must never
        // carry a push for the new one.
        m_clients.erase(socketDescriptor);
    }
    registered = std::move(connection);
    return registered;
}

void KPeloraIpcServerPrivate::connectionFinished(KIPCServerConnection* connection)
{
    const quint32 socketDescriptor = connection->getSocketDescriptor();
    if (kpeloraipc::ipcLogEnabled())
        kpeloraipc::writeIpcLog(QStringLiteral("KPeloraIpcServerPrivate::connectionFinished"),
                                QStringLiteral("socketDescriptor: %1").arg(socketDescriptor));

    // Nobody is left to read what the connection's requests would still send.
    stopRequests(socketDescriptor, connection->connectionId());

    const auto registered = m_connections.find(socketDescriptor);
    if (registered == m_connections.end() || registered->second.get() != connection)
        return;

    // The objects leave the registry now, in the registry's order, but are released only from
    // the event loop (releaseFinished): this runs inside the connection's own connectionFinished
    // emission, possibly under a call of its processor or its push client.
    FinishedConnection finished;
    finished.connection = take(m_connections, socketDescriptor);
    finished.processor = take(m_processors, socketDescriptor);
    finished.protocolFactory = take(m_protocolFactories, socketDescriptor);
    finished.client = take(m_clients, socketDescriptor);
    const bool post = m_finished.empty();
    m_finished.push_back(std::move(finished));
    if (KPeloraIpcServer* owner = m_server.data()) {
        if (post)
            QMetaObject::invokeMethod(
                owner, [this] { releaseFinished(); }, Qt::QueuedConnection);
    }
}

void KPeloraIpcServerPrivate::releaseFinished()
{
    // Swapped out first: releasing a connection may finish another one, which queues anew.
    std::vector<FinishedConnection> finished;
    finished.swap(m_finished);
    finished.clear();
}

void KPeloraIpcServerPrivate::stopRequests(quint32 socketDescriptor, quint64 connectionId)
{
    const auto entry = m_inFlight.find(connectionId);
    if (entry == m_inFlight.end())
        return;
    const std::map<QString, int> running = std::move(entry->second);
    m_inFlight.erase(entry);

    KPeloraIpcServer* const owner = m_server.data();
    kpelora::IMirvaneNotify* const handler = owner ? owner->requestHandler() : nullptr;
    if (!handler)
        return;

    // The stop names the connection like the requests it stops (the handler puts the
    // connection's identity into the request object), so another connection's request under
    // the same task id is left alone. One stop ends every request of the connection with that
    // task id.
    kpelora::KPeloraPushArg stop;
    stop.action = QStringLiteral("stop_completion_msg");
    stop.argMap.insert(QStringLiteral("component"), QStringLiteral("chat_completion"));
    stop.contextMap.insert(QStringLiteral("socketDescriptor"),
                           QString::number(socketDescriptor, 10));
    stop.contextMap.insert(QStringLiteral("connectionId"), QString::number(connectionId, 10));
    const bool log = kpeloraipc::ipcLogEnabled();
    for (const auto& request : running) {
        if (log)
            kpeloraipc::writeIpcLog(
                QStringLiteral("KPeloraIpcServerPrivate::stopRequests"),
                QStringLiteral("socketDescriptor: %1, connection: %2, taskId: %3, requests: %4")
                    .arg(QString::number(socketDescriptor), QString::number(connectionId),
                         request.first, QString::number(request.second)));
        const QJsonObject data{{QStringLiteral("request_id"), request.first}};
        stop.argMap.insert(QStringLiteral("data"),
                           QString::fromUtf8(QJsonDocument(data).toJson(QJsonDocument::Compact)));
        handler->sendChatMsg(stop, [](const kpelora::KPeloraIpcResult&) {});
    }
}

std::shared_ptr<kpeloraipc::KPeloraServicesCobClientWrap> KPeloraIpcServerPrivate::pushClient(
    quint32 socketDescriptor)
{
    const auto connection = m_connections.find(socketDescriptor);
    if (connection == m_connections.end())
        return {};
    const auto protocolFactory = m_protocolFactories.find(socketDescriptor);
    if (protocolFactory == m_protocolFactories.end())
        return {};

    std::shared_ptr<kpeloraipc::KPeloraServicesCobClientWrap>& client = m_clients[socketDescriptor];
    if (!client) {
        auto channel = std::make_shared<KIPCServerToClientChannel>(connection->second.get());
        client = std::make_shared<kpeloraipc::KPeloraServicesCobClientWrap>(
            std::move(channel), protocolFactory->second.get());
    }
    return client;
}

void KPeloraIpcServerPrivate::push(quint32 socketDescriptor, quint64 connectionId,
                                   const kpeloraipc::PeloraIpcArg& arg,
                                   const PushAnswered& answered)
{
    // The kernel reuses descriptor numbers: a piece of a request whose connection has gone
    // must not reach a later connection that was given the same number.
    const auto connection = m_connections.find(socketDescriptor);
    if (connection == m_connections.end() || connection->second->connectionId() != connectionId)
        return;

    static const std::string finishedKey = "msg_finished";
    static const std::string taskIdKey = "taskId";
    const auto finished = arg.argMap.find(finishedKey);
    if (finished != arg.argMap.end() && finished->second == "true") {
        const auto taskId = arg.argMap.find(taskIdKey);
        if (taskId != arg.argMap.end())
            requestEnded(connectionId, QString::fromStdString(taskId->second));
    }

    // Held across the call: a finish handled meanwhile must not destroy the client under it.
    const std::shared_ptr<kpeloraipc::KPeloraServicesCobClientWrap> client =
        pushClient(socketDescriptor);
    if (!client)
        return;
    client->newChatMsg(answered, arg);
}

void KPeloraIpcServerPrivate::holdOutput(quint32 socketDescriptor)
{
    const auto connection = m_connections.find(socketDescriptor);
    if (connection == m_connections.end())
        return;
    for (const auto& held : m_heldOutput) {
        if (held == connection->second)
            return;
    }
    connection->second->holdOutput();
    m_heldOutput.push_back(connection->second);
}

void KPeloraIpcServerPrivate::releaseHeldOutput()
{
    // Released in the order first written to; the references keep each connection alive until
    // its output is out, even when a finish was handled meanwhile.
    std::vector<std::shared_ptr<KIPCServerConnection>> held;
    held.swap(m_heldOutput);
    for (const auto& connection : held)
        connection->releaseOutput();
}

KPeloraIpcServer::KPeloraIpcServer(QObject* parent)
    : IKPeloraIpcServer(parent)
    , m_deliveries(std::make_shared<KPeloraDeliveryGate>())
    , d_ptr(new KPeloraIpcServerPrivate(this))
    , m_handler(new KPeloraServerHandler(this))
    , m_handOff(new KPeloraIpcHandOff([this] { drainHandOff(); }))
{
    kpeloraipc::installThriftOutput();
}

KPeloraIpcServer::~KPeloraIpcServer()
{
    // The handler goes first: it hands its chat client back to the plug-in, which joins the
    // plug-in's threads, so no result reaches responseChatMsg or a reply path afterwards.
    m_handler.reset();
    if (kpeloraipc::ipcLogEnabled())
        kpeloraipc::writeIpcLog(QStringLiteral("KPeloraIpcServer::~KPeloraIpcServer"),
                                QStringLiteral("request handler deleted"));
    // The handler's gate already keeps its stream callbacks out; this one keeps out a reply
    // completion that some other caller of the handler's interface might still run.
    m_deliveries->close();
    d_ptr.reset();
    kpeloraipc::uninstallThriftOutput();
}

kpelora::IMirvaneNotify* KPeloraIpcServer::requestHandler() const
{
    return m_handler.get();
}

const std::shared_ptr<KPeloraDeliveryGate>& KPeloraIpcServer::deliveries() const
{
    return m_deliveries;
}

bool KPeloraIpcServer::responseChatMsg(const kpelora::KPeloraPushResult& result,
                                       const kpelora::ResultCallback& callback)
{
    Q_UNUSED(callback)
    // The map is shared, not copied; the server thread converts it into its reused argument.
    KPeloraIpcHandOff::Item item;
    item.kind = KPeloraIpcHandOff::Item::Kind::Push;
    const Route route = readContext(result.contextMap);
    item.socketDescriptor = route.socketDescriptor;
    item.connectionId = route.connectionId;
    logPush(item.socketDescriptor);
    item.resultMap = result.resultMap;
    handOff(std::move(item));
    return true;
}

IKPeloraPiecePush::Route KPeloraIpcServer::routeOf(const QMap<QString, QString>& contextMap) const
{
    return readContext(contextMap);
}

void KPeloraIpcServer::pushPiece(const Route& route, const QJsonObject& piece,
                                 const QVariant& taskId, bool finished)
{
    logPush(route.socketDescriptor);

    // Written outside the queue's mutex into strings taken from the queue's spares, which then
    // trade places with a slot's; the slot's earlier strings become spares. Every string keeps
    // its storage, whichever thread has it.
    KPeloraIpcHandOff& queue = *m_handOff;
    KPeloraIpcHandOff::Texts texts;
    {
        const std::lock_guard<KPeloraIpcHandOffMutex> lock(queue.m_mutex);
        queue.takeSpareLocked(texts);
    }
    JsonHelper::convertQJsonToUtf8(piece, texts.piece);
    kpeloraipc::assignVariantText(taskId, texts.taskId);

    const auto fill = [&](KPeloraIpcHandOff::Item& item) {
        item.kind = KPeloraIpcHandOff::Item::Kind::Piece;
        item.socketDescriptor = route.socketDescriptor;
        item.connectionId = route.connectionId;
        item.finished = finished;
        item.texts.piece.swap(texts.piece);
        item.texts.taskId.swap(texts.taskId);
    };
    if (runsAtOnce()) {
        KPeloraIpcHandOff::Item item;
        fill(item);
        runHandOffItem(item);
        fill(item); // the strings the push left in the item go back to texts, as spares
        const std::lock_guard<KPeloraIpcHandOffMutex> lock(queue.m_mutex);
        queue.giveSpareLocked(texts);
        return;
    }
    const std::lock_guard<KPeloraIpcHandOffMutex> lock(queue.m_mutex);
    fill(queue.appendLocked());
    queue.giveSpareLocked(texts);
    queue.wakeLocked();
}

void KPeloraIpcServer::runOnServerThread(quint32 socketDescriptor, std::function<void()> task)
{
    KPeloraIpcHandOff::Item item;
    item.socketDescriptor = socketDescriptor;
    item.task = std::move(task);
    handOff(std::move(item));
}

void KPeloraIpcServer::runHandOffItem(KPeloraIpcHandOffItem& item)
{
    using Kind = KPeloraIpcHandOffItem::Kind;
    if (item.kind == Kind::Task) {
        const std::function<void()> task = std::move(item.task);
        item.task = nullptr;
        if (task)
            task();
        return;
    }
    if (!d_ptr)
        return;
    static const KPeloraIpcServerPrivate::PushAnswered answered = &pushAnswered;
    KReusable<kpeloraipc::PeloraIpcArg>::Lease arg(m_handOff->m_pushArg);
    if (item.kind == Kind::Piece) {
        writePieceMap(item, arg->argMap);
    } else {
        kpeloraipc::assignVariantMapToStdMap(item.resultMap, arg->argMap);
        item.resultMap = QVariantMap();
    }
    d_ptr->push(item.socketDescriptor, item.connectionId, *arg, answered);
}

void KPeloraIpcServer::handOff(KPeloraIpcHandOffItem&& item)
{
    KPeloraIpcHandOff& queue = *m_handOff;
    // On the server thread with nothing waiting, the item runs at once (as a direct call would).
    if (runsAtOnce()) {
        runHandOffItem(item);
        return;
    }
    std::lock_guard<KPeloraIpcHandOffMutex> lock(queue.m_mutex);
    KPeloraIpcHandOff::Item& slot = queue.appendLocked();
    slot.kind = item.kind;
    slot.socketDescriptor = item.socketDescriptor;
    slot.connectionId = item.connectionId;
    slot.resultMap = std::move(item.resultMap);
    slot.task = std::move(item.task);
    queue.wakeLocked();
}

bool KPeloraIpcServer::runsAtOnce() const
{
    KPeloraIpcHandOff& queue = *m_handOff;
    if (QThread::currentThread() != thread() || queue.m_draining
        || queue.m_next != queue.m_batchCount)
        return false;
    // A delivering thread may be appending right now; what it appends after this look is
    // ordered after whatever the caller writes now.
    const std::lock_guard<KPeloraIpcHandOffMutex> lock(queue.m_mutex);
    return queue.m_itemCount == 0;
}

void KPeloraIpcServer::drainHandOff()
{
    KPeloraIpcHandOff& queue = *m_handOff;
    if (queue.m_next == queue.m_batchCount) {
        // A batch far longer than a turn's share leaves no more spare slots than a turn uses.
        if (queue.m_batch.size() > maxHandOffPerTurn)
            queue.m_batch.resize(maxHandOffPerTurn);
        queue.m_next = 0;
        std::lock_guard<KPeloraIpcHandOffMutex> lock(queue.m_mutex);
        queue.m_batch.swap(queue.m_items);
        queue.m_batchCount = queue.m_itemCount;
        queue.m_itemCount = 0;
    }

    const std::size_t end = std::min(queue.m_batchCount, queue.m_next + maxHandOffPerTurn);
    queue.m_draining = true;
    while (queue.m_next < end) {
        KPeloraIpcHandOff::Item& item = queue.m_batch[queue.m_next++];
        if (d_ptr)
            d_ptr->holdOutput(item.socketDescriptor);
        runHandOffItem(item);
    }
    if (d_ptr)
        d_ptr->releaseHeldOutput();
    queue.m_draining = false;

    std::lock_guard<KPeloraIpcHandOffMutex> lock(queue.m_mutex);
    const bool more = queue.m_next < queue.m_batchCount || queue.m_itemCount != 0;
    queue.m_drainPosted = more;
    if (more)
        queue.m_wakeup.post();
}

quint64 KPeloraIpcServer::connectionId(quint32 socketDescriptor) const
{
    Q_D(const KPeloraIpcServer);
    const auto connection = d->m_connections.find(socketDescriptor);
    return connection == d->m_connections.end() ? 0 : connection->second->connectionId();
}

void KPeloraIpcServer::requestDispatched(quint64 connectionId, const QString& taskId)
{
    Q_D(KPeloraIpcServer);
    if (!taskId.isEmpty())
        ++d->m_inFlight[connectionId][taskId];
}

void KPeloraIpcServer::requestEnded(quint64 connectionId, const QString& taskId)
{
    Q_D(KPeloraIpcServer);
    d->requestEnded(connectionId, taskId);
}

void KPeloraIpcServerPrivate::requestEnded(quint64 connectionId, const QString& taskId)
{
    const auto connection = m_inFlight.find(connectionId);
    if (connection == m_inFlight.end())
        return;
    const auto request = connection->second.find(taskId);
    if (request == connection->second.end())
        return;
    // The connection's entry stays, empty, until the connection finishes (stopRequests): a
    // connection that sends one request after another would otherwise make and free it per call.
    if (--request->second == 0)
        connection->second.erase(request);
}

int KPeloraIpcServer::registrySize() const
{
    Q_D(const KPeloraIpcServer);
    return static_cast<int>(d->m_processors.size() + d->m_protocolFactories.size()
                            + d->m_connections.size() + d->m_clients.size());
}

void KPeloraIpcServer::serve()
{
    Q_D(KPeloraIpcServer);
    if (d->m_localServer)
        d->m_localServer->serve(QString());
}

void KPeloraIpcServer::stop()
{
    Q_D(KPeloraIpcServer);
    if (d->m_localServer)
        d->m_localServer->stop();
}

void KPeloraIpcServer::onConnectionFinished()
{
    auto* connection = qobject_cast<KIPCServerConnection*>(sender());
    if (!connection || !d_ptr)
        return;
    d_ptr->connectionFinished(connection);
}
