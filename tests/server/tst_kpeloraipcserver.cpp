/*
 * Runs the server on the test's own thread, connects real clients to its socket, and checks what
 * reaches the clients, what the registry holds and what is logged. init() builds a fresh server
 * for each test and cleanup() deletes it, while one log capture serves the whole run. Server,
 * clients and test share one event loop, so a wait has to turn that loop (the QTRY macros,
 * qWaitFor), and a blocking call would stop the server as well. A request's first result reaches
 * its client as the reply; later ones arrive as pushes, each logged with the line that pushLine()
 * builds.
 */
#include "klogcapture.h"
#include "krawipcclient.h"
#include "kservertesthelpers.h"
#include "ktestmain.h"
#include "kwireframe.h"

#include "kpeloraipcutils.h"
#include "kpeloraservicescobclientwrap.h"
#include "kpeloraserviceshandler.h"
#include "kpeloraipcserver.h"
#include "kpeloraipcserver_p.h"

#include "kipcserverconnection.h"
#include "jsonhelper.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace kservertest;
using Kind = KRawIpcClient::Kind;

namespace {

// The whole line logged for a push's answer: the trailing space is followed by an empty message,
// so count() can match it exactly. The text holds a lambda's signature in GCC's spelling, so
// changing that lambda's parameter type or the method around it changes the line.
const QString kAnswerLine = QStringLiteral(
    "KPeloraIpcServer::responseChatMsg::<lambda(KPeloraServicesCobClient*)>::operator() ");

QString finishedLine(quint32 socketDescriptor)
{
    return QStringLiteral("KPeloraIpcServerPrivate::connectionFinished socketDescriptor: %1")
        .arg(socketDescriptor);
}

// The bool and the number beside the strings let pushRouting() check their text after conversion,
// "false" and "42". The context decides where the result goes and is not part of what the client
// receives.
kpelora::KPeloraPushResult pushResult(const QMap<QString, QString>& context, const QString& taskId)
{
    kpelora::KPeloraPushResult result;
    result.state = kpelora::StatePiece;
    result.resultMap.insert(QStringLiteral("taskId"), taskId);
    result.resultMap.insert(QStringLiteral("msg_finished"), false);
    result.resultMap.insert(QStringLiteral("n"), 42);
    result.resultMap.insert(QStringLiteral("data"), QStringLiteral("{\"seq\":1}"));
    result.contextMap = context;
    return result;
}

// Both values are decimal text. The descriptor alone does not name a connection for good, because
// the system hands the number out again after a close; the id tells the connections that share a
// number apart.
QMap<QString, QString> contextOf(quint32 socketDescriptor, quint64 connectionId)
{
    return {{QStringLiteral("socketDescriptor"), QString::number(socketDescriptor)},
            {QStringLiteral("connectionId"), QString::number(connectionId)}};
}

// A connection the platform never started, with a protocol stack of its own, standing for a
// connection object the registry does not hold.
std::shared_ptr<KIPCServerConnection> detachedConnection(quint32 socketDescriptor)
{
    // Built directly and not through incomingConnection(), so no registry map learns of it. It
    // still reports the descriptor it is given, which may be one that a live client holds.
    auto handler = std::make_shared<KPeloraServicesHandler>(nullptr, socketDescriptor);
    auto processor = std::make_shared<kpeloraipc::KPeloraServicesAsyncProcessor>(handler);
    auto stack = std::make_shared<apache::thrift::async::TAsyncProtocolProcessor>(
        processor, std::make_shared<KPeloraIpcServerPrivate::ProtocolFactory>());
    return std::make_shared<KIPCServerConnection>(stack, socketDescriptor);
}

// Sets an environment variable for the life of the object (the server reads the bounds of its
// connections when it is built: restartServer() after setting one).
class EnvironmentGuard
{
public:
    EnvironmentGuard(const char* name, const QByteArray& value)
        : m_name(name)
    {
        qputenv(m_name, value);
    }
    // Unsets the variable whatever value it had before the guard. A server that is already built
    // is not affected, since it has read its bounds by then.
    ~EnvironmentGuard() { qunsetenv(m_name); }

private:
    // Only the pointer is kept, so the name must outlive the guard. String literals do, and so
    // does the fetched QByteArray in partialFramesAreBounded(), which is declared before its
    // guard.
    const char* m_name;
};

// A client that sends and never reads: a plain socket, so that no library drains it.
class DeafClient
{
public:
    // When socket() fails, m_fd is -1: connectTo() then returns false and the destructor has
    // nothing to close.
    DeafClient()
        : m_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
    }
    ~DeafClient()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    bool connectTo(const QString& path)
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray encoded = QFile::encodeName(path);
        // The path has to be shorter than sun_path so that a zero byte of the cleared structure
        // still ends it. Linux has 108 bytes there, so 107 is the longest encoded path that is
        // accepted.
        if (m_fd < 0 || std::size_t(encoded.size()) >= sizeof address.sun_path)
            return false;
        std::memcpy(address.sun_path, encoded.constData(), std::size_t(encoded.size()));
        return ::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }

    // Blocks while the socket's buffer is full. On the server's own thread it is fit only for
    // bytes that the buffer takes at once, since nobody would drain it; larger amounts need
    // another thread or sendServing(). MSG_NOSIGNAL makes a send to a closed peer return an error
    // instead of raising SIGPIPE, which would end the test process.
    bool send(const QByteArray& bytes)
    {
        return ::send(m_fd, bytes.constData(), std::size_t(bytes.size()), MSG_NOSIGNAL)
            == bytes.size();
    }

    // Sends bytes without blocking, serving the event loop meanwhile (the server of these tests
    // runs on the test's own thread). False when the server closed first.
    bool sendServing(const QByteArray& bytes)
    {
        int offset = 0;
        bool failed = false;
        // The outcome is read from offset and failed below; the wait's own result adds nothing.
        (void)QTest::qWaitFor(
            [&] {
                // The kernel may take a part of the rest, so offset keeps the progress between
                // turns. When the buffer is full, send gives EAGAIN and the lambda returns false;
                // qWaitFor then runs the event loop, the server reads, and the next turn goes on
                // from offset. Another error sets failed, which ends the wait without using up the
                // 20 seconds.
                const ssize_t n =
                    ::send(m_fd, bytes.constData() + offset, std::size_t(bytes.size() - offset),
                           MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0)
                    offset += int(n);
                else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                    failed = true;
                return failed || offset == bytes.size();
            },
            20000);
        return !failed && offset == bytes.size();
    }

    // Ends both directions: a send blocked in another thread returns.
    void shutdown() { ::shutdown(m_fd, SHUT_RDWR); }

    // True once the server has closed its end (reads and drops what arrived meanwhile).
    bool closedByServer()
    {
        // The end of the stream shows only after the data that arrived before it, so the loop
        // reads until the buffer is empty or the end comes. A reset counts as closed too; a Unix
        // socket reports one when its peer closed with input still unread.
        char scratch[4096];
        for (;;) {
            const ssize_t n = ::recv(m_fd, scratch, sizeof scratch, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                return true;
            if (n < 0)
                return false;
        }
    }

private:
    int m_fd;
};

// Bytes that the server has not read yet from its end of a connection (in this process).
int unreadBytes(quint32 serverDescriptor)
{
    // The number is the server's own descriptor, which means something here because both ends are
    // in this process. If the ioctl fails, n stays -1, so a closed descriptor does not pass for
    // one that has been read empty.
    int n = -1;
    ::ioctl(int(serverDescriptor), FIONREAD, &n);
    return n;
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); -1 when absent.
qint64 statusKib(const QByteArray& field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // From a line such as "VmRSS:     5120 kB" the name and colon are cut, the rest is trimmed to
    // "5120 kB", and its first word gives 5120. Comparing with the colon included keeps a field
    // from matching a longer name that begins the same way.
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field + ':'))
            return line.mid(field.size() + 1).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// Starts the peak resident size (VmHWM) afresh; false when the kernel does not let it.
bool resetPeakRss()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}

// A call of send_completion_msg whose frame is about size bytes long (padded in its data).
QByteArray paddedCall(const std::string& taskId, int size)
{
    kpeloraipc::PeloraIpcArg arg;
    arg.action = "send_completion_msg";
    arg.argMap = KRawIpcClient::streamArgs(taskId, 1);
    // 128 bytes are set aside for the headers, the action and the other arguments, so 409600 asks
    // for 409472 bytes of padding. The max() keeps a size below 128 from turning into a huge
    // unsigned length.
    arg.argMap["pad"] = std::string(std::size_t(std::max(0, size - 128)), 'p');
    return KRawIpcClient::frame(
        KRawIpcClient::callMessage("peloraIpcCall", apache::thrift::protocol::T_CALL, 1, arg));
}

// The registered descriptor that was not in before; 0 when there is none yet.
quint32 addedDescriptor(KPeloraIpcServer* server, const QSet<quint32>& before)
{
    // Several new descriptors also give 0, since the caller could not tell which is its own.
    // Connect one client at a time and take before just ahead of it.
    const QSet<quint32> added = descriptors(server) - before;
    return added.size() == 1 ? *added.begin() : 0;
}

} // namespace

