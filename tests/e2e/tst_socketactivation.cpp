// pelora-host started with a socket handed over (socket activation): it serves on that socket,
// also a client that connected before the host ran, leaves the socket file on stop, refuses a
// descriptor that is not a listening AF_UNIX stream socket at the expected path, and ignores
// variables meant for another process. The socket comes from a real launcher process that
// binds, listens and executes the real host.

#include "ktesthost.h"

#include "kpeloraclient.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

#include <csignal>

namespace {

const int kWait = 20000;

QString launcherProgram()
{
    return QString::fromLocal8Bit(qgetenv("PELORA_TEST_BIN"))
        + QStringLiteral("/tests/activation-launcher");
}

// A host run through the launcher: activation-launcher [--wait] KIND PATH pelora-host.
void launchThrough(KTestHost& host, const KTestRuntime& runtime, const QString& kind,
                   bool wait = false)
{
    QStringList arguments;
    if (wait)
        arguments << QStringLiteral("--wait");
    arguments << kind << runtime.socketPath() << KTestRuntime::hostProgram();
    host.process().setProgram(launcherProgram());
    host.process().setArguments(arguments);
}

QStringList streamCall(int pieces)
{
    const QJsonObject script{{"pieces", pieces}, {"intervalMs", 0}};
    return {QStringLiteral("call"), QStringLiteral("send_completion_msg"),
            QStringLiteral("data=")
                + QString::fromUtf8(QJsonDocument(script).toJson(QJsonDocument::Compact))};
}

} // namespace

class SocketActivationTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void servesTheSocketHandedOver();
    void clientConnectedBeforeTheHostRanIsServed();
    void refusesWhatIsNotTheListener_data();
    void refusesWhatIsNotTheListener();
    void variablesOfAnotherProcessAreIgnored();
};

void SocketActivationTest::servesTheSocketHandedOver()
{
    KTestRuntime runtime;
    QVERIFY(runtime.isValid());
    KTestHost host(runtime);
    launchThrough(host, runtime, QStringLiteral("listening"));
    host.start();
    QVERIFY2(host.waitServing(), qPrintable(host.standardError()));
    QCOMPARE(host.standardOutput(), QStringLiteral("serving on %1\n").arg(runtime.socketPath()));

    const KCliRun run = runCli(runtime, streamCall(3));
    QVERIFY2(run.finished && run.exitCode == 0, run.err.constData());
    QCOMPARE(run.lines().size(), 3);

    host.sendSignal(SIGTERM);
    QVERIFY(host.waitFinished());
    QVERIFY2(host.process().exitCode() == 0, qPrintable(host.standardError()));
    // The socket file belongs to whoever made it (a service manager listens on it again).
    QVERIFY(QFileInfo(runtime.socketPath()).exists());

    // Started the usual way afterwards, a host takes the socket left behind over.
    KTestHost plain(runtime);
    plain.start();
    QVERIFY2(plain.waitServing(), qPrintable(plain.standardError()));
    QCOMPARE(listenerPid(runtime.socketPath()), plain.pid());
    plain.sendSignal(SIGTERM);
    QVERIFY(plain.waitFinished());
    QCOMPARE(plain.process().exitCode(), 0);
}

