// A client that leaves stops its work: pelora-host with the real chat-client plug-in, whose
// OpenAI-compatible backend is the test HTTP server on 127.0.0.1, and clients that go away in
// the middle of a streamed answer. The plug-in's store lives in a folder of each host's own.

#include "kpeloraclient.h"
#include "ktesthost.h"
#include "testhttpserver.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <csignal>
#include <memory>

namespace {

// Milliseconds. An upper bound for waits that normally end much sooner, so a generous value costs
// time only when a test fails.
constexpr int longWait = 20000;

QString compact(const QJsonObject& object)
{
    // The bare JSON text for KPeloraClient's argument map; dataArgument() would put the command
    // line's "data=" in front of it.
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

} // namespace

// One HTTP server and one runtime folder serve the whole class, while each test starts its own
// host through startHost() and cleanup() stops it. Because the server outlives the hosts, its
// counters run on from row to row, so the tests note a count first and compare with that plus one.
class ClientLeavesTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();

    void leavingClientStopsItsStream_data();
    void leavingClientStopsItsStream();
    void sameTaskIdOnAnotherConnectionCompletes();
    void callStopsItsRequest_data();
    void callStopsItsRequest();
    void signalSendsTheStop_data();
    void signalSendsTheStop();
    void textOutput_data();
    void textOutput();

private:
    // Starts a host whose plug-in streams from the test server's scenario, with a fresh store;
    // quiet: the host's default logging (no QT_LOGGING_RULES).
    bool startHost(const QString& scenario, bool quiet = false);
    void stopHost();
    QJsonArray history(const QString& sessionId);

    std::unique_ptr<TestHttpServer> m_server;
    std::unique_ptr<KTestRuntime> m_runtime;
    std::unique_ptr<QTemporaryDir> m_home;
    // Declared last, so it is destroyed first: the host process is gone before its store, its
    // runtime folder and the server it talks to.
    std::unique_ptr<KTestHost> m_host;
};