// The IPC server over real local sockets, with the scripted test plug-in behind it: the
// registry, the push, and streams end to end.
class tst_KPeloraIpcServer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void listensOnTheFixedName();
    void clientsGetSeparateStacks();
    void disconnectEmptiesTheRegistry();
    void finishNotification_data();
    void finishNotification();
    void reregisteredDescriptorReusesItsProcessor();
    void pushRouting_data();
    void pushRouting();
    void firstPushMakesTheClientLaterPushesReuseIt();
    void piecePushSendsWhatTheResultRecordWould_data();
    void piecePushSendsWhatTheResultRecordWould();
    void pushAnswer_data();
    void pushAnswer();
    void longStreamArrivesCompleteAndInOrder();
    void laterRepliesKeepTheirOwnCalls();
    void serverThreadAnswersKeepTheirOrder_data();
    void serverThreadAnswersKeepTheirOrder();
    void manyClientsEachGetTheirOwnPieces();
    void reusedDescriptorGetsNoneOfTheOldPieces();
    void badFrameClosesOnlyItsConnection_data();
    void badFrameClosesOnlyItsConnection();
    void stalledClientDoesNotHoldUpOthers();
    void slowClientIsCutOff_data();
    void slowClientIsCutOff();
    void connectionStormLeavesTheRegistryEmpty();
    void destructionOrder();
    void unjoinedPluginThreadOutlivesTheServer();
    void floodIsPacedByTheInFlightCap();
    void partialFramesAreBounded_data();
    void partialFramesAreBounded();

private:
    // A new server in place of the one init() built, reading the environment again.
    void restartServer();

    // Lives longer than each test's server, so the lines a server writes while it is being
    // destroyed are captured too.
    std::unique_ptr<KLogCapture> m_log;
    // Owned by this class without a smart pointer: init() builds it, restartServer() replaces it
    // and cleanup() deletes it. A test that deletes it itself must set it to null, or cleanup()
    // would delete it a second time.
    KPeloraIpcServer* m_server = nullptr;
};

// When a check fails here, Qt Test runs none of the test functions, so a run without the plug-in
// or the runtime folder ends with one clear message instead of a failure in each test.
void tst_KPeloraIpcServer::initTestCase()
{
    QVERIFY2(!qEnvironmentVariableIsEmpty("PELORA_ADDONS_BASE"),
             "the test needs the scripted plug-in (PELORA_ADDONS_BASE)");
    QVERIFY2(!qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR"),
             "the test needs a private runtime folder");
    m_log.reset(new KLogCapture);
}

void tst_KPeloraIpcServer::init()
{
    // Cleared before the server is built, so the lines of its start belong to this test and those
    // of the last server's end do not.
    m_log->clear();
    m_server = new KPeloraIpcServer;
    m_server->serve();
    QVERIFY2(registry(m_server)->m_localServer->isServing(), "the local server does not listen");
    // pluginCounter() gives -1 when the library is not loaded or lacks the export, so asking for
    // more than 0 covers those cases as well as a plug-in that has created nothing.
    QVERIFY2(pluginCounter("created") > 0, "the scripted plug-in was not loaded");
}

void tst_KPeloraIpcServer::restartServer()
{
    // The old server has to go first because both listen on the same path. Its connections go with
    // it, so call this before connecting clients and after setting the environment. A failing
    // check in here marks the test as failed but returns from this helper only; the calling test
    // goes on.
    delete m_server;
    m_server = new KPeloraIpcServer;
    m_server->serve();
    QVERIFY2(registry(m_server)->m_localServer->isServing(), "the local server does not listen");
}

void tst_KPeloraIpcServer::cleanup()
{
    // The hook goes before the server, because the server's destructors write lines. A hook left
    // by a test that returned early would then run on that test's local variables, which no longer
    // exist.
    m_log->setHook({});
    delete m_server;
    m_server = nullptr;
}

void tst_KPeloraIpcServer::listensOnTheFixedName()
{
    const QString expected =
        qEnvironmentVariable("XDG_RUNTIME_DIR") + QStringLiteral("/_KPELORA_SERVER_IPC_");
    QCOMPARE(registry(m_server)->m_localServer->fullServerName(), expected);
    QVERIFY2(QFileInfo::exists(expected), qPrintable(expected + " does not exist"));

    // The client works out the path by itself with serverPath(), so a connection shows that both
    // sides arrive at the same place.
    KRawIpcClient client;
    QVERIFY(connectClient(m_server, client) != 0);
}

