// KPeloraClient against the real pelora-host serving the scripted test plug-in, and, for input
// the real server never sends, against a raw local socket peer that writes chosen frames.

#include "kpeloraclient.h"

#include "../e2e/kforeignlistener.h"
#include "../e2e/ktesthost.h"

#include "KPeloraServices.h"
#include "kservicewire.h"
#include "kwireframe.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QFile>
#include <QTemporaryDir>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <thrift/TApplicationException.h>

#include <csignal>
#include <memory>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using apache::thrift::TApplicationException;
using apache::thrift::protocol::TMessageType;
using ArgMap = KPeloraClient::ArgMap;

// QTest::addColumn and QFETCH carry a value through QVariant, so the function type used as a
// column in serverInput_data must be a declared metatype. The macro specialises a Qt template and
// so has to stand outside the anonymous namespace below.
Q_DECLARE_METATYPE(std::function<QByteArray(qint32)>)

namespace {

// Upper bound in milliseconds for each wait. The QTRY macros and QSignalSpy::wait return as soon
// as their condition holds, so a large value costs time only when a test is about to fail.
const int kWait = 20000;

// The script travels as a string inside the argument map: it is packed as compact JSON under
// "data", next to the task id that comes back in every piece's map and lets a test tell its own
// results apart.
ArgMap scriptArgs(const QString& taskId, const QJsonObject& script)
{
    return ArgMap{{QStringLiteral("taskId"), taskId},
                  {QStringLiteral("component"), QStringLiteral("chat_completion")},
                  {QStringLiteral("data"),
                   QString::fromUtf8(QJsonDocument(script).toJson(QJsonDocument::Compact))}};
}

// The inverse of the "data" packing, for results. A missing or malformed text parses to a null
// document and so to an empty object; callers read "seq" with a default of -1, which makes such a
// piece fail the order checks instead of passing as piece 0.
QJsonObject pieceOf(const ArgMap& result)
{
    return QJsonDocument::fromJson(result.value(QStringLiteral("data")).toUtf8()).object();
}

// Body is any type with a Thrift write(protocol) method: the generated argument and result
// records, an exception, or EmptyStruct. The message is serialised before the function returns, so
// a body that points at the caller's locals is enough.
template <typename Body>
QByteArray frameOf(const std::string& name, TMessageType type, qint32 sequenceId, const Body& body)
{
    return kwire::frame(kwire::bytesOf(kwire::message(name, type, sequenceId, body)));
}

// A structure with no fields: a reply record without its result.
struct EmptyStruct
{
    // Has the signature that frameOf needs from a body. With no field written, the client finds a
    // well-formed reply whose result is absent, which is a different failure from bytes it cannot
    // parse.
    uint32_t write(apache::thrift::protocol::TProtocol* protocol) const
    {
        return protocol->writeStructBegin("empty") + protocol->writeFieldStop()
            + protocol->writeStructEnd();
    }
};

QByteArray replyFrame(qint32 sequenceId, qint32 state)
{
    kpeloraipc::PeloraIpcResult result;
    result.state = state;
    result.resultMap = {{"taskId", "t"}};
    kpeloraipc::KPeloraServices_peloraIpcCall_presult presult;
    // The generated record holds only a pointer to the result, so result has to outlive the
    // frameOf call below.
    presult.success = &result;
    // The generated writer puts the result out only when this flag is set. Without it the frame
    // would be the same as one built from EmptyStruct, and the client would treat it as a protocol
    // error.
    presult.__isset.success = true;
    return frameOf("peloraIpcCall", apache::thrift::protocol::T_REPLY, sequenceId, presult);
}

// A push is a call in the other direction: the server sends newChatMsg as T_CALL with a sequence
// id of its own, and the client owes a reply under that id. The single piece is marked finished,
// which serverInput checks on the received map.
QByteArray pushFrame(qint32 sequenceId)
{
    kpeloraipc::PeloraIpcArg arg;
    arg.argMap = {{"data", "{}"}, {"msg_finished", "true"}, {"taskId", "t"}};
    kpeloraipc::KPeloraServices_newChatMsg_pargs pargs;
    pargs.arg = &arg;
    return frameOf("newChatMsg", apache::thrift::protocol::T_CALL, sequenceId, pargs);
}

// One message read from the front of a frame stream: its header and the frame's size.
struct Message
{
    std::string name;
    TMessageType type = apache::thrift::protocol::T_CALL;
    qint32 sequenceId = -1;
    int frameSize = 0;
    kpeloraipc::PeloraIpcResult result; // the answer of a newChatMsg reply
    std::string exceptionText;
};

// Returns false while the stream does not yet hold a whole frame, so a caller can append more
// bytes and try again. On success the frame is gone from the stream and any bytes after it stay
// for the next message.
bool takeMessage(QByteArray& stream, Message* message)
{
    QByteArray payload;
    if (!kwire::takeFrame(stream, &payload))
        return false;
    const kwire::ServiceMessage read = kwire::readServiceMessage(payload);
    message->name = read.name;
    message->type = read.type;
    message->sequenceId = read.seqid;
    // Only the client's answer to a push carries a result of interest here. For other messages,
    // message->result keeps what it had, so callers pass a fresh Message.
    if (read.type == apache::thrift::protocol::T_REPLY && read.name == "newChatMsg")
        message->result = read.result;
    message->exceptionText = read.exceptionText;
    // Adds the four bytes of the length prefix that takeFrame has stripped: a payload of 5 bytes
    // counts as a frame of 9.
    message->frameSize = payload.size() + 4;
    return true;
}

} // namespace

