/*
 * Checks what a client receives, what reaches the plug-in and what the log records when calls
 * arrive at the service handler. Requests go in through KRawIpcClient, a scripted plug-in produces
 * the pieces, and the first piece comes back as the reply to the call while later ones come as
 * pushes. Each test gets its own server, whereas one log capture serves the whole run and is
 * cleared before each test, so that line counts belong to one test. Because the work is
 * asynchronous, the socket tests wait for a positive sign, such as a later reply, before they
 * check that something did not happen.
 */
#include "klogcapture.h"
#include "krawipcclient.h"
#include "kservertesthelpers.h"

#include "kpeloraserviceshandler.h"
#include "kpeloraipcserver.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QTest>

#include <memory>

using namespace kservertest;
using Kind = KRawIpcClient::Kind;

namespace {

// The text spells out a lambda's signature with its parameter type. It carries no socket
// descriptor, so its count covers the replies of all connections.
const QString kReplyLine = QStringLiteral(
    "KPeloraServicesHandler::peloraIpcCall::<lambda(const KPeloraIpcResult&)>::operator() ");

// With the descriptor in the text, a count of this line belongs to one connection.
QString callLine(quint32 socketDescriptor)
{
    return QStringLiteral("KPeloraServicesHandler::peloraIpcCall m_socketDescriptor: %1")
        .arg(socketDescriptor);
}

// Searches from the end, so the newest record wins when an action was used by several tests.
// Without a match the empty object makes the caller's comparisons fail on empty strings.
QJsonObject lastRecord(const QString& action)
{
    const QJsonArray records = pluginRecords();
    for (int i = records.size() - 1; i >= 0; --i) {
        const QJsonObject record = records.at(i).toObject();
        if (record.value(QStringLiteral("action")).toString() == action)
            return record;
    }
    return {};
}

} // namespace

// The per-connection service handler, driven over a real socket with raw frames: how a call
// becomes a request and its first result the reply.
class tst_KPeloraServicesHandler : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void callBecomesRequestAndFirstResultTheReply();
    void clientSocketDescriptorDoesNotRedirect();
    void firstResult_data();
    void firstResult();
    void newChatMsgFromClientIsNeverAnswered();
    void callWithoutServerLeavesNoTrace();
    void firstResultAfterConnectionFinishedIsDropped();

private:
    std::unique_ptr<KLogCapture> m_log;
    KPeloraIpcServer* m_server = nullptr;
};

void tst_KPeloraServicesHandler::initTestCase()
{
    // A failure here makes QtTest skip all the test functions, so none of them runs without its
    // plug-in.
    QVERIFY2(!qEnvironmentVariableIsEmpty("PELORA_ADDONS_BASE"),
             "the test needs the scripted plug-in (PELORA_ADDONS_BASE)");
    m_log.reset(new KLogCapture);
}

void tst_KPeloraServicesHandler::init()
{
    // Cleared before the server starts, so that lines from the previous test do not enter the
    // counts.
    m_log->clear();
    m_server = new KPeloraIpcServer;
    m_server->serve();
    QVERIFY(registry(m_server)->m_localServer->isServing());
}

void tst_KPeloraServicesHandler::cleanup()
{
    delete m_server;
    m_server = nullptr;
}

void tst_KPeloraServicesHandler::callBecomesRequestAndFirstResultTheReply()
{
    KRawIpcClient client;
    const quint32 sd = connectClient(m_server, client);
    QVERIFY(sd != 0);
    client.call("send_completion_msg", KRawIpcClient::streamArgs("t1", 2), 5);
    // Two pieces were asked for, so two messages are due: one reply and one push.
    QTRY_COMPARE_WITH_TIMEOUT(client.messages().size(), 2, 20000);

    QCOMPARE(m_log->count(callLine(sd)), 1);
    const QJsonObject record = lastRecord(QStringLiteral("send_completion_msg"));
    QCOMPARE(record.value(QStringLiteral("component")).toString(),
             QStringLiteral("chat_completion"));
    QCOMPARE(record.value(QStringLiteral("request"))
                 .toObject()
                 .value(QStringLiteral("request_id"))
                 .toString(),
             QStringLiteral("t1"));

    const KRawIpcClient::Message reply = client.messages().at(0);
    QCOMPARE(reply.kind, Kind::Reply);
    QCOMPARE(reply.name, std::string("peloraIpcCall"));
    // The sequence id given to the call comes back in its reply, which is how a client can match
    // the two.
    QCOMPARE(reply.seqid, 5);
    QCOMPARE(reply.result.state, 0);
    QCOMPARE(reply.result.resultMap.at("taskId"), std::string("t1"));
    // The fallback of -1 keeps a missing or non-numeric seq from passing as piece 0.
    QCOMPARE(KRawIpcClient::pieceOf(reply.result.resultMap).value(QStringLiteral("seq")).toInt(-1),
             0);
    QCOMPARE(m_log->count(kReplyLine), 1);

    // The later piece found this connection through the request's contextMap.
    const KRawIpcClient::Message push = client.messages().at(1);
    QCOMPARE(push.kind, Kind::Push);
    QCOMPARE(push.arg.argMap.at("taskId"), std::string("t1"));
    QCOMPARE(push.arg.argMap.at("msg_finished"), std::string("true"));
    // One push line for two pieces: the first piece went out as the reply and is not logged as a
    // push.
    QCOMPARE(m_log->count(pushLine(sd)), 1);
}