void tst_KPeloraIpcServer::clientsGetSeparateStacks()
{
    KRawIpcClient first;
    KRawIpcClient second;
    const quint32 firstDescriptor = connectClient(m_server, first);
    const quint32 secondDescriptor = connectClient(m_server, second);
    QVERIFY(firstDescriptor != 0 && secondDescriptor != 0);
    QVERIFY(firstDescriptor != secondDescriptor);

    const KPeloraIpcServerPrivate* d = registry(m_server);
    // The connection object stored under a descriptor must report that same descriptor, and its
    // arrival must have been logged exactly once.
    for (quint32 sd : {firstDescriptor, secondDescriptor}) {
        QCOMPARE(d->m_connections.at(sd)->getSocketDescriptor(), sd);
        QCOMPARE(
            m_log->count(
                QStringLiteral("KPeloraIpcServerPrivate::incomingConnection socketDescriptor: %1")
                    .arg(sd)),
            1);
    }
    // The pointers are compared, not the contents: each connection needs its own processor,
    // factory and connection object, and its own id.
    QVERIFY(d->m_processors.at(firstDescriptor) != d->m_processors.at(secondDescriptor));
    QVERIFY(d->m_protocolFactories.at(firstDescriptor)
            != d->m_protocolFactories.at(secondDescriptor));
    QVERIFY(d->m_connections.at(firstDescriptor) != d->m_connections.at(secondDescriptor));
    QVERIFY(m_server->connectionId(firstDescriptor) != m_server->connectionId(secondDescriptor));

    // Both calls go out before either is awaited, so the two streams can overlap. Three messages
    // in all, together with the sequence 0, 1, 2 for the client's own task, leave no room for a
    // piece of the other client.
    first.call("send_completion_msg", KRawIpcClient::streamArgs("first", 3));
    second.call("send_completion_msg", KRawIpcClient::streamArgs("second", 3));
    QTRY_COMPARE_WITH_TIMEOUT(first.messages().size(), 3, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(second.messages().size(), 3, 20000);
    QCOMPARE(sequence(first, "first"), range(0, 3));
    QCOMPARE(sequence(second, "second"), range(0, 3));
}

void tst_KPeloraIpcServer::disconnectEmptiesTheRegistry()
{
    KRawIpcClient client;
    const quint32 sd = connectClient(m_server, client);
    QVERIFY(sd != 0);
    client.call("send_completion_msg", KRawIpcClient::streamArgs("gone", 2));
    QTRY_COMPARE_WITH_TIMEOUT(client.messages().size(), 2, 20000);
    // Of the two pieces the first is the reply and the second a push, and that push creates the
    // entry in m_clients. With a single piece this map would have nothing to empty later.
    QVERIFY2(registry(m_server)->m_clients.count(sd) == 1, "the push made no push client");
    // Read while the connection is registered: the late push below has to carry the identity the
    // connection really had, so that it is dropped because the connection is gone and not because
    // the id is wrong.
    const quint64 id = m_server->connectionId(sd);

    client.abort();
    QTRY_VERIFY2_WITH_TIMEOUT(unregistered(m_server, sd),
                              "an entry of the finished connection stays", 20000);
    QCOMPARE(m_log->count(finishedLine(sd)), 1);
    QCOMPARE(m_server->registrySize(), 0);

    // Called on the server thread, the push runs at once: nothing may be made or sent for it.
    const int answersBefore = m_log->count(kAnswerLine);
    QVERIFY(m_server->responseChatMsg(pushResult(contextOf(sd, id), QStringLiteral("gone")), {}));
    QCOMPARE(m_server->registrySize(), 0);
    // Two lines: one for the second piece of the stream and one for the late push, which is logged
    // although it is then dropped. The unchanged answer count shows that no client answered it.
    QCOMPARE(m_log->count(pushLine(sd)), 2);
    QCOMPARE(m_log->count(kAnswerLine), answersBefore);
}

void tst_KPeloraIpcServer::finishNotification_data()
{
    QTest::addColumn<QString>("sender");
    QTest::newRow("sender is not a connection, ignored without a line") << "timer";
    QTest::newRow("descriptor not registered, logged, nothing erased") << "unregistered";
    QTest::newRow("replaced connection finishing late, logged, nothing erased") << "replaced";
}

// Each row sends the server a finish that must leave the live client alone. The registry's size
// and the connection's id are taken before and compared after, and a last stream shows that the
// client is still served.
void tst_KPeloraIpcServer::finishNotification()
{
    QFETCH(QString, sender);
    KRawIpcClient client;
    const quint32 sd = connectClient(m_server, client);
    QVERIFY(sd != 0);
    const int sizeBefore = m_server->registrySize();
    const quint64 idBefore = m_server->connectionId(sd);

    if (sender == QLatin1String("timer")) {
        QTimer timer;
        timer.setSingleShot(true);
        // The slot takes no argument and has to find out from its sender who finished. A timer
        // gives it a sender of another type, which must pass without even a log line.
        connect(&timer, &QTimer::timeout, m_server, &KPeloraIpcServer::onConnectionFinished);
        QSignalSpy fired(&timer, &QTimer::timeout);
        timer.start(0);
        QTRY_COMPARE(fired.count(), 1);
        QCOMPARE(m_log->countPrefix(QStringLiteral("KPeloraIpcServerPrivate::connectionFinished")),
                 0);
    } else {
        // 4000000 is a number no client here holds. In the other row the stranger uses the live
        // client's descriptor but is a different object, so a server that matched by number alone
        // would erase the live client's entries.
        const quint32 descriptor = sender == QLatin1String("unregistered") ? 4000000u : sd;
        const std::shared_ptr<KIPCServerConnection> stranger = detachedConnection(descriptor);
        connect(stranger.get(), &KIPCServerConnection::connectionFinished, m_server,
                &KPeloraIpcServer::onConnectionFinished);
        // The signal is emitted on the thread the server lives on, so the slot has finished when
        // this line returns and the log can be checked without a wait.
        Q_EMIT stranger->connectionFinished();
        QCOMPARE(m_log->count(finishedLine(descriptor)), 1);
    }

    QCOMPARE(m_server->registrySize(), sizeBefore);
    QCOMPARE(m_server->connectionId(sd), idBefore);
    client.call("send_completion_msg", KRawIpcClient::streamArgs("still-served", 2));
    QTRY_COMPARE_WITH_TIMEOUT(client.messages().size(), 2, 20000);
    QCOMPARE(sequence(client, "still-served"), range(0, 2));
}

void tst_KPeloraIpcServer::reregisteredDescriptorReusesItsProcessor()
{
    KRawIpcClient client;
    const quint32 sd = connectClient(m_server, client);
    QVERIFY(sd != 0);
    KPeloraIpcServerPrivate* d = registry(m_server);
    const quint64 oldId = m_server->connectionId(sd);
    // This push creates the entry in m_clients that the replacement has to drop further down. It
    // is awaited, so a later piece that slipped through would show as a second push.
    QVERIFY(m_server->responseChatMsg(pushResult(contextOf(sd, oldId), QStringLiteral("p")), {}));
    QTRY_COMPARE_WITH_TIMEOUT(client.pushes().size(), 1, 20000);
    QCOMPARE(d->m_clients.count(sd), size_t(1));
    const auto processor = d->m_processors.at(sd);
    const auto factory = d->m_protocolFactories.at(sd);

    // The accept path registering the descriptor again before the old finish was handled.
    const std::shared_ptr<KIPCServerConnection> replacement = d->incomingConnection(sd);
    // The descriptor keeps its processor and protocol factory, while the connection object and its
    // id are new. The push client belonged to the old connection, so it has to be gone before a
    // push can use this descriptor again.
    QVERIFY(replacement);
    QCOMPARE(d->m_processors.at(sd), processor);
    QCOMPARE(d->m_protocolFactories.at(sd), factory);
    QCOMPARE(d->m_connections.at(sd), replacement);
    QVERIFY(replacement->connectionId() != oldId);
    QVERIFY2(d->m_clients.count(sd) == 0,
             "the old connection's push client survived its replacement");

    // A piece for the old connection is dropped and makes no client for the new one.
    QVERIFY(m_server->responseChatMsg(pushResult(contextOf(sd, oldId), QStringLiteral("p")), {}));
    QCOMPARE(d->m_clients.count(sd), size_t(0));

    // The old connection's own finish, late, erases nothing of the new registration.
    client.abort();
    // The late finish is logged like the one of a registered connection, so the line marks the
    // moment at which the slot has run. Checking the maps before it would prove nothing.
    QTRY_COMPARE_WITH_TIMEOUT(m_log->count(finishedLine(sd)), 1, 20000);
    QCOMPARE(d->m_connections.at(sd), replacement);
    QCOMPARE(d->m_processors.at(sd), processor);
    // Still the one push from the start: the piece sent for the old id after the replacement did
    // not reach the client.
    QCOMPARE(client.pushes().size(), 1);

    // This finish comes from the object the registry now holds, so it does match, and all four
    // maps lose their entry for the descriptor.
    Q_EMIT replacement->connectionFinished();
    QVERIFY(unregistered(m_server, sd));
}

void tst_KPeloraIpcServer::pushRouting_data()
{
    QTest::addColumn<QString>("descriptor"); // "live" stands for the client's own descriptor
    QTest::addColumn<QString>("identity");   // "live", "other", "none"
    QTest::addColumn<int>("logged");         // -1 stands for the client's own descriptor
    QTest::addColumn<bool>("delivered");

    QTest::newRow("live descriptor and identity, delivered") << "live"
                                                             << "live" << -1 << true;
    // A number too large for 32 bits keeps its low 32 bits. With a live descriptor of 25 the text
    // is 4294967321, which is read as 25 again and reaches the client; in the same way 4294967297
    // becomes 1 in a later row.
    QTest::newRow("2^32 above a live descriptor still reaches it") << "live+2^32"
                                                                   << "live" << -1 << true;
    QTest::newRow("missing socketDescriptor reads as 0") << ""
                                                         << "live" << 0 << false;
    QTest::newRow("non-numeric socketDescriptor reads as 0") << "fd7"
                                                             << "live" << 0 << false;
    QTest::newRow("2^32 + 1 addresses descriptor 1") << "4294967297"
                                                     << "live" << 1 << false;
    QTest::newRow("identity of another connection, dropped") << "live"
                                                             << "other" << -1 << false;
    QTest::newRow("no identity, dropped") << "live"
                                          << "none" << -1 << false;
}

void tst_KPeloraIpcServer::pushRouting()
{
    QFETCH(QString, descriptor);
    QFETCH(QString, identity);
    QFETCH(int, logged);
    QFETCH(bool, delivered);

    KRawIpcClient client;
    const quint32 sd = connectClient(m_server, client);
    QVERIFY(sd != 0);
    const quint64 id = m_server->connectionId(sd);

    // An empty descriptor leaves the key out altogether, which is a different case from the text
    // "fd7" that is present but is no number. The identity "none" leaves out its key in the same
    // way.
    QMap<QString, QString> context;
    if (descriptor == QLatin1String("live"))
        context.insert(QStringLiteral("socketDescriptor"), QString::number(sd));
    else if (descriptor == QLatin1String("live+2^32"))
        context.insert(QStringLiteral("socketDescriptor"),
                       QString::number((quint64(1) << 32) + sd));
    else if (!descriptor.isEmpty())
        context.insert(QStringLiteral("socketDescriptor"), descriptor);
    if (identity == QLatin1String("live"))
        context.insert(QStringLiteral("connectionId"), QString::number(id));
    else if (identity == QLatin1String("other"))
        context.insert(QStringLiteral("connectionId"), QString::number(id + 1000));

    bool called = false;
    const kpelora::ResultCallback callback = [&called](const kpelora::KPeloraIpcResult&) {
        called = true;
    };
    const kpelora::KPeloraPushResult routed = pushResult(context, QStringLiteral("routed"));
    QVERIFY(m_server->responseChatMsg(routed, callback));
    // The line names the descriptor as it was read, whether or not the push is delivered. This has
    // to be checked before the marker goes out, because the marker writes another line for sd.
    QCOMPARE(m_log->count(pushLine(logged < 0 ? sd : quint32(logged))), 1);

    // A marker push behind it: once the marker has arrived, the routed one has arrived or
    // never will.
    QVERIFY(m_server->responseChatMsg(pushResult(contextOf(sd, id), QStringLiteral("marker")),
                                      callback));
    QTRY_VERIFY_WITH_TIMEOUT(!client.pushes().isEmpty()
                                 && client.pushes().last().arg.argMap.at("taskId") == "marker",
                             20000);
    const QVector<KRawIpcClient::Message> pushes = client.pushes();
    // The marker counts for one, so a delivered push makes two and a dropped one leaves just the
    // marker.
    QCOMPARE(pushes.size(), delivered ? 2 : 1);
    if (delivered) {
        // The routed push was sent first, so it is the first to arrive. It carries the seqid 0 and
        // an empty action, and its map is the result map with each value turned into text; the
        // context keys are not in it.
        const KRawIpcClient::Message& push = pushes.first();
        QCOMPARE(push.name, std::string("newChatMsg"));
        QCOMPARE(push.seqid, 0);
        QCOMPARE(push.arg.action, std::string());
        QCOMPARE(push.arg.argMap, kpeloraipc::convertVariantMapToStdMap(routed.resultMap));
        QCOMPARE(push.arg.argMap.at("msg_finished"), std::string("false"));
        QCOMPARE(push.arg.argMap.at("n"), std::string("42"));
    }
    QVERIFY2(!called, "the requester's callback was called by the push");
}

// The push client is made on demand: connecting alone leaves m_clients without an entry. The
// pushes run on the server's own thread, so the map can be checked as soon as each call returns.
void tst_KPeloraIpcServer::firstPushMakesTheClientLaterPushesReuseIt()
{
    KRawIpcClient client;
    const quint32 sd = connectClient(m_server, client);
    QVERIFY(sd != 0);
    KPeloraIpcServerPrivate* d = registry(m_server);
    QCOMPARE(d->m_clients.count(sd), size_t(0));

    const QMap<QString, QString> context = contextOf(sd, m_server->connectionId(sd));
    QVERIFY(m_server->responseChatMsg(pushResult(context, QStringLiteral("one")), {}));
    QCOMPARE(d->m_clients.count(sd), size_t(1));
    const auto pushClient = d->m_clients.at(sd);
    const auto channel = pushClient->getChannel();
    QVERIFY(channel);

    // The channel is compared as well as the client, which catches a client object that is kept
    // while the channel under it is replaced.
    QVERIFY(m_server->responseChatMsg(pushResult(context, QStringLiteral("two")), {}));
    QCOMPARE(d->m_clients.at(sd), pushClient);
    QCOMPARE(d->m_clients.at(sd)->getChannel(), channel);
    QTRY_COMPARE_WITH_TIMEOUT(client.pushes().size(), 2, 20000);
    QCOMPARE(client.pushes().at(0).arg.argMap.at("taskId"), std::string("one"));
    QCOMPARE(client.pushes().at(1).arg.argMap.at("taskId"), std::string("two"));
}

void tst_KPeloraIpcServer::piecePushSendsWhatTheResultRecordWould_data()
{
    QTest::addColumn<QJsonObject>("piece");
    QTest::addColumn<QString>("taskId");
    QTest::addColumn<bool>("finished");
    QTest::addColumn<bool>("fromAnotherThread");

    // The text has quotes and a newline that need escaping, and the list mixes a number, a bool
    // and a null, so a second way of writing JSON that spells any of these differently would show
    // up in the comparison.
    const QJsonObject plain{{QStringLiteral("seq"), 3},
                            {QStringLiteral("text"), QStringLiteral("say \"hi\"\n")},
                            {QStringLiteral("list"), QJsonArray{1, true, QJsonValue::Null}}};
    QTest::newRow("ASCII piece, on the server thread") << plain << "t1" << false << false;
    QTest::newRow("ASCII piece, from a plug-in's thread") << plain << "t1" << false << true;
    QTest::newRow("last piece, task id beyond ASCII, from a plug-in's thread")
        << plain << QStringLiteral(u"t\u00e2che-\u4e2d") << true << true;
    QTest::newRow("piece beyond ASCII and a fraction (the document writer's text)")
        << QJsonObject{{QStringLiteral("e"), QStringLiteral(u"caf\u00e9 \U0001F600")},
                       {QStringLiteral("x"), 0.25}}
        << "t2" << false << true;
}

void tst_KPeloraIpcServer::piecePushSendsWhatTheResultRecordWould()
{
    QFETCH(QJsonObject, piece);
    QFETCH(QString, taskId);
    QFETCH(bool, finished);
    QFETCH(bool, fromAnotherThread);

    KRawIpcClient client;
    const quint32 sd = connectClient(m_server, client);
    QVERIFY(sd != 0);
    const QMap<QString, QString> context = contextOf(sd, m_server->connectionId(sd));

    // The piece's result record, as the stream callback makes it for a server without the
    // short road, and the same piece by the short road, twice (its strings reused).
    kpelora::KPeloraPushResult record;
    record.state = kpelora::StatePiece;
    record.resultMap.insert(QStringLiteral("data"), JsonHelper::convertQJsonToString(piece));
    record.resultMap.insert(QStringLiteral("taskId"), taskId);
    record.resultMap.insert(QStringLiteral("msg_finished"), finished);
    record.contextMap = context;
    // Sent first and on the server thread, so the record is the first push to arrive and serves as
    // the reference for the two that follow.
    QVERIFY(m_server->responseChatMsg(record, {}));
    const auto pushPieces = [&] {
        // The route is looked up inside the lambda, so in the rows with another thread both
        // routeOf() and pushPiece() run away from the server thread.
        const IKPeloraPiecePush::Route route = m_server->routeOf(context);
        for (int i = 0; i < 2; ++i)
            m_server->pushPiece(route, piece, QVariant(taskId), finished);
    };
    // join() holds up this thread and with it the server's event loop, so pushPiece() has to hand
    // its piece over and return without waiting for the server. The pieces go out once the wait
    // below turns the loop.
    if (fromAnotherThread)
        std::thread(pushPieces).join();
    else
        pushPieces();

    QTRY_COMPARE_WITH_TIMEOUT(client.pushes().size(), 3, 20000);
    QCOMPARE(m_log->count(pushLine(sd)), 3);
    const auto pushes = client.pushes();
    const auto& expected = pushes.at(0).arg;
    // The reference must hold exactly "data", "taskId" and "msg_finished". The short road's maps
    // are compared with it as a whole, so a key too many or too few fails as well as a different
    // text.
    QCOMPARE(expected.argMap.size(), std::size_t(3));
    QCOMPARE(expected.argMap.at("taskId"), taskId.toStdString());
    for (int i = 1; i < 3; ++i) {
        QCOMPARE(pushes.at(i).arg.action, std::string());
        QCOMPARE(pushes.at(i).arg.argMap, expected.argMap);
    }
}

void tst_KPeloraIpcServer::pushAnswer_data()
{
    QTest::addColumn<bool>("answer");
    QTest::newRow("each answer logs one line with an empty message") << true;
    QTest::newRow("no answer, no line") << false;
}

void tst_KPeloraIpcServer::pushAnswer()
{
    QFETCH(bool, answer);
    KRawIpcClient client;
    client.setAnswerPushes(answer);
    const quint32 sd = connectClient(m_server, client);
    QVERIFY(sd != 0);
    const QMap<QString, QString> context = contextOf(sd, m_server->connectionId(sd));
    for (int i = 0; i < 3; ++i)
        QVERIFY(m_server->responseChatMsg(pushResult(context, QStringLiteral("answered")), {}));
    // The pushes arrive in both rows; whether the client answers makes no difference to their
    // delivery as long as so few are outstanding.
    QTRY_COMPARE_WITH_TIMEOUT(client.pushes().size(), 3, 20000);
    if (answer)
        QTRY_COMPARE_WITH_TIMEOUT(m_log->count(kAnswerLine), 3, 20000);

    // A round trip behind the answers: nothing more is logged for them.
    client.call("no_such_action", {});
    QTRY_COMPARE_WITH_TIMEOUT(client.replies().size(), 1, 20000);
    QCOMPARE(m_log->count(kAnswerLine), answer ? 3 : 0);
    // The prefix ends in "::" and so matches the lines of the lambda inside responseChatMsg(),
    // whatever message they carry. The push lines have a space at that place and are not counted.
    QCOMPARE(m_log->countPrefix(QStringLiteral("KPeloraIpcServer::responseChatMsg::")),
             answer ? 3 : 0);
}

void tst_KPeloraIpcServer::longStreamArrivesCompleteAndInOrder()
{
    KRawIpcClient client;
    QVERIFY(connectClient(m_server, client) != 0);
    // The seqid 7 differs from the default of 1, so the reply shows that the number comes from
    // this call.
    client.call("send_completion_msg", KRawIpcClient::streamArgs("long", 1000), 7);
    QTRY_COMPARE_WITH_TIMEOUT(client.messages().size(), 1000, 60000);

    const QVector<KRawIpcClient::Message> messages = client.messages();
    // 1000 pieces make one reply and 999 pushes. That is why the loop starts at 1, the finished
    // flag is expected at index 999, and 999 answer lines are awaited at the end.
    QCOMPARE(messages.first().kind, Kind::Reply);
    QCOMPARE(messages.first().seqid, 7);
    QCOMPARE(messages.first().result.state, 0);
    for (int i = 1; i < messages.size(); ++i) {
        QCOMPARE(messages.at(i).kind, Kind::Push);
        QCOMPARE(messages.at(i).arg.action, std::string());
        QCOMPARE(messages.at(i).arg.argMap.at("msg_finished"),
                 std::string(i == 999 ? "true" : "false"));
    }
    QCOMPARE(sequence(client, "long"), range(0, 1000));
    QTRY_COMPARE_WITH_TIMEOUT(m_log->count(kAnswerLine), 999, 20000);
}

void tst_KPeloraIpcServer::laterRepliesKeepTheirOwnCalls()
{
    // Three calls whose replies the plug-in holds back, a call answered while they wait, then
    // the three replies and one more call: every reply is written for the call it answers
    // (its sequence number and its own request's result), however many are outstanding.
    KRawIpcClient client;
    QVERIFY(connectClient(m_server, client) != 0);
    // The reset empties the stash, so that the flush below can return exactly 3. The invoke
    // counter may already be above 0 from earlier tests, so its value now is the base for the
    // differences.
    pluginReset();
    const int base = pluginCounter("invokes");
    for (int i = 1; i <= 3; ++i)
        client.call("send_completion_msg",
                    KRawIpcClient::streamArgs("held-" + std::to_string(i), 1,
                                              {{QStringLiteral("stash"), true}}),
                    10 + i);
    // All three requests have to be in the stash before the direct call is sent; otherwise the
    // flush could miss one of them, and the direct reply would not be shown overtaking all three.
    QTRY_COMPARE_WITH_TIMEOUT(pluginCounter("invokes") - base, 3, 20000);

    client.call("send_completion_msg", KRawIpcClient::streamArgs("direct", 1), 20);
    QTRY_COMPARE_WITH_TIMEOUT(client.replies().size(), 1, 20000);
    QCOMPARE(pluginFlushStash(true), 3);
    QTRY_COMPARE_WITH_TIMEOUT(client.replies().size(), 4, 20000);
    client.call("send_completion_msg", KRawIpcClient::streamArgs("after", 1), 30);
    QTRY_COMPARE_WITH_TIMEOUT(client.replies().size(), 5, 20000);

    const QVector<KRawIpcClient::Message> replies = client.replies();
    // Listed in the order of the replies, not of the calls: 20 overtakes 11, 12 and 13, which then
    // come in the order they were stashed. Each seqid is paired with its task, so two replies
    // swapped between calls would fail even though all the numbers are there.
    const std::vector<std::pair<qint32, std::string>> expected{
        {20, "direct"}, {11, "held-1"}, {12, "held-2"}, {13, "held-3"}, {30, "after"}};
    for (int i = 0; i < replies.size(); ++i) {
        QCOMPARE(replies.at(i).seqid, expected.at(std::size_t(i)).first);
        QCOMPARE(replies.at(i).result.state, 0);
        QCOMPARE(replies.at(i).result.resultMap.at("taskId"), expected.at(std::size_t(i)).second);
    }
}

void tst_KPeloraIpcServer::serverThreadAnswersKeepTheirOrder_data()
{
    QTest::addColumn<int>("streamPieces");
    QTest::newRow("alone") << 0;
    QTest::newRow("beside a stream from the plug-in's thread") << 3000;
}

void tst_KPeloraIpcServer::serverThreadAnswersKeepTheirOrder()
{
    // Results made on the server thread (inline answers, refusals) are written at once when
    // nothing handed over waits, and queued behind whatever does: either way each request's
    // reply comes first and its pieces follow in order, and every call gets its own reply,
    // while another request of the connection streams from the plug-in's thread.
    QFETCH(int, streamPieces);
    KRawIpcClient client;
    QVERIFY(connectClient(m_server, client) != 0);
    int expected = 0;
    if (streamPieces > 0) {
        client.call("send_completion_msg", KRawIpcClient::streamArgs("stream", streamPieces), 1);
        expected += streamPieces;
    }
    constexpr int rounds = 40;
    constexpr int inlinePieces = 3;
    // All calls are sent without waiting for replies, so inline answers, refusals and the stream
    // compete for the same connection. The seqids lie apart, 1 for the stream, 100 to 139 for
    // inline calls and 1000 to 1039 for refused ones, so a reply can be traced to its call.
    for (int i = 0; i < rounds; ++i) {
        client.call("send_completion_msg",
                    KRawIpcClient::streamArgs("inline-" + std::to_string(i), inlinePieces,
                                              {{QStringLiteral("inline"), true}}),
                    100 + i);
        client.call("no_such_action", {{"taskId", "refused-" + std::to_string(i)}}, 1000 + i);
    }
    // A round brings three inline pieces and one refusal, four messages. 40 rounds make 160, or
    // 3160 beside the stream of 3000 pieces.
    expected += rounds * (inlinePieces + 1);
    QTRY_COMPARE_WITH_TIMEOUT(client.messages().size(), expected, 60000);

    QVector<qint32> refused;
    // The replies to "no_such_action" are told apart by their state 4. Only their number and
    // seqids are checked, not their place among the other messages.
    for (const KRawIpcClient::Message& message : client.messages()) {
        if (message.kind == Kind::Reply && message.result.state == 4)
            refused.append(message.seqid);
    }
    QCOMPARE(refused.size(), rounds);
    for (int i = 0; i < rounds; ++i) {
        const std::string task = "inline-" + std::to_string(i);
        QCOMPARE(sequence(client, task), range(0, inlinePieces));
        // sequence() shows the order of a task's pieces but not which call the first one answered.
        // This loop finds the task's reply and ties it to the seqid of its call and to piece 0.
        // The key is looked for before at() is used, because at() throws when it is missing.
        for (const KRawIpcClient::Message& message : client.messages()) {
            if (message.kind == Kind::Reply && message.result.resultMap.count("taskId")
                && message.result.resultMap.at("taskId") == task) {
                QCOMPARE(message.seqid, 100 + i);
                QCOMPARE(KRawIpcClient::pieceOf(message.result.resultMap)
                             .value(QStringLiteral("seq"))
                             .toInt(-1),
                         0);
            }
        }
        QVERIFY(refused.contains(1000 + i));
    }
    if (streamPieces > 0)
        QCOMPARE(sequence(client, "stream"), range(0, streamPieces));
}

void tst_KPeloraIpcServer::manyClientsEachGetTheirOwnPieces()
{
    constexpr int clients = 64;
    constexpr int pieces = 16;
    std::vector<std::unique_ptr<KRawIpcClient>> all;
    for (int i = 0; i < clients; ++i) {
        // Held by pointer because a QObject can be neither copied nor moved, which a vector of
        // clients would need when it grows.
        all.emplace_back(new KRawIpcClient);
        all.back()->connectToServer();
    }
    QTRY_COMPARE_WITH_TIMEOUT(static_cast<int>(registry(m_server)->m_connections.size()), clients,
                              20000);
    // Every call is sent before any result is awaited, so the 64 streams are under way together
    // and a mix-up between connections has a chance to show.
    for (int i = 0; i < clients; ++i)
        all[i]->call("send_completion_msg",
                     KRawIpcClient::streamArgs("client-" + std::to_string(i), pieces));

    for (int i = 0; i < clients; ++i) {
        KRawIpcClient& client = *all[i];
        // Exactly 16 messages, with the sequence 0 to 15 for the client's own task, account for
        // everything the client received. The signed count is compared after each client's own
        // wait, as the streams may end in any order.
        QTRY_COMPARE_WITH_TIMEOUT(client.messages().size(), pieces, 60000);
        QCOMPARE(client.messages().first().kind, Kind::Reply);
        QVERIFY2(sequence(client, "client-" + std::to_string(i)) == range(0, pieces),
                 qPrintable(
                     QStringLiteral("client %1 got foreign, missing or disordered pieces").arg(i)));
    }
}

// The old client leaves in the middle of its stream, and a new client gets the same descriptor
// while pieces for the old one are still coming. The number matches but the connection id does
// not, so those pieces must be dropped.
void tst_KPeloraIpcServer::reusedDescriptorGetsNoneOfTheOldPieces()
{
    constexpr int pieces = 400;
    KRawIpcClient old;
    const quint32 sd = connectClient(m_server, old);
    QVERIFY(sd != 0);
    old.call("send_completion_msg",
             KRawIpcClient::streamArgs("old", pieces, {{QStringLiteral("intervalMs"), 2}}));
    // Three messages show that the stream is running. At 2 ms between pieces the 400 take about
    // 0.8 seconds, so most of them are still to come when the client leaves.
    QTRY_VERIFY_WITH_TIMEOUT(old.messages().size() >= 3, 20000);
    old.abort();
    // An empty registry is not enough here: the number becomes free once the socket itself is
    // closed, so the local server's own count has to reach 0 too.
    QTRY_VERIFY_WITH_TIMEOUT(unregistered(m_server, sd)
                                 && registry(m_server)->m_localServer->connectionCount() == 0,
                             20000);

    // The kernel hands out the lowest free descriptor; try a few connections until one gets
    // the old number.
    std::unique_ptr<KRawIpcClient> fresh;
    // Client and server share this process's descriptor table, so each attempt takes one number
    // for the client's end and one for the server's. The old number may go to the wrong end.
    for (int attempt = 0; attempt < 16; ++attempt) {
        fresh.reset(new KRawIpcClient);
        const quint32 freshDescriptor = connectClient(m_server, *fresh);
        QVERIFY(freshDescriptor != 0);
        if (freshDescriptor == sd)
            break;
        fresh->abort();
        QTRY_VERIFY_WITH_TIMEOUT(unregistered(m_server, freshDescriptor), 20000);
        // Leaves fresh null when the attempts run out, which the check after the loop turns into a
        // skipped test instead of a failure.
        fresh.reset();
    }
    if (!fresh)
        QSKIP("the system gave no connection the old descriptor again");

    // Every later piece of the old request has been handed to the push before the new
    // client's request is served (the plug-in serves one request after the other).
    fresh->call("send_completion_msg", KRawIpcClient::streamArgs("new", 2));
    // This wait also covers the rest of the old stream, hence the longer limit: the new request is
    // served after the old one has delivered its last piece.
    QTRY_COMPARE_WITH_TIMEOUT(fresh->messages().size(), 2, 60000);
    // Every later piece of the old request, and the new request's one push, went through the
    // push under this descriptor.
    QCOMPARE(m_log->count(pushLine(sd)), (pieces - 1) + 1);
    QCOMPARE(sequence(*fresh, "new"), range(0, 2));
    QVERIFY2(sequence(*fresh, "old").isEmpty(),
             "a piece of the old connection's request reached the new one");
    QCOMPARE(fresh->messages().size(), 2);
}

void tst_KPeloraIpcServer::badFrameClosesOnlyItsConnection_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("reason");     // in the one line that closes the connection
    QTest::addColumn<QString>("thriftLine"); // Thrift's own line, under "kpeloraipc", if any

    // The header announces 16777217 bytes, one more than 16 MiB, but just 64 follow. The refusal
    // therefore has to come from the length alone, before the server waits for the rest.
    QByteArray overLimit = kwire::header(16u * 1024 * 1024 + 1);
    overLimit.append(QByteArray(64, 'x'));
    QTest::newRow("frame over the limit")
        << overLimit
        << QStringLiteral("sent a frame of 16777217 bytes, over the limit of 16777216 bytes")
        << QString();

    // The frame's length is right and its 32 bytes are all there. A compact message begins with
    // the byte 0x82, so 0xff is refused at the first byte.
    QTest::newRow("garbage frame")
        << KRawIpcClient::frame(QByteArray(32, '\xff'))
        << QStringLiteral("message not processed (Bad protocol identifier)") << QString();

    kpeloraipc::PeloraIpcArg arg;
    arg.action = "send_completion_msg";
    arg.argMap = KRawIpcClient::streamArgs("cut", 1);
    const QByteArray call =
        KRawIpcClient::callMessage("peloraIpcCall", apache::thrift::protocol::T_CALL, 3, arg);
    // Half of a valid call, framed with the length of that half: the frame is complete and the
    // message inside it is not, so the error comes from decoding and not from waiting for more
    // bytes.
    QTest::newRow("truncated frame")
        << KRawIpcClient::frame(call.left(call.size() / 2))
        << QStringLiteral("message not processed (No more data to read.)") << QString();

    // A call whose action claims 2^31 - 1 bytes in a frame of a few: refused by the protocol's
    // size limit before anything is reserved for it.
    QByteArray forged("\x82\x21\x01\x0d"
                      "peloraIpcCall"
                      "\x1c\x18\xff\xff\xff\xff\x07"
                      "abc");
    QTest::newRow("string longer than its frame")
        << KRawIpcClient::frame(forged)
        << QStringLiteral("message not processed (TProtocolException: Exceeded size limit)")
        << QString();

    // The same for a map that claims 2^31 - 1 entries (field 2 of the argument, string to string).
    QByteArray forgedMap("\x82\x21\x01\x0d"
                         "peloraIpcCall"
                         "\x1c\x18\x01"
                         "a"
                         "\x1b\xff\xff\xff\xff\x07\x88"
                         "abc");
    QTest::newRow("map larger than its frame")
        << KRawIpcClient::frame(forgedMap)
        << QStringLiteral("message not processed (TProtocolException: Exceeded size limit)")
        << QString();

    // An argument with its action and without its required map.
    QByteArray withoutMap("\x82\x21\x01\x0d"
                          "peloraIpcCall"
                          "\x1c\x18\x01"
                          "a");
    // The two zero bytes are appended singly because a QByteArray made from a string literal ends
    // at the first zero byte, so they would be lost inside the literal.
    withoutMap.append('\0').append('\0'); // the argument's end, the record's end
    QTest::newRow("required field missing")
        << KRawIpcClient::frame(withoutMap)
        << QStringLiteral("message not processed (TProtocolException: Invalid data)") << QString();

    // This message decodes without error, so the processor refuses it and not the reader. That is
    // why this row alone expects a line of Thrift's own.
    QTest::newRow("reply sent to the server")
        << KRawIpcClient::frame(KRawIpcClient::callMessage(
               "peloraIpcCall", apache::thrift::protocol::T_REPLY, 4, arg))
        << QStringLiteral("the processor found the exchange broken")
        << QStringLiteral(
               "apache::thrift::GlobalOutput received invalid message type 2 from client");
}