void ClientLeavesTest::initTestCase()
{
    // The hosts inherit this process's environment, and a proxy named there could come between the
    // plug-in and the test server on the local machine.
    for (const char* name :
         {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        qunsetenv(name);
    m_runtime = std::make_unique<KTestRuntime>();
    QVERIFY2(m_runtime->isValid(), "needs PELORA_TEST_BIN and a writable XDG_RUNTIME_DIR");
    m_server = std::make_unique<TestHttpServer>();
    QVERIFY(m_server->port() != 0);
}

void ClientLeavesTest::cleanup()
{
    // Runs after each row, failed ones included, so that the next startHost() finds the socket
    // free.
    stopHost();
    // A stream still held by a failed row must not hold the next one's counts.
    m_server->releaseGate();
}

bool ClientLeavesTest::startHost(const QString& scenario, bool quiet)
{
    // Replacing the old folder deletes it with the previous store; cleanup() has stopped the host
    // that used it by then.
    m_home = std::make_unique<QTemporaryDir>();
    if (!m_home->isValid())
        return false;
    const QString config = m_home->filePath(QStringLiteral("config.json"));
    QFile out(config);
    if (!out.open(QIODevice::WriteOnly))
        return false;
    out.write(QJsonDocument(QJsonObject{{"backend", "openai"},
                                        {"base_url", m_server->url(scenario)},
                                        {"model", "test-model"}})
                  .toJson());
    // Closing flushes the file before the host is started and reads it.
    out.close();

    QProcessEnvironment environment = m_runtime->environment();
    environment.remove(QStringLiteral("PELORA_ADDONS_BASE")); // the module's own plug-in
    environment.insert(QStringLiteral("MIRVANE_CONFIG"), config);
    environment.insert(QStringLiteral("XDG_DATA_HOME"), m_home->filePath(QStringLiteral("data")));
    // Logging rules apply in order and a later match wins, so "pelora.*=false" followed by
    // "pelora.kpeloraipc=true" leaves just that one pelora category on. The tests count and search
    // its lines in standardError(). The quiet case drops the variable, in case the test's own
    // environment sets it.
    if (quiet)
        environment.remove(QStringLiteral("QT_LOGGING_RULES"));
    else
        environment.insert(QStringLiteral("QT_LOGGING_RULES"),
                           QStringLiteral("pelora.*=false\npelora.kpeloraipc=true"));
    m_host = std::make_unique<KTestHost>(*m_runtime);
    // Replaces the environment given by the constructor, so it has to come before start().
    m_host->process().setProcessEnvironment(environment);
    m_host->start();
    return m_host->waitServing();
}

void ClientLeavesTest::stopHost()
{
    if (!m_host)
        return;
    // The result is not needed here: a host that ignores the request is killed by the destructor
    // that reset() runs.
    m_host->requestStop();
    m_host->waitFinished();
    m_host.reset();
}

// Reads the stored messages through a separate pelora process, so it sees what the host would tell
// a new client. A failed read gives one plain string instead of an empty array, which keeps it
// distinct from a session without messages; the string has no role, so the caller's check of the
// role fails.
QJsonArray ClientLeavesTest::history(const QString& sessionId)
{
    const KCliRun run = runCli(*m_runtime,
                               {QStringLiteral("call"), QStringLiteral("get_sess_msg_history"),
                                dataArgument({{"session_id", sessionId}})});
    if (!run.finished || run.exitCode != 0 || run.lines().size() != 1)
        return {QStringLiteral("history not read: ") + QString::fromUtf8(run.out + run.err)};
    return parse(run.lines().first()).value("data").toObject().value("messages").toArray();
}

void ClientLeavesTest::leavingClientStopsItsStream_data()
{
    // The "long" scenario keeps pieces coming, so the client can be killed between them; "gate"
    // holds the stream after the first piece, so the client's own timeout runs out.
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<bool>("killed"); // else the client gives up waiting and exits

    QTest::newRow("client killed mid-stream") << "long" << true;
    QTest::newRow("client timed out waiting for the next piece") << "gate" << false;
}

void ClientLeavesTest::leavingClientStopsItsStream()
{
    QFETCH(QString, scenario);
    QFETCH(bool, killed);
    QVERIFY2(startHost(scenario), m_host ? qPrintable(m_host->standardError()) : "no host");
    const QByteArray name = scenario.toUtf8();
    // Counted before the client starts, so the one closing expected later can be told from those
    // of earlier rows.
    const int closedBefore = m_server->closedByClient(name);

    // The session is made by a client of its own, so its id is known after the streaming client
    // has died and its history can be read.
    const KCliRun created = runCli(*m_runtime,
                                   {QStringLiteral("call"), QStringLiteral("get_chat_session"),
                                    dataArgument({{"title", "left behind"}})});
    QVERIFY2(created.finished && created.exitCode == 0, created.err.constData());
    // value(0) gives an empty line when nothing was printed, so the id comes out empty and the
    // check below fails instead of the test crashing.
    const QString session = sessionIdOf(created.lines().value(0));
    QVERIFY(!session.isEmpty());

    // Run directly and not through runCli(), which would return only after the client has ended.
    QProcess client;
    client.setProcessEnvironment(m_runtime->environment());
    QStringList arguments{QStringLiteral("call")};
    if (!killed)
        arguments << QStringLiteral("--timeout") << QStringLiteral("1");
    arguments << QStringLiteral("send_completion_msg")
              << QStringLiteral("component=chat_completion") << QStringLiteral("taskId=leaving")
              << dataArgument({{"session_id", session}, {"content", "tell me everything"}});
    client.start(KTestRuntime::cliProgram(), arguments);
    QVERIFY(client.waitForStarted(longWait));

    QByteArray printed;
    std::chrono::steady_clock::time_point left; // when the client was killed
    // Both branches end with the client gone and its output in printed, and with an answer that
    // had begun but not finished.
    if (killed) {
        // A few pieces have streamed through; then the client dies without a word.
        QVERIFY(QTest::qWaitFor(
            [&] {
                // Each read drains the process's buffer, so the pieces are added up across the
                // polls.
                printed += client.readAllStandardOutput();
                return printed.count('\n') >= 3;
            },
            longWait));
        client.kill();
        left = std::chrono::steady_clock::now();
        QVERIFY(client.waitForFinished(longWait));
    } else {
        // The first piece arrives, then the stream is held: the client gives up after 1 s.
        QVERIFY(QTest::qWaitFor([&] { return client.state() == QProcess::NotRunning; }, longWait));
        printed = client.readAllStandardOutput();
        // 4 is pelora's exit code for a timeout, here while waiting for the second piece; the one
        // line printed is the first piece.
        QCOMPARE(client.exitCode(), 4);
        QCOMPARE(printed.count('\n'), 1);
    }
    // Had the final piece arrived, there would have been no running request left to stop, and the
    // checks below would prove nothing. The raw text is searched because a killed client may leave
    // a half-written line.
    QVERIFY2(!printed.contains("\"msg_finished\":\"true\""), printed.constData());

    // The module stops the request, and the plug-in closes its stream to the service.
    QTRY_COMPARE_WITH_TIMEOUT(m_server->closedByClient(name), closedBefore + 1, longWait);
    if (killed)
        qInfo("the service saw its stream closed %lld us after the client was killed",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                         m_server->lastClosedByClient(name) - left)
                                         .count()));
    // The log reaches the test through a pipe and may trail the closed stream, so it is polled.
    QTRY_VERIFY_WITH_TIMEOUT(m_host->standardError().contains(QLatin1String("taskId: leaving")),
                             longWait);

    // Nothing of the unfinished answer is stored; the question stays.
    const QJsonArray messages = history(session);
    // One message: the user's question. A partly stored answer would make it two.
    QCOMPARE(messages.size(), 1);
    QCOMPARE(messages.at(0).toObject().value("role").toString(), QStringLiteral("user"));
    QCOMPARE(messages.at(0).toObject().value("content").toString(),
             QStringLiteral("tell me everything"));

    // The host serves the next client as before.
    const KCliRun listed =
        runCli(*m_runtime, {QStringLiteral("call"), QStringLiteral("get_user_sess_list")});
    QVERIFY2(listed.finished && listed.exitCode == 0, listed.err.constData());
}

