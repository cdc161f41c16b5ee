// The whole road with the real chat-client plug-in: pelora-host loads libpelora.so, which loads
// addons/libmirvane.so beside it (offline: no configuration), and `pelora call` streams the
// answer. The plug-in's store lives in the test's private XDG_DATA_HOME.

#include "ktesthost.h"

#include <QJsonObject>
#include <QTest>

#include <memory>

// One host, started in initTestCase(), serves the whole class. The test functions run in the order
// of their declaration and share its store.
class OfflineAnswerTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();

    void chatAnswerStreamsInPieces();
    void sessionIsKeptAndListed();
    void secondHostIsRefused();

private:
    std::unique_ptr<KTestRuntime> m_runtime;
    // Declared after the runtime so that it is destroyed before the folder its socket lies in.
    std::unique_ptr<KTestHost> m_host;
};

void OfflineAnswerTest::initTestCase()
{
    m_runtime = std::make_unique<KTestRuntime>();
    QVERIFY2(m_runtime->isValid(), "needs PELORA_TEST_BIN and a writable XDG_RUNTIME_DIR");
    m_host = std::make_unique<KTestHost>(*m_runtime);
    // The module's own plug-in, not the scripted one; no configuration means offline.
    QProcessEnvironment environment = m_runtime->environment();
    environment.remove(QStringLiteral("PELORA_ADDONS_BASE"));
    environment.remove(QStringLiteral("MIRVANE_CONFIG"));
    // Replaces what the constructor set, so it must come before start().
    m_host->process().setProcessEnvironment(environment);
    m_host->start();
    // On failure the host's own error output becomes the test's message.
    QVERIFY2(m_host->waitServing(), qPrintable(m_host->standardError()));
}

void OfflineAnswerTest::cleanupTestCase()
{
    if (!m_host)
        return;
    // False when the host had already ended or had to be killed; its exit status then says nothing
    // about an orderly stop and is not compared.
    const bool asked = m_host->requestStop();
    QVERIFY(m_host->waitFinished());
    if (asked) {
        QVERIFY2(m_host->process().exitStatus() == QProcess::NormalExit
                     && m_host->process().exitCode() == 0,
                 qPrintable(m_host->standardError()));
    }
}

void OfflineAnswerTest::chatAnswerStreamsInPieces()
{
    const KCliRun run =
        runCli(*m_runtime,
               {QStringLiteral("call"), QStringLiteral("send_completion_msg"),
                QStringLiteral("component=chat_completion"), QStringLiteral("taskId=offline-1"),
                dataArgument({{"content", "What does the broker do?"}})});
    QVERIFY2(run.finished && run.exitCode == 0, run.err.constData());
    const QList<QByteArray> lines = run.lines();
    // Three lines are two deltas and the finishing piece, the least that shows streaming.
    QVERIFY2(lines.size() >= 3, "the answer did not stream in several pieces");

    QString answer;
    // Checks the shape of the whole stream: the first line is the reply and alone has a state, the
    // last alone is marked finished, and those before the last bring the text.
    for (int i = 0; i < lines.size(); ++i) {
        const QJsonObject line = parse(lines.at(i));
        QCOMPARE(line.value("taskId").toString(), QStringLiteral("offline-1"));
        QCOMPARE(line.contains("state"), i == 0);
        const bool last = i + 1 == lines.size();
        QCOMPARE(line.value("msg_finished").toString(),
                 last ? QStringLiteral("true") : QStringLiteral("false"));
        const QJsonObject data = line.value("data").toObject();
        QVERIFY2(!data.contains("error"), lines.at(i).constData());
        if (!last) {
            // The pieces are numbered from 0 without gaps: with four lines the first three must
            // have 0, 1 and 2. The default of -1 makes a missing index fail even on the first
            // line.
            QCOMPARE(data.value("index").toInt(-1), i);
            answer += data.value("delta").toString();
        }
    }
    QVERIFY2(answer.contains(QStringLiteral("offline"), Qt::CaseInsensitive), qPrintable(answer));
}

// The session is created by one pelora process and listed by another, so it must be kept by the
// host and not by a connection.
void OfflineAnswerTest::sessionIsKeptAndListed()
{
    const KCliRun created = runCli(*m_runtime,
                                   {QStringLiteral("call"), QStringLiteral("get_chat_session"),
                                    dataArgument({{"title", "e2e notes"}})});
    QVERIFY2(created.finished && created.exitCode == 0, created.err.constData());
    QCOMPARE(created.lines().size(), 1);
    const QString id = sessionIdOf(created.lines().first());
    QVERIFY(!id.isEmpty());

    const KCliRun listed =
        runCli(*m_runtime, {QStringLiteral("call"), QStringLiteral("get_user_sess_list")});
    QVERIFY2(listed.finished && listed.exitCode == 0, listed.err.constData());
    // The whole list comes as a single line, so finding the id in it is enough, whatever other
    // sessions it holds.
    QVERIFY2(listed.lines().size() == 1 && listed.lines().first().contains(id.toUtf8()),
             listed.out.constData());
}

void OfflineAnswerTest::secondHostIsRefused()
{
    // The name is live: a second host does not take it over and says who serves.
    KTestHost second(*m_runtime);
    // The same environment means the same XDG_RUNTIME_DIR, so both hosts want the same socket.
    second.process().setProcessEnvironment(m_host->process().processEnvironment());
    second.start();
    QVERIFY(second.waitFinished());
    QCOMPARE(second.process().exitCode(), 3);
    QVERIFY2(second.standardError().contains(QStringLiteral("already serves")),
             qPrintable(second.standardError()));
    // The refused start must not have disturbed the host that was there first.
    QVERIFY(m_host->isRunning());
}

QTEST_GUILESS_MAIN(OfflineAnswerTest)
#include "tst_offlineanswer.moc"