// Most tests share the one host started in initTestCase, each with its own client and therefore
// its own connection. A test that kills the server, needs other settings or plays the server
// itself makes its own KTestRuntime, so that its socket path is separate and the shared host still
// ends normally in cleanupTestCase.
class KPeloraClientTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();

    // Qt Test pairs a slot with the one of the same name plus "_data" and runs it once per row, so
    // the two names must be changed together.
    void replyThenPushesInOrder_data();
    void replyThenPushesInOrder();
    void refusedActionRepliesState4();
    void pipelinedCallsGetTheirOwnReplies();
    void callWithoutReplyTimesOut();
    void pushesBeyondServerBoundStillFlow();
    void connectFailureReported_data();
    void connectFailureReported();
    void callWithoutConnectionFails();
    void serverOfAnotherUserGetsNothing();
    void connectionEndReported_data();
    void connectionEndReported();
    void deletedInsideReply();
    void serverInput_data();
    void serverInput();

    void callObjectStreamsParsedPieces();
    void hostKilledFailsEveryRunningCall();
    void callTimeouts_data();
    void callTimeouts();
    void connectOutcomeAfterReturn_data();
    void connectOutcomeAfterReturn();

private:
    // Declared before the host because the host is built from a reference to it: members are
    // destroyed in reverse order, so the host goes first.
    std::unique_ptr<KTestRuntime> m_runtime;
    std::unique_ptr<KTestHost> m_host;
};

// A failing QVERIFY2 returns from this slot at once and makes Qt Test skip the test functions. The
// runtime is therefore checked before a host is made from it, and the host must be serving before
// a test connects.
void KPeloraClientTest::initTestCase()
{
    m_runtime = std::make_unique<KTestRuntime>();
    QVERIFY2(m_runtime->isValid(), "needs PELORA_TEST_BIN and a writable XDG_RUNTIME_DIR");
    m_host = std::make_unique<KTestHost>(*m_runtime);
    m_host->start();
    QVERIFY2(m_host->waitServing(), qPrintable(m_host->standardError()));
}

void KPeloraClientTest::cleanupTestCase()
{
    // Qt Test runs this slot even after initTestCase failed, and there may be no host then.
    if (!m_host)
        return;
    // The shared host must take SIGTERM as a request to shut down: the checks below want a normal
    // exit with code 0, not death by the signal. A host that crashed during an earlier test is
    // caught here as well.
    m_host->sendSignal(SIGTERM);
    QVERIFY(m_host->waitFinished());
    QCOMPARE(m_host->process().exitStatus(), QProcess::NormalExit);
    QVERIFY2(m_host->process().exitCode() == 0, qPrintable(m_host->standardError()));
}

void KPeloraClientTest::replyThenPushesInOrder_data()
{
    QTest::addColumn<QJsonObject>("script");
    QTest::addColumn<int>("pieces");
    // The first piece travels as the reply to the call and only the later ones as pushes, so one
    // piece means a reply and no push, while 40 pieces mean one reply and 39 pushes.
    QTest::newRow("single piece is the reply") << QJsonObject{{"pieces", 1}} << 1;
    QTest::newRow("pieces from the plug-in thread")
        << QJsonObject{{"pieces", 40}, {"intervalMs", 1}} << 40;
    QTest::newRow("pieces delivered inside invoke")
        << QJsonObject{{"pieces", 25}, {"inline", true}} << 25;
    // With 300000 characters of text per piece a message is unlikely to arrive in one read, so
    // this row also exercises the joining of partial frames. The text's length is compared for
    // this row alone.
    QTest::newRow("large pieces") << QJsonObject{{"pieces", 4}, {"size", 300000}} << 4;
}

void KPeloraClientTest::replyThenPushesInOrder()
{
    QFETCH(QJsonObject, script);
    QFETCH(int, pieces);

    KPeloraClient client;
    // Each result in arrival order: the reply first, with its state.
    QList<QPair<QString, ArgMap>> results;
    // Call ids are positive, so -1 cannot be mistaken for a real one before the first reply. Each
    // reply overwrites the value, and the wait for the last call's refusal below relies on that.
    qint32 replyCallId = -1;
    // Replies and pushes go into one list because the order between the two signals is under test;
    // two separate spies would lose it.
    connect(&client, &KPeloraClient::replyReceived, this,
            [&](qint32 callId, qint32 state, const ArgMap& map) {
                replyCallId = callId;
                results.append({QStringLiteral("reply %1").arg(state), map});
            });
    connect(&client, &KPeloraClient::pushReceived, this, [&](const ArgMap& map) {
        results.append({QStringLiteral("push"), map});
    });
    QSignalSpy failures(&client, &KPeloraClient::callFailed);

    client.connectToServer(m_runtime->socketPath());
    // The call is made without waiting for the connection. The client has to keep it and send it
    // once the connection stands.
    const qint32 callId = client.call(QStringLiteral("send_completion_msg"),
                                      scriptArgs(QStringLiteral("order"), script));
    QVERIFY(callId > 0);
    QTRY_COMPARE_WITH_TIMEOUT(results.size(), pieces, kWait);

    QCOMPARE(replyCallId, callId);
    QCOMPARE(failures.count(), 0);
    QCOMPARE(client.pendingCallCount(), 0);
    for (int i = 0; i < pieces; ++i) {
        const ArgMap& map = results.at(i).second;
        // Index 0 must be the reply with state 0 and every later index a push, so a push that
        // overtakes the reply fails here even if all pieces arrive.
        QCOMPARE(results.at(i).first, i == 0 ? QStringLiteral("reply 0") : QStringLiteral("push"));
        QCOMPARE(map.value("taskId"), QStringLiteral("order"));
        QCOMPARE(pieceOf(map).value("seq").toInt(-1), i);
        // Only the last piece may carry "true": with 25 pieces that is index 24, and indexes 0 to
        // 23 must say "false".
        QCOMPARE(map.value("msg_finished"),
                 i + 1 == pieces ? QStringLiteral("true") : QStringLiteral("false"));
        if (script.contains("size"))
            QCOMPARE(pieceOf(map).value("text").toString().size(), script.value("size").toInt());
    }
    // Nothing more arrives after the last piece: a later call's refusal leaves the server after
    // anything of this request that is still on its way.
    const qint32 syncId = client.call(QStringLiteral("no_such_action"), {});
    // Waits on the call id, not on the list's size, so that a stray late push cannot end the wait.
    // The size check that follows then allows exactly one new entry, the refusal.
    QTRY_COMPARE_WITH_TIMEOUT(replyCallId, syncId, kWait);
    QCOMPARE(results.size(), pieces + 1);
    QCOMPARE(results.last().first, QStringLiteral("reply 4"));
}