void ClientLeavesTest::sameTaskIdOnAnotherConnectionCompletes()
{
    // With the "gate" scenario both answers are certain to be unfinished when one client leaves.
    QVERIFY2(startHost(QStringLiteral("gate")),
             m_host ? qPrintable(m_host->standardError()) : "no host");
    const int closedBefore = m_server->closedByClient("gate");

    // Two front-ends that happen to choose the same task id.
    KPeloraClient leaving;
    KPeloraClient staying;
    // The spies are attached before the calls are made, so no early reply or push is missed.
    QSignalSpy stayingPushes(&staying, &KPeloraClient::pushReceived);
    QSignalSpy stayingReplies(&staying, &KPeloraClient::replyReceived);
    QSignalSpy leavingReplies(&leaving, &KPeloraClient::replyReceived);
    staying.setCallTimeout(0);
    leaving.setCallTimeout(0);
    leaving.connectToServer(m_runtime->socketPath());
    staying.connectToServer(m_runtime->socketPath());
    const KPeloraClient::ArgMap call{{"component", "chat_completion"},
                                     {"taskId", "1"},
                                     {"data", compact({{"content", "the same id"}})}};
    // Both calls carry task id "1", so the id alone cannot tell the host which request belongs to
    // the connection that leaves.
    leaving.call(QStringLiteral("send_completion_msg"), call);
    staying.call(QStringLiteral("send_completion_msg"), call);
    // Both requests must have reached the gate, and both clients must have their reply, before one
    // disconnects. Otherwise the disconnect could come before there is a stream to close.
    QTRY_COMPARE_WITH_TIMEOUT(m_server->held(), 2, longWait);
    QTRY_COMPARE_WITH_TIMEOUT(leavingReplies.count(), 1, longWait);
    QTRY_COMPARE_WITH_TIMEOUT(stayingReplies.count(), 1, longWait);

    leaving.disconnectFromServer();
    QTRY_COMPARE_WITH_TIMEOUT(m_server->closedByClient("gate"), closedBefore + 1, longWait);
    // Of the two held streams one was closed, so one remains: the request of the staying client
    // was left alone although it has the same id.
    QCOMPARE(m_server->held(), 1);

    m_server->releaseGate();
    // Looks through the pushes received so far for the one marked as finished; QTRY_VERIFY calls
    // it again while the event loop delivers more.
    const auto finished = [&] {
        for (const QList<QVariant>& push : stayingPushes) {
            if (push.at(0).value<KPeloraClient::ArgMap>().value("msg_finished")
                == QLatin1String("true"))
                return true;
        }
        return false;
    };
    QTRY_VERIFY_WITH_TIMEOUT(finished(), longWait);
    const KPeloraClient::ArgMap last = stayingPushes.last().at(0).value<KPeloraClient::ArgMap>();
    QCOMPARE(last.value("taskId"), QStringLiteral("1"));
    const QJsonObject data = parse(last.value("data").toUtf8());
    QVERIFY2(!data.contains("error"), qPrintable(last.value("data")));
    // The last piece carries the complete text, equal to the server's deltas joined together, so
    // nothing was lost while the other client left.
    QCOMPARE(data.value("content").toString(), TestHttpServer::gateDeltas().join(QString()));
    QCOMPARE(data.value("done").toBool(), true);

    // A finished request is forgotten: the connection that stays and then leaves stops
    // nothing. Its finish line is the sync point.
    const int finishes =
        m_host->standardError().count(QLatin1String("KPeloraIpcServerPrivate::connectionFinished"));
    staying.disconnectFromServer();
    QTRY_COMPARE_WITH_TIMEOUT(
        m_host->standardError().count(QLatin1String("KPeloraIpcServerPrivate::connectionFinished")),
        finishes + 1, longWait);
    // The one stop is that of the client that left mid-stream. Had the finished request still been
    // on the host's list, the second disconnect would have made it two.
    QCOMPARE(m_host->standardError().count(QLatin1String("KPeloraIpcServerPrivate::stopRequests")),
             1);
}