// Runs each bad input beside a healthy client that is served before and after it. The bad
// connection must end with one explaining line and without a message, and the healthy one must not
// notice.
void tst_KPeloraIpcServer::badFrameClosesOnlyItsConnection()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, reason);
    QFETCH(QString, thriftLine);
    KRawIpcClient healthy;
    QVERIFY(connectClient(m_server, healthy) != 0);
    healthy.call("send_completion_msg", KRawIpcClient::streamArgs("before", 1), 1);
    QTRY_COMPARE_WITH_TIMEOUT(healthy.replies().size(), 1, 20000);

    KRawIpcClient bad;
    const quint32 badDescriptor = connectClient(m_server, bad);
    QVERIFY(badDescriptor != 0);
    // Taken before the bytes are sent: once the connection is closed the registry no longer knows
    // the id, and the closing line is looked up by it.
    const quint64 badId = m_server->connectionId(badDescriptor);
    bad.send(bytes);
    QTRY_VERIFY2_WITH_TIMEOUT(bad.isDisconnected(), "the bad frame did not close its connection",
                              20000);
    // The client can see the close before the server has handled its own side, so the registry
    // gets a wait of its own.
    QTRY_VERIFY_WITH_TIMEOUT(unregistered(m_server, badDescriptor), 20000);
    QVERIFY(bad.messages().isEmpty());

    // One line names the connection and says why it was closed.
    const QStringList closeLines =
        m_log->lines(QStringLiteral("quen"))
            .filter(QStringLiteral("connection %1 (socket %2)").arg(badId).arg(badDescriptor));
    // The closing lines are logged under the tag "quen". count() looks only at the default tag, so
    // these are fetched by lines() with the tag and filtered by the connection's id and socket.
    QVERIFY2(closeLines.size() == 1, qPrintable(closeLines.join(QLatin1Char('\n'))));
    QVERIFY2(closeLines.first().contains(reason), qPrintable(closeLines.first()));
    if (!thriftLine.isEmpty())
        QCOMPARE(m_log->count(thriftLine), 1);

    QVERIFY(healthy.isConnected());
    healthy.call("send_completion_msg", KRawIpcClient::streamArgs("after", 1), 2);
    QTRY_COMPARE_WITH_TIMEOUT(healthy.replies().size(), 2, 20000);
    QCOMPARE(healthy.replies().last().seqid, 2);
    QVERIFY(healthy.isConnected());
}