void tst_KPeloraServicesHandler::clientSocketDescriptorDoesNotRedirect()
{
    KRawIpcClient client;
    const quint32 sd = connectClient(m_server, client);
    // The real descriptor must not happen to be 99, or the counts below could not tell the
    // connection's own number from the one the client claims.
    QVERIFY(sd != 0 && sd != 99);
    KRawIpcClient::WireMap args = KRawIpcClient::streamArgs("t2", 2);
    args["socketDescriptor"] = "99";
    client.call("send_completion_msg", args);
    QTRY_COMPARE_WITH_TIMEOUT(client.messages().size(), 2, 20000);

    // Both pieces, 0 and 1, reached the calling client in order, although its arguments named
    // another descriptor.
    QCOMPARE(sequence(client, "t2"), range(0, 2));
    QCOMPARE(m_log->count(callLine(sd)), 1);
    QCOMPARE(m_log->count(pushLine(sd)), 1);
    QCOMPARE(m_log->count(pushLine(99)), 0);
}

void tst_KPeloraServicesHandler::firstResult_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<int>("pieces");
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("finished"); // empty: the map must be empty

    QTest::newRow("msg_finished false travels as the text false")
        << "send_completion_msg" << 2 << 0 << "false";
    // A stream of one piece has its first and last piece in one, so the reply already says true;
    // with two pieces it says false.
    QTest::newRow("msg_finished true travels as the text true")
        << "send_completion_msg" << 1 << 0 << "true";
    QTest::newRow("refused action is state 4 with an empty map")
        << "no_such_action" << 1 << 4 << "";
}

void tst_KPeloraServicesHandler::firstResult()
{
    QFETCH(QString, action);
    QFETCH(int, pieces);
    QFETCH(int, state);
    QFETCH(QString, finished);

    KRawIpcClient client;
    QVERIFY(connectClient(m_server, client) != 0);
    const int invokesBefore = pluginCounter("invokes");
    client.call(action.toStdString(), KRawIpcClient::streamArgs("first", pieces), 9);
    // An empty finished marks the refused action, which gives a single message. Otherwise the wait
    // covers all pieces, so the stream has ended before the test does.
    QTRY_COMPARE_WITH_TIMEOUT(client.messages().size(), finished.isEmpty() ? 1 : pieces, 20000);

    const KRawIpcClient::Message reply = client.messages().first();
    QCOMPARE(reply.kind, Kind::Reply);
    QCOMPARE(reply.seqid, 9);
    QCOMPARE(reply.result.state, state);
    if (finished.isEmpty()) {
        QVERIFY2(reply.result.resultMap.empty(), "a refusal carried a result map");
        // The refusal came before the plug-in was invoked, so its counter has not moved.
        QCOMPARE(pluginCounter("invokes"), invokesBefore);
    } else {
        QCOMPARE(reply.result.resultMap.at("msg_finished"), finished.toStdString());
        QCOMPARE(reply.result.resultMap.at("taskId"), std::string("first"));
    }
}