void ClientLeavesTest::callStopsItsRequest_data()
{
    // Two ways for a program to give up a call while its connection stays open.
    QTest::addColumn<bool>("destroy"); // else cancel()

    QTest::newRow("cancel ends the call with its cancelled piece") << false;
    QTest::newRow("destroying a running call stops it") << true;
}

void ClientLeavesTest::callStopsItsRequest()
{
    QFETCH(bool, destroy);
    QVERIFY2(startHost(QStringLiteral("gate")),
             m_host ? qPrintable(m_host->standardError()) : "no host");
    const int closedBefore = m_server->closedByClient("gate");

    KPeloraClient client;
    client.setIdleTimeout(0);
    client.connectToServer(m_runtime->socketPath());
    // No taskId is passed here; the call object alone stands for the request.
    KPeloraCall* call = client.startCall(
        QStringLiteral("send_completion_msg"),
        {{"component", "chat_completion"}, {"data", compact({{"content", "stop me"}})}});
    // Both spies watch the call object, so they are set up before the event loop runs and can
    // deliver its first piece.
    QSignalSpy pieces(call, &KPeloraCall::pieceReceived);
    QSignalSpy finished(call, &KPeloraCall::finished);
    // One piece received and one stream held means the request is running at the service, so the
    // stop has something to act on.
    QTRY_COMPARE_WITH_TIMEOUT(pieces.count(), 1, longWait);
    QTRY_COMPARE_WITH_TIMEOUT(m_server->held(), 1, longWait);

    if (destroy) {
        // After this neither the call nor its spies are looked at; the server's count is the one
        // witness that the request was stopped.
        delete call;
    } else {
        call->cancel();
        // wait() counts a signal that arrives while it runs the event loop, so the call has to end
        // after cancel() has returned, with the host's answer.
        QVERIFY(finished.wait(longWait));
        QCOMPARE(call->pieceErrorCode(), QStringLiteral("cancelled"));
        // The cancelled piece is also flagged as the last one.
        QCOMPARE(pieces.last().at(1).toBool(), true);
    }
    // The plug-in stopped the request and closed its stream to the service, while the
    // connection stays.
    QTRY_COMPARE_WITH_TIMEOUT(m_server->closedByClient("gate"), closedBefore + 1, longWait);
    // Still connected, so the stop came from the call itself and not from a lost connection as in
    // the tests above.
    QVERIFY(client.isConnected());
}

void ClientLeavesTest::signalSendsTheStop_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<int>("exitCode");

    // The codes follow the shell's convention of 128 plus the signal's number: SIGINT is 2, giving
    // 130, and SIGTERM is 15, giving 143.
    QTest::newRow("SIGINT") << int(SIGINT) << 130;
    QTest::newRow("SIGTERM") << int(SIGTERM) << 143;
}