void tst_KPeloraIpcServer::stalledClientDoesNotHoldUpOthers()
{
    KRawIpcClient stalled;
    const quint32 stalledDescriptor = connectClient(m_server, stalled);
    QVERIFY(stalledDescriptor != 0);
    // The header promises 64 bytes and 10 follow, so the server is left waiting for the other 54.
    // The frame is neither complete nor wrong, which gives no reason to close it at once.
    QByteArray half = kwire::header(64);
    half.append(QByteArray(10, '\x82'));
    stalled.send(half);

    KRawIpcClient other;
    QVERIFY(connectClient(m_server, other) != 0);
    other.call("send_completion_msg", KRawIpcClient::streamArgs("other", 3));
    QTRY_COMPARE_WITH_TIMEOUT(other.messages().size(), 3, 20000);
    QCOMPARE(sequence(other, "other"), range(0, 3));

    // The other client was served completely while the stalled one was still held.
    QVERIFY(stalled.isConnected());
    // Registered and without a finish line: the stalled connection was not closed to let the other
    // one be served. The check comes before the abort, which ends it on purpose.
    QVERIFY(!unregistered(m_server, stalledDescriptor));
    QCOMPARE(m_log->count(finishedLine(stalledDescriptor)), 0);

    stalled.abort();
    QTRY_VERIFY_WITH_TIMEOUT(unregistered(m_server, stalledDescriptor), 20000);
}