void KPeloraClientTest::refusedActionRepliesState4()
{
    KPeloraClient client;
    QSignalSpy replies(&client, &KPeloraClient::replyReceived);
    QSignalSpy pushes(&client, &KPeloraClient::pushReceived);
    client.connectToServer(m_runtime->socketPath());
    const qint32 callId =
        client.call(QStringLiteral("no_such_action"),
                    scriptArgs(QStringLiteral("refused"), QJsonObject{{"pieces", 3}}));
    QTRY_COMPARE_WITH_TIMEOUT(replies.count(), 1, kWait);
    QCOMPARE(replies.at(0).at(0).toInt(), callId);
    QCOMPARE(replies.at(0).at(1).toInt(), 4);
    // A refusal carries no result map, not even the task id that the call was made with, so a
    // client can match it only by the call id.
    QVERIFY(replies.at(0).at(2).value<ArgMap>().isEmpty());
    // A later call on the same connection is still served, and no piece of the refused one shows.
    client.call(QStringLiteral("send_completion_msg"),
                scriptArgs(QStringLiteral("after"), QJsonObject{{"pieces", 1}}));
    QTRY_COMPARE_WITH_TIMEOUT(replies.count(), 2, kWait);
    QCOMPARE(replies.at(1).at(1).toInt(), 0);
    // The second request has a single piece, which is its reply. A push seen here could therefore
    // only be one of the three pieces asked for in the refused call.
    QCOMPARE(pushes.count(), 0);
}