void SocketActivationTest::clientConnectedBeforeTheHostRanIsServed()
{
    KTestRuntime runtime;
    QVERIFY(runtime.isValid());
    KTestHost host(runtime);
    launchThrough(host, runtime, QStringLiteral("listening"), true);
    host.start();
    QTRY_VERIFY_WITH_TIMEOUT(host.standardOutput().contains(QLatin1String("ready\n")), kWait);

    // The socket listens, nothing accepts yet: the client connects and sends its call, which
    // waits in the socket until the host runs.
    KPeloraClient client;
    QSignalSpy connected(&client, &KPeloraClient::connected);
    QSignalSpy replies(&client, &KPeloraClient::replyReceived);
    QSignalSpy failures(&client, &KPeloraClient::callFailed);
    client.connectToServer(runtime.socketPath());
    const qint32 id = client.call(QStringLiteral("send_completion_msg"),
                                  {{QStringLiteral("taskId"), QStringLiteral("early")}});
    QTRY_COMPARE_WITH_TIMEOUT(connected.count(), 1, kWait);
    QCOMPARE(replies.count(), 0);

    host.process().write("go\n");
    QVERIFY2(host.waitServing(), qPrintable(host.standardError()));
    QTRY_COMPARE_WITH_TIMEOUT(replies.count() + failures.count(), 1, kWait);
    QVERIFY2(failures.isEmpty(),
             failures.isEmpty() ? "" : qPrintable(failures.at(0).at(2).toString()));
    QCOMPARE(replies.at(0).at(0).toInt(), id);

    host.sendSignal(SIGTERM);
    QVERIFY(host.waitFinished());
    QCOMPARE(host.process().exitCode(), 0);
}

void SocketActivationTest::refusesWhatIsNotTheListener_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");
    QTest::newRow("bound, not listening")
        << QStringLiteral("unlistened") << QStringLiteral("descriptor 3 does not listen");
    QTest::newRow("listening at another path")
        << QStringLiteral("elsewhere")
        << QStringLiteral("descriptor 3 is bound at '%1.elsewhere', not at %1");
    QTest::newRow("datagram socket")
        << QStringLiteral("datagram") << QStringLiteral("descriptor 3 is not a stream socket");
    QTest::newRow("TCP on loopback")
        << QStringLiteral("inet") << QStringLiteral("descriptor 3 is not an AF_UNIX socket");
    QTest::newRow("not a socket") << QStringLiteral("file")
                                  << QStringLiteral("descriptor 3 is not a socket");
    QTest::newRow("two sockets") << QStringLiteral(
        "two") << QStringLiteral("LISTEN_FDS is '2'; one socket is served, so it must be 1");
}

void SocketActivationTest::refusesWhatIsNotTheListener()
{
    QFETCH(QString, kind);
    QFETCH(QString, reason);

    KTestRuntime runtime;
    QVERIFY(runtime.isValid());
    KTestHost host(runtime);
    launchThrough(host, runtime, kind);
    host.start();
    QVERIFY(host.waitFinished());
    QCOMPARE(host.process().exitCode(), 4);
    QCOMPARE(host.standardOutput(), QString());
    const QString message =
        QStringLiteral("pelora-host: not serving: the socket handed over is refused: ")
        + (reason.contains(QLatin1String("%1")) ? reason.arg(runtime.socketPath()) : reason);
    QVERIFY2(host.standardError().contains(message), qPrintable(host.standardError()));
    // Nothing of the host's own serves in its place.
    QCOMPARE(listenerPid(runtime.socketPath()), 0);
}

void SocketActivationTest::variablesOfAnotherProcessAreIgnored()
{
    // LISTEN_PID names the test process: the descriptor is not this host's, which serves a
    // socket of its own as when started by hand.
    KTestRuntime runtime;
    QVERIFY(runtime.isValid());
    KTestHost host(runtime);
    launchThrough(host, runtime, QStringLiteral("other-pid"));
    host.start();
    QVERIFY2(host.waitServing(), qPrintable(host.standardError()));
    QCOMPARE(listenerPid(runtime.socketPath()), host.pid());
    const KCliRun run = runCli(runtime, streamCall(2));
    QVERIFY2(run.finished && run.exitCode == 0, run.err.constData());

    host.sendSignal(SIGTERM);
    QVERIFY(host.waitFinished());
    QCOMPARE(host.process().exitCode(), 0);
    // Its own socket file goes with it.
    QVERIFY(!QFileInfo::exists(runtime.socketPath()));
}

QTEST_GUILESS_MAIN(SocketActivationTest)
#include "tst_socketactivation.moc"