void ClientLeavesTest::signalSendsTheStop()
{
#ifdef Q_OS_WIN
    QSKIP("Wine delivers no console control event to a process started without a console");
#else
    QFETCH(int, signalNumber);
    QFETCH(int, exitCode);
    QVERIFY2(startHost(QStringLiteral("gate")),
             m_host ? qPrintable(m_host->standardError()) : "no host");
    const int closedBefore = m_server->closedByClient("gate");

    QProcess client;
    client.setProcessEnvironment(m_runtime->environment());
    client.start(KTestRuntime::cliProgram(),
                 {QStringLiteral("--json"), QStringLiteral("call"),
                  QStringLiteral("send_completion_msg"),
                  QStringLiteral("component=chat_completion"), QStringLiteral("taskId=interrupted"),
                  dataArgument({{"content", "a long answer"}})});
    QVERIFY(client.waitForStarted(longWait));
    QByteArray printed;
    // The first line shows that the client is in the middle of the answer; a signal sent before
    // that could hit it while it is still starting.
    QVERIFY(QTest::qWaitFor(
        [&] {
            printed += client.readAllStandardOutput();
            return printed.count('\n') >= 1;
        },
        longWait));
    QTRY_COMPARE_WITH_TIMEOUT(m_server->held(), 1, longWait);

    ::kill(pid_t(client.processId()), signalNumber);
    QVERIFY(client.waitForFinished(longWait));
    printed += client.readAllStandardOutput();
    // A process that died of the signal would be reported as CrashExit. NormalExit shows that
    // pelora caught it, waited for the answer to its stop and then returned the code itself.
    QCOMPARE(client.exitStatus(), QProcess::NormalExit);
    QVERIFY2(client.exitCode() == exitCode, client.readAllStandardError().constData());
    // The last line is the request's cancelled piece: the answer to the stop the command sent
    // (a client that only went away would never see it).
    const QList<QByteArray> lines = printed.trimmed().split('\n');
    const QJsonObject last = parse(lines.last());
    QCOMPARE(last.value("msg_finished").toString(), QStringLiteral("true"));
    QCOMPARE(last.value("data").toObject().value("error").toObject().value("code").toString(),
             QStringLiteral("cancelled"));
    // The client's exit code is not enough: the stream to the service must be closed as well.
    QTRY_COMPARE_WITH_TIMEOUT(m_server->closedByClient("gate"), closedBefore + 1, longWait);
#endif
}

void ClientLeavesTest::textOutput_data()
{
    // out is compared in full; err is the start of the error text, or empty when nothing may be
    // printed there.
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("err");

    QTest::newRow("deltas, then a line break")
        << "ok" << 0 << TestHttpServer::okDeltas().join(QString()) + QLatin1Char('\n') << QString();
    QTest::newRow("a failed answer: the error on stderr")
        << "status500" << 8 << QString() << "pelora: the answer ended with error http_status";
}

// Checks the plain text form of an answer and, along with it, what a host with default logging
// writes for good and for failed answers.
void ClientLeavesTest::textOutput()
{
    QFETCH(QString, scenario);
    QFETCH(int, exitCode);
    QFETCH(QString, out);
    QFETCH(QString, err);
    QVERIFY2(startHost(scenario, true), m_host ? qPrintable(m_host->standardError()) : "no host");

    // Two requests that differ in their task id alone, so a log line can be traced to the request
    // that caused it.
    const auto ask = [&](const QString& taskId) {
        return runCli(*m_runtime,
                      {QStringLiteral("--text"), QStringLiteral("call"),
                       QStringLiteral("send_completion_msg"),
                       QStringLiteral("component=chat_completion"),
                       QStringLiteral("taskId=") + taskId, dataArgument({{"content", "hello"}})});
    };
    const KCliRun run = ask(QStringLiteral("text-one"));
    QVERIFY(run.finished);
    QVERIFY2(run.exitCode == exitCode, run.err.constData());
    QCOMPARE(QString::fromUtf8(run.out), out);
    // An empty err demands an empty stream, while a given one has to match the beginning only,
    // since the message goes on with details.
    if (err.isEmpty())
        QCOMPARE(QString::fromLocal8Bit(run.err), QString());
    else
        QVERIFY2(run.err.startsWith(err.toLocal8Bit()), run.err.constData());

    // The host's default log: nothing for an answer that finished, one warning (action,
    // request id, code) for a failed one. A second request is the sync point for the first.
    const KCliRun second = ask(QStringLiteral("text-two"));
    QVERIFY(second.finished && second.exitCode == exitCode);
    // Fetches the log anew on each call, so it can be polled while lines are still coming in.
    const auto linesNaming = [this](const QString& taskId) {
        QStringList found;
        for (const QString& line : m_host->standardError().split(QLatin1Char('\n')))
            if (line.contains(taskId))
                found << line;
        return found;
    };
    if (exitCode == 0) {
        QCOMPARE(m_host->standardError(), QString());
        return;
    }
    // Once the second request's warning has arrived, the first one's must be there too, so its
    // lines can be counted without waiting.
    QTRY_COMPARE_WITH_TIMEOUT(linesNaming(QStringLiteral("text-two")).size(), 1, longWait);
    const QStringList lines = linesNaming(QStringLiteral("text-one"));
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.first().contains(QLatin1String(
                 "action send_completion_msg, request id text-one, error http_status, status 500")),
             qPrintable(lines.first()));
    // The warning gives the error as a code and a number; the worded form "HTTP status" must stay
    // out of the log.
    QVERIFY2(!m_host->standardError().contains(QLatin1String("HTTP status")),
             qPrintable(m_host->standardError()));
}

QTEST_GUILESS_MAIN(ClientLeavesTest)
#include "tst_clientleaves.moc"