void KPeloraClientTest::pipelinedCallsGetTheirOwnReplies()
{
    KPeloraClient client;
    QHash<qint32, QString> taskOfReply;
    connect(&client, &KPeloraClient::replyReceived, this,
            [&](qint32 callId, qint32, const ArgMap& map) {
                taskOfReply.insert(callId, map.value("taskId"));
            });
    client.connectToServer(m_runtime->socketPath());
    // All three go out before the connection is even up.
    QHash<qint32, QString> taskOfCall;
    // Each task asks for two pieces, so pushes of the three streams may mix with the replies. Only
    // replies are recorded, each under the call id it was matched to.
    for (const QString& task : {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")})
        taskOfCall.insert(client.call(QStringLiteral("send_completion_msg"),
                                      scriptArgs(task, QJsonObject{{"pieces", 2}})),
                          task);
    // The hash is keyed by call id, so three entries prove that the ids are distinct; a repeated
    // id would have overwritten an earlier task.
    QCOMPARE(taskOfCall.size(), 3);
    QTRY_COMPARE_WITH_TIMEOUT(taskOfReply.size(), 3, kWait);
    // Comparing the hashes checks each pair of id and task and ignores the order in which the
    // replies came, which the test leaves open.
    QCOMPARE(taskOfReply, taskOfCall);
}

void KPeloraClientTest::callWithoutReplyTimesOut()
{
    KPeloraClient client;
    client.setCallTimeout(300);
    QSignalSpy failures(&client, &KPeloraClient::callFailed);
    QSignalSpy replies(&client, &KPeloraClient::replyReceived);
    client.connectToServer(m_runtime->socketPath());
    // No piece at all: the request never gets a reply.
    const qint32 silent =
        client.call(QStringLiteral("send_completion_msg"),
                    scriptArgs(QStringLiteral("silent"), QJsonObject{{"pieces", 0}}));
    QTRY_COMPARE_WITH_TIMEOUT(failures.count(), 1, kWait);
    QCOMPARE(failures.at(0).at(0).toInt(), silent);
    QCOMPARE(failures.at(0).at(1).value<KPeloraClient::Error>(), KPeloraClient::Timeout);
    QCOMPARE(client.pendingCallCount(), 0);
    // A timeout ends the one call and leaves the connection up, since other calls may still be
    // running on it.
    QVERIFY(client.isConnected());

    // The connection goes on serving.
    client.setCallTimeout(0);
    client.call(QStringLiteral("send_completion_msg"),
                scriptArgs(QStringLiteral("next"), QJsonObject{{"pieces", 1}}));
    QTRY_COMPARE_WITH_TIMEOUT(replies.count(), 1, kWait);
    QCOMPARE(failures.count(), 1);
}

void KPeloraClientTest::pushesBeyondServerBoundStillFlow()
{
    // The server cuts off a connection with more than 4096 unanswered pushes; a client that
    // answers every push receives a longer stream in full.
    const int pieces = 10000;
    KPeloraClient client;
    int received = 0;
    int lastSeq = -1;
    bool inOrder = true;
    QString lastFinished;
    // Fed by both signals, because the first piece comes as the reply. lastSeq starts at -1 so
    // that piece 0 is the expected first one, and inOrder stays false once a gap, a repeat or an
    // unreadable piece was seen.
    auto take = [&](const ArgMap& map) {
        const int seq = pieceOf(map).value("seq").toInt(-1);
        inOrder = inOrder && seq == lastSeq + 1;
        lastSeq = seq;
        lastFinished = map.value("msg_finished");
        ++received;
    };
    connect(&client, &KPeloraClient::replyReceived, this,
            [&](qint32, qint32, const ArgMap& map) { take(map); });
    connect(&client, &KPeloraClient::pushReceived, this, take);
    QSignalSpy closed(&client, &KPeloraClient::disconnected);
    client.connectToServer(m_runtime->socketPath());
    client.call(
        QStringLiteral("send_completion_msg"),
        scriptArgs(QStringLiteral("long"), QJsonObject{{"pieces", pieces}, {"intervalMs", 0}}));
    // Also ends when the server closes the connection, so a cut-off is reported at once and by
    // name instead of after the full minute. With 10000 pieces there are 9999 pushes, more than
    // twice the bound.
    QTRY_VERIFY_WITH_TIMEOUT(received == pieces || !closed.isEmpty(), 60000);
    QVERIFY2(closed.isEmpty(), "the server closed the connection");
    QCOMPARE(received, pieces);
    QVERIFY(inOrder);
    QCOMPARE(lastFinished, QStringLiteral("true"));
}

void KPeloraClientTest::connectFailureReported_data()
{
    QTest::addColumn<bool>("leaveStaleSocket");
    QTest::newRow("no socket file") << false;
    QTest::newRow("socket file nobody listens on") << true;
}

void KPeloraClientTest::connectFailureReported()
{
    QFETCH(bool, leaveStaleSocket);
    KTestRuntime runtime;
    if (leaveStaleSocket) {
        // Bound but never listening: what a crashed server leaves behind.
        const QByteArray path = QFile::encodeName(runtime.socketPath());
        // Binding creates the socket file, and closing the descriptor does not remove it. A later
        // connect finds the file but no listener and is refused, unlike the first row, where the
        // path does not exist.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        qstrncpy(address.sun_path, path.constData(), sizeof address.sun_path);
        QCOMPARE(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }

    KPeloraClient client;
    QSignalSpy errors(&client, &KPeloraClient::errorOccurred);
    QSignalSpy failures(&client, &KPeloraClient::callFailed);
    QSignalSpy disconnects(&client, &KPeloraClient::disconnected);
    // Runs the two calls from inside the event loop, as an application's slot would, rather than
    // before the loop has started.
    QTimer::singleShot(0, &client, [&] {
        client.connectToServer(runtime.socketPath());
        client.call(QStringLiteral("send_completion_msg"), {});
    });
    QTRY_COMPARE_WITH_TIMEOUT(failures.count(), 1, kWait);
    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.at(0).at(0).value<KPeloraClient::Error>(), KPeloraClient::ConnectError);
    QVERIFY2(errors.at(0).at(1).toString().contains(runtime.socketPath()),
             qPrintable(errors.at(0).at(1).toString()));
    // Both errors are accepted because the call may be made while the attempt is still pending or
    // after it has already failed. Either way it has to fail exactly once.
    QVERIFY(failures.at(0).at(1).value<KPeloraClient::Error>() == KPeloraClient::ConnectError
            || failures.at(0).at(1).value<KPeloraClient::Error>() == KPeloraClient::NotConnected);
    // No connection ever stood, so its end must not be reported: a failed attempt shows as
    // errorOccurred alone.
    QCOMPARE(disconnects.count(), 0);
    QVERIFY(!client.isConnected());
}

void KPeloraClientTest::callWithoutConnectionFails()
{
    KPeloraClient client;
    QSignalSpy failures(&client, &KPeloraClient::callFailed);
    const qint32 callId = client.call(QStringLiteral("send_completion_msg"), {});
    QVERIFY(callId > 0);
    QCOMPARE(failures.count(), 0); // reported through the event loop, not inside call()
    QTRY_COMPARE_WITH_TIMEOUT(failures.count(), 1, kWait);
    QCOMPARE(failures.at(0).at(0).toInt(), callId);
    QCOMPARE(failures.at(0).at(1).value<KPeloraClient::Error>(), KPeloraClient::NotConnected);
}

void KPeloraClientTest::connectionEndReported_data()
{
    QTest::addColumn<bool>("killServer");
    QTest::newRow("server killed") << true;
    QTest::newRow("client disconnects") << false;
}

void KPeloraClientTest::connectionEndReported()
{
    QFETCH(bool, killServer);
    // A runtime and host of its own, since one row kills the server and the shared host has to
    // survive for the other tests.
    KTestRuntime runtime;
    KTestHost host(runtime);
    host.start();
    QVERIFY2(host.waitServing(), qPrintable(host.standardError()));

    KPeloraClient client;
    client.setCallTimeout(0); // only the end of the connection can end the call
    QSignalSpy errors(&client, &KPeloraClient::errorOccurred);
    QSignalSpy failures(&client, &KPeloraClient::callFailed);
    QSignalSpy disconnects(&client, &KPeloraClient::disconnected);
    QSignalSpy connects(&client, &KPeloraClient::connected);
    client.connectToServer(runtime.socketPath());
    const qint32 callId =
        client.call(QStringLiteral("send_completion_msg"),
                    scriptArgs(QStringLiteral("pending"), QJsonObject{{"pieces", 0}}));
    // The connection must stand before it is ended. Otherwise the test would measure a failed or
    // cancelled attempt, which is reported differently.
    QTRY_COMPARE_WITH_TIMEOUT(connects.count(), 1, kWait);

    if (killServer)
        host.sendSignal(SIGKILL);
    else
        client.disconnectFromServer();

    QTRY_COMPARE_WITH_TIMEOUT(disconnects.count(), 1, kWait);
    // Checked without another wait: once disconnected has been seen, the pending call must already
    // have been failed, and only once.
    QCOMPARE(failures.count(), 1);
    QCOMPARE(failures.at(0).at(0).toInt(), callId);
    QCOMPARE(failures.at(0).at(1).value<KPeloraClient::Error>(), KPeloraClient::ConnectionClosed);
    QVERIFY(failures.at(0).at(2).toString().contains(QLatin1String("connection closed")));
    // Only an end the client did not ask for is an error.
    QCOMPARE(errors.count(), killServer ? 1 : 0);
    if (killServer)
        QCOMPARE(errors.at(0).at(0).value<KPeloraClient::Error>(), KPeloraClient::ConnectionClosed);
    QVERIFY(!client.isConnected());
    QCOMPARE(client.pendingCallCount(), 0);
}

void KPeloraClientTest::deletedInsideReply()
{
    auto* client = new KPeloraClient;
    // The local pointer keeps its old value after the delete; the QPointer turns null and is what
    // the test can wait on.
    QPointer<KPeloraClient> guard(client);
    int pushesAfter = 0;
    // The lambda runs directly inside the client's emission, so the client is destroyed while its
    // own code is still on the stack. After emitting the signal the client must not touch its
    // members or go on parsing the rest of the read, where up to 19 pushes may be waiting.
    connect(client, &KPeloraClient::replyReceived, this,
            [&](qint32, qint32, const ArgMap&) { delete client; });
    connect(client, &KPeloraClient::pushReceived, this, [&](const ArgMap&) { ++pushesAfter; });
    client->connectToServer(m_runtime->socketPath());
    // Pieces delivered inside invoke reach the socket back to back, so the reply and pushes
    // tend to arrive in one read.
    client->call(
        QStringLiteral("send_completion_msg"),
        scriptArgs(QStringLiteral("delete"), QJsonObject{{"pieces", 20}, {"inline", true}}));
    QTRY_VERIFY_WITH_TIMEOUT(guard.isNull(), kWait);
    // The rest of the stream reaches the server's side of the connection before a second
    // client's refusal leaves it; by then the loop has run over whatever was left.
    KPeloraClient sync;
    QSignalSpy syncReplies(&sync, &KPeloraClient::replyReceived);
    sync.connectToServer(m_runtime->socketPath());
    sync.call(QStringLiteral("no_such_action"), {});
    QTRY_COMPARE_WITH_TIMEOUT(syncReplies.count(), 1, kWait);
    QCOMPARE(pushesAfter, 0);
}

void KPeloraClientTest::serverInput_data()
{
    // The input is a function of the call id because a reply frame must carry the id of the call
    // it answers, and that is known only once the test has made its call.
    QTest::addColumn<std::function<QByteArray(qint32)>>("input");
    QTest::addColumn<int>("expectedFailure"); // a KPeloraClient::Error, or -1 for none
    QTest::addColumn<bool>("staysConnected");
    QTest::addColumn<int>("expectedReplies");
    QTest::addColumn<int>("expectedPushes");
    QTest::addColumn<QString>(
        "expectedAnswer"); // "name type seq state|text" of the client's answer

    using F = std::function<QByteArray(qint32)>;
    // The expected answer reads as name, message type, sequence id and state. Type 2 is Thrift's
    // T_REPLY, so a push sent with id 77 must be answered under 77, not under an id from the
    // client's own calls.
    QTest::newRow("push answered with its sequence id and state 0")
        << F([](qint32) { return pushFrame(77); }) << -1 << true << 0 << 1
        << QStringLiteral("newChatMsg 2 77 0");
    // The word "split" in the row's name is what makes serverInput send the bytes in parts; a new
    // name without it would turn this into a plain push.
    QTest::newRow("push split across writes")
        << F([](qint32) { return pushFrame(0); }) << -1 << true << 0 << 1
        << QStringLiteral("newChatMsg 2 0 0");
    QTest::newRow("reply matched to its call")
        << F([](qint32 id) { return replyFrame(id, 0); }) << -1 << true << 1 << 0 << QString();
    // An id 1000 above the only call made belongs to no pending call. The client drops such a
    // reply and keeps the connection, as it may be a late answer to a call that already timed out.
    QTest::newRow("reply for an unknown call ignored")
        << F([](qint32 id) { return replyFrame(id + 1000, 0); }) << -1 << true << 0 << 0
        << QString();
    // The arguments are well formed and only the method name is unknown, so the client must answer
    // with an exception (type 3) under the same id 5 and stay connected.
    QTest::newRow("unknown method answered with an exception") << F([](qint32) {
        kpeloraipc::KPeloraServices_newChatMsg_pargs pargs;
        kpeloraipc::PeloraIpcArg arg;
        pargs.arg = &arg;
        return frameOf("bogus", apache::thrift::protocol::T_CALL, 5, pargs);
    }) << -1 << true << 0 << 0 << QStringLiteral("bogus 3 5 Invalid method name: 'bogus'");
    QTest::newRow("exception reply fails the call") << F([](qint32 id) {
        const TApplicationException error(TApplicationException::UNKNOWN_METHOD, "no such method");
        return frameOf("peloraIpcCall", apache::thrift::protocol::T_EXCEPTION, id, error);
    }) << int(KPeloraClient::ServerException) << true
                                                    << 0 << 0 << QString();
    // The frame and the message are readable but the result is absent. The client cannot give the
    // call an outcome from it, so it counts as a broken protocol and ends the connection, unlike
    // an exception reply, which fails just its call.
    QTest::newRow("reply without result closes") << F([](qint32 id) {
        return frameOf("peloraIpcCall", apache::thrift::protocol::T_REPLY, id, EmptyStruct());
    }) << int(KPeloraClient::ProtocolError) << false
                                                 << 0 << 0 << QString();
    // The prefix announces 5 bytes and 5 bytes follow, so the frame is complete and within the
    // limit and the failure has to come from reading the message. The explicit size of 9 is needed
    // because the text starts with zero bytes.
    QTest::newRow("garbage frame closes")
        << F([](qint32) { return QByteArray("\x00\x00\x00\x05\xff\xfe\x01\x02\x03", 9); })
        << int(KPeloraClient::ProtocolError) << false << 0 << 0 << QString();
    // Only the prefix is sent: 0x00100001 is 1048577 bytes, above the 65536 set in serverInput.
    // The client must refuse on the announced length alone, as no body will ever follow.
    QTest::newRow("frame over the limit closes")
        << F([](qint32) { return QByteArray("\x00\x10\x00\x01", 4); })
        << int(KPeloraClient::ProtocolError) << false << 0 << 0 << QString();
}

void KPeloraClientTest::serverInput()
{
    QFETCH(std::function<QByteArray(qint32)>, input);
    QFETCH(int, expectedFailure);
    QFETCH(bool, staysConnected);
    QFETCH(int, expectedReplies);
    QFETCH(int, expectedPushes);
    QFETCH(QString, expectedAnswer);

    KTestRuntime runtime;
    // The test plays the server on this thread, so the client and its peer share one event loop.
    // Every wait has to run that loop, or neither side would move.
    QLocalServer peerServer;
    QVERIFY(peerServer.listen(runtime.socketPath()));

    KPeloraClient client;
    // With no call timeout, a failure of the call can come only from the bytes the row sends or
    // from the end of the connection.
    client.setCallTimeout(0);
    client.setMaxFrameBytes(64 * 1024);
    QSignalSpy replies(&client, &KPeloraClient::replyReceived);
    QSignalSpy pushes(&client, &KPeloraClient::pushReceived);
    QSignalSpy failures(&client, &KPeloraClient::callFailed);
    QSignalSpy errors(&client, &KPeloraClient::errorOccurred);
    QSignalSpy disconnects(&client, &KPeloraClient::disconnected);
    client.connectToServer(runtime.socketPath());
    const qint32 callId = client.call(QStringLiteral("send_completion_msg"), {{"taskId", "t"}});

    QTRY_VERIFY_WITH_TIMEOUT(peerServer.hasPendingConnections(), kWait);
    QLocalSocket* peer = peerServer.nextPendingConnection();
    QByteArray fromClient;
    // Bytes gather in fromClient across calls, so a message that arrives in parts is completed on
    // a later poll and one that arrives early is kept for the next read.
    auto readMessage = [&](Message* message) {
        return QTest::qWaitFor(
            [&] {
                fromClient += peer->readAll();
                return takeMessage(fromClient, message);
            },
            kWait);
    };
    Message call;
    // The call is read off the stream first. It shows that the client uses the call id as the
    // Thrift sequence id, and it leaves the client's answer as the next message.
    QVERIFY(readMessage(&call));
    QCOMPARE(call.name, std::string("peloraIpcCall"));
    QCOMPARE(call.sequenceId, callId);

    const QByteArray bytes = input(callId);
    if (QByteArray(QTest::currentDataTag()).contains("split")) {
        // Header alone, then the body in two parts, each flushed on its own.
        for (const QByteArray& part : {bytes.left(2), bytes.mid(2, 5), bytes.mid(7)}) {
            // The cuts fall at bytes 2 and 7: the first part is half of the four-byte length
            // prefix, the second completes it and brings three bytes of the body, and the third is
            // the rest. The client must wait correctly inside the prefix as well as inside the
            // body.
            peer->write(part);
            peer->flush();
            // Runs the event loop between the parts so that the client can read each one by
            // itself; written back to back they could arrive as a single read.
            QTest::qWait(20);
        }
    } else {
        peer->write(bytes);
    }

    if (!expectedAnswer.isEmpty()) {
        Message answer;
        QVERIFY2(readMessage(&answer), "the client did not answer");
        // An exception answer has no state, so its text stands in the last place; for a reply it
        // is the state number.
        const QString detail = answer.type == apache::thrift::protocol::T_EXCEPTION
            ? QString::fromStdString(answer.exceptionText)
            : QString::number(answer.result.state);
        QCOMPARE(QStringLiteral("%1 %2 %3 %4")
                     .arg(QString::fromStdString(answer.name))
                     .arg(int(answer.type))
                     .arg(answer.sequenceId)
                     .arg(detail),
                 expectedAnswer);
    }
    if (expectedFailure >= 0) {
        QTRY_COMPARE_WITH_TIMEOUT(failures.count(), 1, kWait);
        QCOMPARE(failures.at(0).at(0).toInt(), callId);
        QCOMPARE(int(failures.at(0).at(1).value<KPeloraClient::Error>()), expectedFailure);
    }
    // A closing input must give both a disconnect and exactly one protocol error, whose text
    // starts with a fixed prefix.
    if (!staysConnected) {
        QTRY_COMPARE_WITH_TIMEOUT(disconnects.count(), 1, kWait);
        QCOMPARE(errors.count(), 1);
        QCOMPARE(errors.at(0).at(0).value<KPeloraClient::Error>(), KPeloraClient::ProtocolError);
        QVERIFY2(errors.at(0).at(1).toString().startsWith(QLatin1String("protocol error")),
                 qPrintable(errors.at(0).at(1).toString()));
    }
    // For rows that expect nothing this holds at once and proves little. The exact counts after
    // the second call settle those rows.
    QTRY_COMPARE_WITH_TIMEOUT(replies.count() + pushes.count(), expectedReplies + expectedPushes,
                              kWait);
    if (staysConnected) {
        // A second call answered after the input: the client has read the input whole by the
        // time this reply arrives.
        const qint32 syncId = client.call(QStringLiteral("sync"), {});
        Message syncCall;
        QVERIFY(readMessage(&syncCall));
        QCOMPARE(syncCall.sequenceId, syncId);
        peer->write(replyFrame(syncId, 0));
        QTRY_COMPARE_WITH_TIMEOUT(replies.count(), expectedReplies + 1, kWait);
        // Takes the second call's own reply out of the spy, so the counts below compare with the
        // row's numbers alone.
        replies.removeLast();
    }
    QCOMPARE(replies.count(), expectedReplies);
    QCOMPARE(pushes.count(), expectedPushes);
    if (expectedPushes)
        QCOMPARE(pushes.at(0).at(0).value<ArgMap>().value("msg_finished"), QStringLiteral("true"));
    QCOMPARE(client.isConnected(), staysConnected);
    if (staysConnected)
        QCOMPARE(errors.count(), 0);
}

void KPeloraClientTest::serverOfAnotherUserGetsNothing()
{
    // Only root can start a process under another user's id, so without it the situation cannot be
    // set up and the test is skipped rather than failed.
    if (::geteuid() != 0)
        QSKIP("needs root, to listen as another user");
    KTestRuntime runtime;
    QVERIFY(runtime.isValid());
    KForeignListener listener(runtime.socketPath());
    QVERIFY(listener.isListening());

    KPeloraClient client;
    QSignalSpy errors(&client, &KPeloraClient::errorOccurred);
    QSignalSpy failures(&client, &KPeloraClient::callFailed);
    QSignalSpy connected(&client, &KPeloraClient::connected);
    client.connectToServer(runtime.socketPath());
    // Made right after connectToServer: it would go out as soon as the connection stands (or,
    // when the refusal came before connectToServer returned, it finds no connection).
    const qint32 callId =
        client.call(QStringLiteral("send_completion_msg"),
                    scriptArgs(QStringLiteral("secret"), QJsonObject{{"pieces", 1}}));
    QTRY_COMPARE_WITH_TIMEOUT(errors.count(), 1, kWait);
    QCOMPARE(errors.at(0).at(0).value<KPeloraClient::Error>(), KPeloraClient::ForeignServer);
    const QString expected = QStringLiteral("the socket %1 is served by user %2, not by this user")
                                 .arg(runtime.socketPath())
                                 .arg(KForeignListener::nobody);
    QCOMPARE(errors.at(0).at(1).toString(), expected);
    QTRY_COMPARE_WITH_TIMEOUT(failures.count(), 1, kWait);
    QCOMPARE(failures.at(0).at(0).toInt(), callId);
    const auto callError = failures.at(0).at(1).value<KPeloraClient::Error>();
    // Which of the two errors the call gets depends on whether the refusal came before or after
    // call() ran. In both cases the arguments must not have left the client, which the byte count
    // at the end confirms.
    QVERIFY2(callError == KPeloraClient::ForeignServer || callError == KPeloraClient::NotConnected,
             qPrintable(failures.at(0).at(2).toString()));
    QCOMPARE(connected.count(), 0);
    QVERIFY(!client.isConnected());

    // The other user's process saw the connection end without a byte.
    QVERIFY(listener.waitFinished(kWait));
    // The check of the peer's user has to come before anything is written, so that a queued call
    // does not leak to a foreign listener.
    QCOMPARE(listener.bytesReceived(), 0);
}

void KPeloraClientTest::callObjectStreamsParsedPieces()
{
    KPeloraClient client;
    client.connectToServer(m_runtime->socketPath());
    KPeloraCall* call =
        client.startCall(QStringLiteral("send_completion_msg"),
                         scriptArgs(QStringLiteral("parsed"), QJsonObject{{"pieces", 5}}));
    // The spies are attached only after startCall has returned. That works because the call
    // reports nothing before control is back in the event loop, which finished.wait then runs.
    QSignalSpy pieces(call, &KPeloraCall::pieceReceived);
    QSignalSpy finished(call, &KPeloraCall::finished);
    QSignalSpy failed(call, &KPeloraCall::failed);
    QCOMPARE(call->taskId(), QStringLiteral("parsed"));
    QVERIFY(call->isRunning());
    QVERIFY(finished.wait(kWait));
    // The call object hides the difference between reply and push: all five pieces come through
    // pieceReceived, already parsed, with a flag that is true only for the last, index 4.
    QCOMPARE(pieces.count(), 5);
    for (int i = 0; i < pieces.count(); ++i) {
        const QJsonObject data = pieces.at(i).at(0).toJsonObject();
        QCOMPARE(data.value("seq").toInt(), i);
        QCOMPARE(pieces.at(i).at(1).toBool(), i == 4);
    }
    QVERIFY(!call->isRunning());
    QCOMPARE(call->error(), KPeloraClient::NoError);
    QCOMPARE(call->pieceErrorCode(), QString());
    QCOMPARE(failed.count(), 0);

    // A refusal is a failure with its reason, and a generated task id is unique per call.
    KPeloraCall* refused = client.startCall(QStringLiteral("no_such_action"), {});
    QSignalSpy refusal(refused, &KPeloraCall::failed);
    // The argument map is empty here, so the client had to make up the task id by itself.
    QVERIFY(!refused->taskId().isEmpty());
    QVERIFY(refusal.wait(kWait));
    QCOMPARE(refusal.at(0).at(0).value<KPeloraClient::Error>(), KPeloraClient::Refused);
    QVERIFY2(refusal.at(0).at(1).toString().contains("no_such_action"),
             qPrintable(refusal.at(0).at(1).toString()));
}

void KPeloraClientTest::hostKilledFailsEveryRunningCall()
{
    KTestRuntime runtime;
    KTestHost host(runtime);
    // Workers enough for the three streams to run side by side.
    QProcessEnvironment environment = runtime.environment();
    environment.insert(QStringLiteral("SCRIPTED_PLUGIN_WORKERS"), QStringLiteral("3"));
    host.process().setProcessEnvironment(environment);
    host.start();
    QVERIFY2(host.waitServing(), qPrintable(host.standardError()));

    KPeloraClient client;
    // Turns off the limit between pieces, so that a running call can end here only through the
    // loss of the host and not with a timeout.
    client.setIdleTimeout(0);
    client.connectToServer(runtime.socketPath());
    // The spies are held by pointer because a QSignalSpy can be neither copied nor moved, while
    // the vector moves its elements when it grows.
    struct Watch
    {
        KPeloraCall* call;
        std::unique_ptr<QSignalSpy> pieces;
        std::unique_ptr<QSignalSpy> failed;
        std::unique_ptr<QSignalSpy> finished;
    };
    std::vector<Watch> watches;
    for (const char* task : {"first", "second", "third"}) {
        KPeloraCall* call =
            client.startCall(QStringLiteral("send_completion_msg"),
                             scriptArgs(QString::fromLatin1(task),
                                        QJsonObject{{"pieces", 1000}, {"intervalMs", 50}}));
        // 1000 pieces at 50 ms apart take about 50 seconds, so no stream can finish by itself
        // before the host is killed.
        watches.push_back({call, std::make_unique<QSignalSpy>(call, &KPeloraCall::pieceReceived),
                           std::make_unique<QSignalSpy>(call, &KPeloraCall::failed),
                           std::make_unique<QSignalSpy>(call, &KPeloraCall::finished)});
    }
    // Every stream is under way: past its first piece, the one a reply carries.
    for (const Watch& watch : watches)
        QTRY_VERIFY_WITH_TIMEOUT(watch.pieces->count() >= 2, kWait);

    host.sendSignal(SIGKILL);
    for (const Watch& watch : watches) {
        QTRY_COMPARE_WITH_TIMEOUT(watch.failed->count(), 1, kWait);
        // A call object reports the loss of the host as HostGone, whereas the client's own
        // callFailed signal gives ConnectionClosed for a call that was waiting when the server
        // died.
        QCOMPARE(watch.failed->at(0).at(0).value<KPeloraClient::Error>(), KPeloraClient::HostGone);
        // A call ends with one of failed and finished, not both: a stream cut short must not look
        // complete.
        QCOMPARE(watch.finished->count(), 0);
        QVERIFY(!watch.call->isRunning());
    }
}

void KPeloraClientTest::callTimeouts_data()
{
    QTest::addColumn<QJsonObject>("script");
    QTest::addColumn<int>("firstMs");
    QTest::addColumn<int>("idleMs");
    QTest::addColumn<int>("pieces");
    QTest::addColumn<QString>("message");

    QTest::newRow("no first piece")
        << QJsonObject{{"pieces", 0}} << 300 << 0 << 0 << "no first piece within 300 ms";
    // The first piece's limit is long: only the wait between pieces can end the call.
    QTest::newRow("stream stalls after its start")
        << QJsonObject{{"pieces", 3}, {"final", false}} << 60000 << 300 << 3
        << "no further piece within 300 ms";
}

void KPeloraClientTest::callTimeouts()
{
    QFETCH(QJsonObject, script);
    QFETCH(int, firstMs);
    QFETCH(int, idleMs);
    QFETCH(int, pieces);
    QFETCH(QString, message);

    KPeloraClient client;
    client.setCallTimeout(firstMs);
    client.setIdleTimeout(idleMs);
    client.connectToServer(m_runtime->socketPath());
    KPeloraCall* call = client.startCall(QStringLiteral("send_completion_msg"),
                                         scriptArgs(QStringLiteral("slow"), script));
    QSignalSpy received(call, &KPeloraCall::pieceReceived);
    QSignalSpy failed(call, &KPeloraCall::failed);
    QVERIFY(failed.wait(kWait));
    QCOMPARE(failed.at(0).at(0).value<KPeloraClient::Error>(), KPeloraClient::Timeout);
    // The message names the limit that ran out, which tells a call that never started from one
    // that stalled after its first pieces.
    QCOMPARE(failed.at(0).at(1).toString(), message);
    QCOMPARE(received.count(), pieces);
    // As with a plain call, a timed-out call object leaves the connection open.
    QVERIFY(client.isConnected());
}

void KPeloraClientTest::connectOutcomeAfterReturn_data()
{
    QTest::addColumn<bool>("regularFile"); // else no file at all

    QTest::newRow("no such socket") << false;
    QTest::newRow("a regular file at the path") << true;
}

void KPeloraClientTest::connectOutcomeAfterReturn()
{
    QFETCH(bool, regularFile);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("socket"));
    // The file is closed and left empty at the end of this block. Connecting to a path that exists
    // but is no socket must give the same error as a missing path.
    if (regularFile) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }

    KPeloraClient client;
    QSignalSpy errors(&client, &KPeloraClient::errorOccurred);
    QSignalSpy connected(&client, &KPeloraClient::connected);
    client.connectToServer(path);
    // Even an attempt that fails immediately must be reported through the event loop, so that a
    // caller can still connect its slots or start calls after connectToServer returns.
    QCOMPARE(errors.count(), 0);
    // A call made right after connectToServer fails with the connect error, not as made with
    // no connection.
    KPeloraCall* call = client.startCall(QStringLiteral("send_completion_msg"), {});
    QSignalSpy failed(call, &KPeloraCall::failed);
    QVERIFY(failed.wait(kWait));
    QCOMPARE(failed.at(0).at(0).value<KPeloraClient::Error>(), KPeloraClient::ConnectError);
    // The failed attempt is reported once for the client and once for its call; the waiting call
    // must not add a second errorOccurred.
    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.at(0).at(0).value<KPeloraClient::Error>(), KPeloraClient::ConnectError);
    QVERIFY2(errors.at(0).at(1).toString().contains(path),
             qPrintable(errors.at(0).at(1).toString()));
    QCOMPARE(connected.count(), 0);
}

// Gives the test a QCoreApplication, and with it the event loop that sockets and timers need,
// without requiring a display.
QTEST_GUILESS_MAIN(KPeloraClientTest)
#include "tst_kpeloraclient.moc"