void tst_KPeloraServicesHandler::newChatMsgFromClientIsNeverAnswered()
{
    KRawIpcClient client;
    QVERIFY(connectClient(m_server, client) != 0);
    kpeloraipc::PeloraIpcArg arg;
    arg.action = "send_completion_msg";
    arg.argMap = KRawIpcClient::streamArgs("pushed-in", 1);
    // Sent as an ordinary call, not a one-way one, so a client would normally expect an answer
    // with sequence id 7.
    client.send(KRawIpcClient::frame(
        KRawIpcClient::callMessage("newChatMsg", apache::thrift::protocol::T_CALL, 7, arg)));
    // Serves as a marker: frames of a connection are handled in order, so once reply 8 is here, an
    // answer to 7 would have been here before it.
    client.call("no_such_action", {}, 8);
    QTRY_COMPARE_WITH_TIMEOUT(client.replies().size(), 1, 20000);

    // Both frames were handled in order; only the second was answered.
    QCOMPARE(client.messages().size(), 1);
    QCOMPARE(client.messages().first().seqid, 8);
    QCOMPARE(m_log->countPrefix(
                 QStringLiteral("KPeloraServicesHandler::peloraIpcCall m_socketDescriptor:")),
             1);
    // The call line counted above and kReplyLine share this prefix, so one answered call accounts
    // for both lines.
    QCOMPARE(m_log->countPrefix(QStringLiteral("KPeloraServicesHandler::")), 2);
    QVERIFY(client.isConnected());
}

void tst_KPeloraServicesHandler::callWithoutServerLeavesNoTrace()
{
    // Built directly, with no server and no socket; 12 is just a number for the descriptor.
    const auto handler = std::make_shared<KPeloraServicesHandler>(nullptr, 12);
    bool answered = false;
    kpeloraipc::PeloraIpcArg arg;
    arg.action = "send_completion_msg";
    handler->peloraIpcCall([&answered](const kpeloraipc::PeloraIpcResult&) { answered = true; },
                           arg);
    // Gives an answer that was queued instead of delivered at once the chance to arrive before the
    // check.
    QCoreApplication::processEvents();
    QVERIFY(!answered);
    QCOMPARE(m_log->countPrefix(QStringLiteral("KPeloraServicesHandler::")), 0);
}

void tst_KPeloraServicesHandler::firstResultAfterConnectionFinishedIsDropped()
{
    // Request x streams two pieces with a pause between them; request y, sent right behind it,
    // is served after x's last piece. The client goes after x's reply. The case is shown only
    // when the connection's finish was handled before x's second piece (and so before y's
    // first); a slower machine gets a longer pause.
    for (int pause : {300, 1500, 6000}) {
        // A repeated round has to start from zero, since the reply lines of an earlier round would
        // add to the count.
        m_log->clear();
        KRawIpcClient client;
        const quint32 sd = connectClient(m_server, client);
        QVERIFY(sd != 0);
        client.call("send_completion_msg",
                    KRawIpcClient::streamArgs("x", 2, {{QStringLiteral("intervalMs"), pause}}), 1);
        client.call("send_completion_msg", KRawIpcClient::streamArgs("y", 2), 2);
        QTRY_COMPARE_WITH_TIMEOUT(client.replies().size(), 1, 20000);
        QCOMPARE(client.replies().first().seqid, 1);
        client.abort();
        QTRY_VERIFY_WITH_TIMEOUT(unregistered(m_server, sd), 20000);
        // Read straight after the connection is seen to be gone. Zero push lines means that x's
        // second piece was still to come; one or more leaves the order unproven, and the round is
        // not judged.
        const bool finishedFirst = m_log->count(pushLine(sd)) == 0;

        // Both later pieces went by; a request served after y then shows that y's first result
        // has been through the reply path too.
        QTRY_COMPARE_WITH_TIMEOUT(m_log->count(pushLine(sd)), 2, 20000);
        // Both requests had reached the handler before the abort; without y there would be no late
        // first result to look at.
        QCOMPARE(m_log->count(callLine(sd)), 2);
        // A connection of its own, since the first client is gone. Its single piece is its reply
        // and adds no push line.
        KRawIpcClient witness;
        QVERIFY(connectClient(m_server, witness) != 0);
        witness.call("send_completion_msg", KRawIpcClient::streamArgs("w", 1));
        QTRY_COMPARE_WITH_TIMEOUT(witness.replies().size(), 1, 20000);
        if (!finishedFirst)
            continue;

        // A third line would be y's first result, which has no connection left to go to.
        QVERIFY2(m_log->count(kReplyLine) == 2, // x's reply and the witness's
                 "a first result for a finished connection went through the reply path");
        return;
    }
    // Not reaching the needed order is a matter of timing and says nothing about the handler, so
    // the test is skipped, not failed.
    QSKIP("the machine never handled the finish before the first result");
}

QTEST_GUILESS_MAIN(tst_KPeloraServicesHandler)
#include "tst_kpeloraserviceshandler.moc"