void tst_KPeloraIpcServer::slowClientIsCutOff_data()
{
    QTest::addColumn<bool>("reads");
    QTest::newRow("pushes left unanswered") << true;
    QTest::newRow("output left unread") << false;
}

void tst_KPeloraIpcServer::slowClientIsCutOff()
{
    QFETCH(bool, reads);
    // Each row tightens one bound, 8 unanswered pushes or 262144 bytes of output, and leaves the
    // other as it is. In the row of unread output the frame timeout is set to 30 seconds, as long
    // as the wait for the cut-off, so an earlier cut-off comes from the output bound.
    const EnvironmentGuard bound(reads ? "PELORA_MAX_PENDING_PUSHES" : "PELORA_MAX_OUTPUT_BYTES",
                                 reads ? "8" : "262144");
    // A client that reads but does not answer is cut off once it has left the window full,
    // unanswered, for the frame timeout.
    const EnvironmentGuard answerWait("PELORA_FRAME_TIMEOUT_MS", reads ? "500" : "30000");
    restartServer();
    KRawIpcClient healthy;
    QVERIFY(connectClient(m_server, healthy) != 0);

    KRawIpcClient silent;
    silent.setAnswerPushes(false);
    DeafClient deaf;
    const QSet<quint32> before = descriptors(m_server);
    if (reads) {
        silent.connectToServer();
    } else {
        QVERIFY(deaf.connectTo(KRawIpcClient::serverPath()));
    }
    QTRY_COMPARE_WITH_TIMEOUT((descriptors(m_server) - before).size(), 1, 20000);
    // The healthy client was registered before the set was taken, so the one new descriptor
    // belongs to the slow client, whichever of the two kinds it is.
    const quint32 sd = *(descriptors(m_server) - before).begin();

    // Far more than the bound: 60 pushes unanswered, or 4 MiB for a reader that never reads.
    const QByteArray call = KRawIpcClient::frame(
        KRawIpcClient::callMessage("peloraIpcCall", apache::thrift::protocol::T_CALL, 1, [] {
            kpeloraipc::PeloraIpcArg arg;
            arg.action = "send_completion_msg";
            // 61 pieces are one reply and 60 pushes, against a window of 8. At 65536 bytes each
            // they come to 3997696 bytes, about 15 times the output bound of 262144.
            arg.argMap = KRawIpcClient::streamArgs("flood", 61, {{QStringLiteral("size"), 65536}});
            return arg;
        }()));
    if (reads)
        silent.send(call);
    else
        QVERIFY(deaf.send(call));

    QTRY_VERIFY2_WITH_TIMEOUT(unregistered(m_server, sd), "the slow client was not cut off", 30000);
    if (reads) {
        QTRY_VERIFY_WITH_TIMEOUT(silent.isDisconnected(), 20000);
        // The reply is not a push and does not count. Fewer than 8 is accepted too, since the
        // client is cut off and may not have read all that was sent.
        QVERIFY2(silent.pushes().size() <= 8, "more pushes went out than the bound lets wait");
    }

    healthy.call("send_completion_msg", KRawIpcClient::streamArgs("unaffected", 3));
    QTRY_COMPARE_WITH_TIMEOUT(healthy.messages().size(), 3, 30000);
    QCOMPARE(sequence(healthy, "unaffected"), range(0, 3));
}

void tst_KPeloraIpcServer::connectionStormLeavesTheRegistryEmpty()
{
    constexpr int rounds = 4;
    constexpr int batch = 50;
    for (int round = 0; round < rounds; ++round) {
        std::vector<std::unique_ptr<KRawIpcClient>> clients;
        for (int i = 0; i < batch; ++i) {
            clients.emplace_back(new KRawIpcClient);
            clients.back()->connectToServer();
        }
        // The exact count makes this more than a wait for new clients: from the second round on it
        // is reached only after the connections of the round before have left the registry.
        QTRY_COMPARE_WITH_TIMEOUT(static_cast<int>(registry(m_server)->m_connections.size()), batch,
                                  20000);
        // Even indexes call and odd ones just connect. Of the 25 callers, 13 (0, 4, 8 and so on)
        // ask for an unknown action and 12 (2, 6, 10 and so on) start a stream of two pieces, so
        // the connections end in different states.
        for (int i = 0; i < batch; i += 2)
            clients[i]->call(i % 4 == 0 ? "no_such_action" : "send_completion_msg",
                             KRawIpcClient::streamArgs("storm", 2));
        // Half go at once, the other half mid-call or after their reply.
        for (int i = 1; i < batch; i += 2)
            clients[i]->abort();
        // One reply is enough to know that the server has begun on the calls. Waiting for all of
        // them would leave no connection to end in the middle of its call.
        QTRY_VERIFY_WITH_TIMEOUT(!clients[0]->replies().isEmpty(), 20000);
        clients.clear();
    }
    QTRY_COMPARE_WITH_TIMEOUT(m_server->registrySize(), 0, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(registry(m_server)->m_localServer->connectionCount(), 0, 20000);

    // An empty registry could also mean a server that no longer accepts anyone, so one more client
    // has to connect and receive a whole stream.
    KRawIpcClient after;
    QVERIFY(connectClient(m_server, after) != 0);
    after.call("send_completion_msg", KRawIpcClient::streamArgs("after-storm", 2));
    QTRY_COMPARE_WITH_TIMEOUT(after.messages().size(), 2, 20000);
}

void tst_KPeloraIpcServer::unjoinedPluginThreadOutlivesTheServer()
{
    // A plug-in thread that "DestroyChatClient" does not join goes on delivering while the
    // server, its handler and the connection's reply completion are destroyed.
    struct StopUnjoined
    {
        // A destructor, so that the thread is stopped on every return, also when a check below
        // fails and leaves early. Otherwise it would go on delivering during the tests that
        // follow.
        ~StopUnjoined() { pluginStopUnjoined(); }
    } stopUnjoined;
    KRawIpcClient client;
    QVERIFY(connectClient(m_server, client) != 0);
    const QJsonObject data{{QStringLiteral("unjoined"), true}, {QStringLiteral("intervalMs"), 1}};
    client.call("send_completion_msg",
                {{"taskId", "u1"},
                 {"data", QJsonDocument(data).toJson(QJsonDocument::Compact).toStdString()}});
    // A lower bound and not an exact count, because the thread goes on delivering until it is
    // stopped. 20 messages mean that the reply has been given and pushes are flowing.
    QTRY_VERIFY_WITH_TIMEOUT(client.messages().size() >= 20, 20000);
    QCOMPARE(client.messages().front().kind, KRawIpcClient::Kind::Reply);

    delete m_server;
    m_server = nullptr;
    // Read after the server is gone, so the next 100 deliveries all run into callbacks whose
    // server no longer exists. They have to return without touching it.
    const int calls = pluginUnjoinedCalls();
    QTRY_VERIFY2_WITH_TIMEOUT(pluginUnjoinedCalls() >= calls + 100,
                              "the plug-in's thread delivers after the server is gone", 20000);
    QTRY_VERIFY_WITH_TIMEOUT(!client.isConnected(), 20000);
}

// Two pieces give the client an entry in all four maps. The server is then deleted while a hook
// looks at its state at each destructor's line, which fixes the order: request handler, listening,
// registry, local server.
void tst_KPeloraIpcServer::destructionOrder()
{
    KRawIpcClient client;
    const quint32 sd = connectClient(m_server, client);
    QVERIFY(sd != 0);
    client.call("send_completion_msg", KRawIpcClient::streamArgs("teardown", 2));
    QTRY_COMPARE_WITH_TIMEOUT(client.messages().size(), 2, 20000);

    // What the hook sees when a line is logged. It has to be copied at that moment, as the objects
    // it describes are gone once delete returns.
    struct Snapshot
    {
        QString line;
        int destroyed;
        bool serving;
        int registryEntries;
        bool localServerAlive;
    };
    QVector<Snapshot> snapshots;
    KPeloraIpcServerPrivate* d = registry(m_server);
    // A QPointer turns null by itself when the object is destroyed, so the hook can ask whether
    // the local server still exists without reading freed memory.
    const QPointer<KLocalServer> localServer = d->m_localServer.get();
    const int destroyedBefore = pluginCounter("destroyed");
    m_log->setHook([&](const QString& tag, const QString& line) {
        // The tilde picks out the destructors' lines; other lines written during the teardown,
        // such as those of connections, would upset the count of four.
        if (tag != QLatin1String("kpeloraipc")
            || !line.startsWith(QLatin1String("KPeloraIpcServer"))
            || !line.contains(QLatin1Char('~')))
            return;
        // The maps are read while their owner is being destroyed. This holds as long as the
        // destructor lines are written from the destructor's body, before the members go; a line
        // logged later than that would make this read invalid.
        const int entries = static_cast<int>(d->m_processors.size() + d->m_protocolFactories.size()
                                             + d->m_connections.size() + d->m_clients.size());
        snapshots.append({line, pluginCounter("destroyed"), localServer && localServer->isServing(),
                          entries, !localServer.isNull()});
    });

    delete m_server;
    m_server = nullptr;
    m_log->setHook({});

    QCOMPARE(snapshots.size(), 4);
    QCOMPARE(snapshots[0].line,
             QStringLiteral("KPeloraIpcServer::~KPeloraIpcServer request handler deleted"));
    QCOMPARE(snapshots[0].destroyed, destroyedBefore + 1);
    QVERIFY2(snapshots[0].serving, "the local server stopped before the handler was deleted");
    // One client with one entry in each of the four maps. The number is still 4 at the second
    // line, so stopping the local server does not clear the registry; that is the third step.
    QCOMPARE(snapshots[0].registryEntries, 4);

    QCOMPARE(snapshots[1].line,
             QStringLiteral("KPeloraIpcServerPrivate::~KPeloraIpcServerPrivate local server "
                            "stopped, connections: 1"));
    QVERIFY(!snapshots[1].serving);
    QCOMPARE(snapshots[1].registryEntries, 4);

    QCOMPARE(snapshots[2].line,
             QStringLiteral("KPeloraIpcServerPrivate::~KPeloraIpcServerPrivate registry cleared"));
    QCOMPARE(snapshots[2].registryEntries, 0);
    // The local server object has stopped listening but must outlive the registry, whose
    // connections are let go first.
    QVERIFY(snapshots[2].localServerAlive);

    QCOMPARE(
        snapshots[3].line,
        QStringLiteral("KPeloraIpcServerPrivate::~KPeloraIpcServerPrivate local server deleted"));
    QVERIFY(!snapshots[3].localServerAlive);
    QVERIFY(localServer.isNull());

    QTRY_VERIFY_WITH_TIMEOUT(client.isDisconnected(), 20000);
}

void tst_KPeloraIpcServer::floodIsPacedByTheInFlightCap()
{
    // One client pipelines calls and never reads; the plug-in keeps every request it gets until
    // the test lets them answer, a round at a time. The server must hold no more than its
    // in-flight cap of them, keep serving another client, and stay within a memory bound.
    constexpr int calls = 100000;
    constexpr int cap = 256; // the default of PELORA_MAX_INFLIGHT
    constexpr qint64 boundKib = 128 * 1024;
    KRawIpcClient healthy;
    QVERIFY(connectClient(m_server, healthy) != 0);

    DeafClient flood;
    const QSet<quint32> before = descriptors(m_server);
    QVERIFY(flood.connectTo(KRawIpcClient::serverPath()));
    QTRY_VERIFY_WITH_TIMEOUT(addedDescriptor(m_server, before) != 0, 20000);
    const quint32 sd = addedDescriptor(m_server, before);
    // Read from the live connection, so the rounds follow the cap that is really in force. That it
    // equals the expected 256 is checked at the end.
    const std::size_t configuredCap =
        registry(m_server)->m_connections.at(sd)->limits().maxInFlight;

    kpeloraipc::PeloraIpcArg arg;
    arg.action = "send_completion_msg";
    arg.argMap = KRawIpcClient::streamArgs("flood", 1, {{QStringLiteral("stash"), true}});
    const QByteArray one = KRawIpcClient::frame(
        KRawIpcClient::callMessage("peloraIpcCall", apache::thrift::protocol::T_CALL, 1, arg));
    constexpr int perBatch = 1000;
    // One frame repeated 1000 times, all with the same seqid, so the sender needs 100 sends and
    // spends no time on encoding.
    const QByteArray batch = one.repeated(perBatch);

    m_log->clear();
    pluginReset();
    const int base = pluginCounter("invokes");
    // The peak recorded so far may stem from an earlier test. VmHWM is therefore used only if it
    // could be reset; without that the growth rests on the VmRSS samples taken once per round.
    const bool peakKnown = resetPeakRss();
    const qint64 rssBefore = statusKib("VmRSS");
    qint64 peakKib = rssBefore;

    // Blocks in send once the server stops reading; ends when everything is sent or the socket
    // is shut down.
    std::thread sender([&] {
        for (int i = 0; i < calls / perBatch; ++i) {
            if (!flood.send(batch))
                return;
        }
    });

    int answered = 0;
    int healthyCalls = 0;
    for (int round = 0; answered < calls; ++round) {
        // Each round allows the cap on top of what was answered: 256, 512, 768 and so on. 100000
        // calls take 391 rounds, as 390 full ones make 99840 and the last brings the other 160.
        const int expected = std::min(calls, answered + int(configuredCap));
        // The healthy client's calls reach the same plug-in and raise the same counter, so they
        // are taken off to leave the flood's requests.
        const auto received = [&] { return pluginCounter("invokes") - base - healthyCalls; };
        QVERIFY2(QTest::qWaitFor([&] { return received() >= expected; }, 20000),
                 qPrintable(QStringLiteral("round %1: %2 requests received, %3 expected")
                                .arg(round)
                                .arg(received())
                                .arg(expected)));
        // Happens in 10 of the 391 rounds. The healthy call's round trip also gives the server
        // time in which it would read further calls of the flood if the cap did not hold it back.
        if (round % 40 == 0) {
            // Served while the flood waits; and the flood got no further meanwhile.
            healthy.call("send_completion_msg", KRawIpcClient::streamArgs("healthy", 1), round);
            ++healthyCalls;
            QTRY_COMPARE_WITH_TIMEOUT(healthy.replies().size(), healthyCalls, 20000);
        }
        // Never more than the cap beyond what was answered.
        QCOMPARE(received(), expected);
        // Answering the stashed requests frees their places under the cap, and this is what lets
        // the server read on. The flush returns 256 in a full round and 160 in the last one.
        QCOMPARE(pluginFlushStash(true), expected - answered);
        answered = expected;
        // The plug-in's records and the captured lines grow with the number of calls. Dropping
        // them each round keeps the test's own bookkeeping out of the measured memory.
        pluginReset();
        m_log->clear();
        peakKib = std::max(peakKib, statusKib("VmRSS"));
    }
    if (peakKnown)
        peakKib = std::max(peakKib, statusKib("VmHWM"));
    // Comes before join() so that a sender still blocked in send returns and the join cannot hang.
    // It also ends the connection, which the last check waits for.
    flood.shutdown();
    sender.join();

    QCOMPARE(configuredCap, std::size_t(cap));
    QCOMPARE(answered, calls);
    const qint64 growthKib = peakKib - rssBefore;
    qInfo("flood of %d calls: resident size grew by at most %lld KiB (cap %zu)", calls, growthKib,
          configuredCap);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The sanitizers keep freed memory in quarantine; the bound is for plain builds.
    QVERIFY2(growthKib < boundKib, qPrintable(QStringLiteral("grew by %1 KiB").arg(growthKib)));
#else
    Q_UNUSED(boundKib)
#endif
    QTRY_VERIFY_WITH_TIMEOUT(unregistered(m_server, sd), 20000);
}

void tst_KPeloraIpcServer::partialFramesAreBounded_data()
{
    QTest::addColumn<QByteArray>("variable");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<int>("connections");
    QTest::addColumn<int>("held"); // connections whose part of a frame is kept
    QTest::addColumn<QString>("reason");

    // 300 KiB of a 400 KiB frame each: three fit in 1 MiB, the rest are closed as they pass it
    // (and one of the three still has room to complete its frame).
    QTest::newRow("past the budget")
        << QByteArray("PELORA_MAX_PENDING_BYTES") << QByteArray("1048576") << 6 << 3
        << QStringLiteral(
               "the frames in progress of all connections would hold more than 1048576 bytes");
    // Nothing completes the two partial frames, so both connections run into the 200 ms and none
    // is held.
    QTest::newRow("past the timeout")
        << QByteArray("PELORA_FRAME_TIMEOUT_MS") << QByteArray("200") << 2 << 0
        << QStringLiteral("a frame stayed incomplete for 200 ms");
}

void tst_KPeloraIpcServer::partialFramesAreBounded()
{
    QFETCH(QByteArray, variable);
    QFETCH(QByteArray, value);
    QFETCH(int, connections);
    QFETCH(int, held);
    QFETCH(QString, reason);
    const EnvironmentGuard bound(variable.constData(), value);
    restartServer();

    KRawIpcClient healthy;
    QVERIFY(connectClient(m_server, healthy) != 0);
    const QByteArray call = paddedCall("held", 400 * 1024);
    // Three parts of 307200 bytes make 921600, below the budget of 1048576; a fourth would make
    // 1228800. The 126976 bytes left over are enough for the remaining 100 KiB or so of one held
    // frame.
    constexpr int part = 300 * 1024;

    std::vector<std::unique_ptr<DeafClient>> clients;
    std::vector<quint32> sds;
    std::vector<quint64> ids;
    // The connections come one after the other, each read before the next one sends. This decides
    // which ones fit the budget: the first ones are held and the later ones closed, so the index
    // alone tells what to expect.
    for (int i = 0; i < connections; ++i) {
        clients.emplace_back(new DeafClient);
        const QSet<quint32> before = descriptors(m_server);
        QVERIFY(clients.back()->connectTo(KRawIpcClient::serverPath()));
        QTRY_VERIFY_WITH_TIMEOUT(addedDescriptor(m_server, before) != 0, 20000);
        sds.push_back(addedDescriptor(m_server, before));
        ids.push_back(m_server->connectionId(sds.back()));
        const bool sent = clients.back()->sendServing(call.left(part));
        // A connection beyond the bound may be closed while it is still sending, so a failed send
        // is accepted from index held on and not before it.
        QVERIFY(sent || i >= held);
        // Read by the server (or closed for it) before the next one sends.
        QTRY_VERIFY_WITH_TIMEOUT(unregistered(m_server, sds.back()) || unreadBytes(sds.back()) == 0,
                                 20000);
    }

    for (int i = 0; i < connections; ++i) {
        if (i < held) {
            QVERIFY2(!unregistered(m_server, sds[i]), "a connection within the bound was closed");
            continue;
        }
        // The client's end and the registry are checked separately, since either side can be the
        // first to show the close.
        QTRY_VERIFY2_WITH_TIMEOUT(clients[i]->closedByServer(), "the connection was kept", 20000);
        QTRY_VERIFY_WITH_TIMEOUT(unregistered(m_server, sds[i]), 20000);
        // One line names the connection and the reason.
        const QStringList lines =
            m_log->lines(QStringLiteral("quen"))
                .filter(QStringLiteral("connection %1 (socket %2)").arg(ids[i]).arg(sds[i]));
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.first().contains(reason), qPrintable(lines.first()));
    }
    // Counted by reason over all connections: 3 lines in the budget's row (6 less 3) and 2 in the
    // timeout's row. One more would mean that a held connection or the healthy one was closed for
    // it too.
    QCOMPARE(m_log->lines(QStringLiteral("quen")).filter(reason).size(), connections - held);

    // The others are served meanwhile; a held frame that completes is answered, and its bytes
    // go back to the budget: a new connection fits again.
    healthy.call("send_completion_msg", KRawIpcClient::streamArgs("unaffected", 1), 7);
    QTRY_COMPARE_WITH_TIMEOUT(healthy.replies().size(), 1, 20000);
    if (held > 0) {
        // Read after the healthy client has its reply, so that its call is already in the number
        // and the next increase belongs to the completed frame.
        const int invokes = pluginCounter("invokes");
        QVERIFY(clients[0]->sendServing(call.mid(part)));
        // The plug-in's counter stands in for the reply, because this client never reads what it
        // is sent.
        QTRY_COMPARE_WITH_TIMEOUT(pluginCounter("invokes"), invokes + 1, 20000);
        DeafClient late;
        const QSet<quint32> before = descriptors(m_server);
        QVERIFY(late.connectTo(KRawIpcClient::serverPath()));
        QTRY_VERIFY_WITH_TIMEOUT(addedDescriptor(m_server, before) != 0, 20000);
        const quint32 lateSd = addedDescriptor(m_server, before);
        // The completed frame no longer counts, which leaves two parts, 614400 bytes. The new part
        // brings the sum back to 921600, within the budget; had the bytes not been returned, it
        // would be refused.
        QVERIFY(late.sendServing(call.left(part)));
        QTRY_COMPARE_WITH_TIMEOUT(unreadBytes(lateSd), 0, 20000);
        // A round trip behind the late part: by the time this reply arrives the server has had its
        // chance to close the new connection, so finding it registered means that it was accepted.
        healthy.call("send_completion_msg", KRawIpcClient::streamArgs("after", 1), 8);
        QTRY_COMPARE_WITH_TIMEOUT(healthy.replies().size(), 2, 20000);
        QVERIFY2(!unregistered(m_server, lateSd), "the budget was not given back");
    }
}

PELORA_TEST_GUILESS_MAIN(tst_KPeloraIpcServer)
#include "tst_kpeloraipcserver.moc"
