// pelora-host as a process: serving, stopping on signals, dying mid-stream, and two hosts
// competing for one socket. Clients are real pelora processes.

#include "ktesthost.h"

#include "kpeloraclient.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

#include <QDir>
#include <QScopeGuard>

#include <csignal>
#include <cstring>
#include <memory>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Milliseconds. It bounds the polling waits of this file and the connect retries of the flood
// test.
const int kWait = 20000;

// Arguments for one pelora call whose script travels as compact JSON in a single data= argument.
// QProcess hands the list over without a shell, so the quotes in the JSON need no escaping.
// streamCall(3, 0) ends with data={"intervalMs":0,"pieces":3}, and the tests expect three output
// lines from it.
QStringList streamCall(int pieces, int intervalMs, const QString& timeout = QStringLiteral("120"))
{
    const QJsonObject script{{"pieces", pieces}, {"intervalMs", intervalMs}};
    return {QStringLiteral("--timeout"), timeout, QStringLiteral("call"),
            QStringLiteral("send_completion_msg"),
            QStringLiteral("data=")
                + QString::fromUtf8(QJsonDocument(script).toJson(QJsonDocument::Compact))};
}

// Looked at besides the exit code, because a sanitizer can print a report and still let the
// process end with 0. The match is case-sensitive.
bool sanitizerSilent(const QString& err)
{
    return !err.contains(QLatin1String("Sanitizer"))
        && !err.contains(QLatin1String("runtime error"));
}

// Descriptors the process pid has open.
int openDescriptors(qint64 pid)
{
    // The entries are links whose targets are often sockets or pipes, not files. QDir lists such
    // links only with the System filter. A process that is gone gives 0.
    return QDir(QStringLiteral("/proc/%1/fd").arg(pid))
        .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)
        .size();
}

// A plain connection to path; -1 when the connect fails.
int connectTo(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // At most size - 1 bytes are copied into the zeroed structure, so the path stays
    // null-terminated. A longer path would be cut off, not overrun the array.
    std::memcpy(address.sun_path, name.constData(),
                std::min<std::size_t>(std::size_t(name.size()), sizeof address.sun_path - 1));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0
        && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    // Also reached with -1 when socket() itself failed, since the connect is then skipped.
    return fd;
}

// True when the server has closed its end of fd (an end of file waits to be read).
bool closedByServer(int fd)
{
    char byte;
    // 0 means end of file. An open connection with nothing to read gives -1 because of
    // MSG_DONTWAIT, and one with data gives 1. MSG_PEEK leaves that byte in the socket, so asking
    // changes nothing.
    return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

} // namespace

// Each test builds its own KTestRuntime and starts hosts on that runtime's socket path, so tests
// share no state. Results are read from exit codes. The host ends with 0 after SIGTERM or SIGINT,
// 1 when the module cannot be loaded, 3 when another host serves and 4 when there is no safe
// folder. The client ends with 0 when served and 5 when the connection was closed on it.
class PeloraHostTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void servesAndStopsOnSignal_data();
    void servesAndStopsOnSignal();
    void killedMidStreamEndsEveryCallThenNewHostTakesOver();
    void twoHostsAtOnceOneServes();
    void laterHostNeverStealsTheSocket();
    void moduleThatCannotBeLoaded();
    void floodPastTheCapOrTheDescriptorLimit_data();
    void floodPastTheCapOrTheDescriptorLimit();
    void noSafeFolderNoServer();
};

void PeloraHostTest::servesAndStopsOnSignal_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<bool>("whileStreaming");
    QTest::newRow("SIGTERM") << int(SIGTERM) << false;
    QTest::newRow("SIGINT") << int(SIGINT) << false;
    QTest::newRow("SIGTERM while a client streams") << int(SIGTERM) << true;
}

void PeloraHostTest::servesAndStopsOnSignal()
{
    QFETCH(int, signalNumber);
    QFETCH(bool, whileStreaming);

    KTestRuntime runtime;
    QVERIFY(runtime.isValid());
    KTestHost host(runtime);
    host.start();
    QVERIFY2(host.waitServing(), qPrintable(host.standardError()));
    // The whole output is compared, so anything printed besides this one line fails the test too.
    QCOMPARE(host.standardOutput(), QStringLiteral("serving on %1\n").arg(runtime.socketPath()));
    QCOMPARE(listenerPid(runtime.socketPath()), host.pid());

    // One complete call comes first, so the signal reaches a host that has already done work.
    const KCliRun run = runCli(runtime, streamCall(3, 0));
    QVERIFY2(run.finished && run.exitCode == 0, run.err.constData());

    QProcess streaming;
    if (whileStreaming) {
        streaming.setProcessEnvironment(runtime.environment());
        // 1000 pieces at 50 ms apart take about 50 s, well over kWait. The stream cannot end by
        // itself while the test waits, so the client's end must come from the host's stop.
        streaming.start(KTestRuntime::cliProgram(), streamCall(1000, 50));
        QByteArray out;
        // The macro evaluates its condition again and again, and each pass appends what has
        // arrived. Two complete lines prove that the stream is under way before the signal is
        // sent.
        QTRY_VERIFY_WITH_TIMEOUT((out += streaming.readAllStandardOutput()).count('\n') >= 2,
                                 kWait);
    }

    host.sendSignal(signalNumber);
    QVERIFY(host.waitFinished());
    // A host that SIGTERM or SIGINT killed by default action would report CrashExit. NormalExit
    // shows that the signal was handled and the process left by itself.
    QCOMPARE(host.process().exitStatus(), QProcess::NormalExit);
    QVERIFY2(host.process().exitCode() == 0, qPrintable(host.standardError()));
    QVERIFY2(sanitizerSilent(host.standardError()), qPrintable(host.standardError()));
    QCOMPARE(listenerPid(runtime.socketPath()), 0);

    if (whileStreaming) {
        QTRY_COMPARE_WITH_TIMEOUT(streaming.state(), QProcess::NotRunning, kWait);
        QCOMPARE(streaming.exitCode(), 5);
    }
}

void PeloraHostTest::killedMidStreamEndsEveryCallThenNewHostTakesOver()
{
    KTestRuntime runtime;
    QVERIFY(runtime.isValid());
    // Held by pointer so that a second host can take its place on the same runtime further down.
    auto host = std::make_unique<KTestHost>(runtime);
    host->start();
    QVERIFY2(host->waitServing(), qPrintable(host->standardError()));

    // The plug-in serves requests one after another: the pelora process streams, the clients
    // connected beside it wait for their reply. Every one of them must learn that the
    // connection closed, long before any timeout could end its call.
    QProcess streaming;
    streaming.setProcessEnvironment(runtime.environment());
    streaming.start(KTestRuntime::cliProgram(), streamCall(1000, 100));
    QByteArray out;
    QTRY_VERIFY_WITH_TIMEOUT((out += streaming.readAllStandardOutput()).count('\n') >= 2, kWait);

    const int waiting = 3;
    std::vector<std::unique_ptr<KPeloraClient>> clients;
    std::vector<std::unique_ptr<QSignalSpy>> failures;
    for (int i = 0; i < waiting; ++i) {
        auto client = std::make_unique<KPeloraClient>();
        client->setCallTimeout(0);
        QSignalSpy connected(client.get(), &KPeloraClient::connected);
        // Both spies are attached before connectToServer, so neither signal can be missed, however
        // early it comes.
        failures.push_back(std::make_unique<QSignalSpy>(client.get(), &KPeloraClient::callFailed));
        client->connectToServer(runtime.socketPath());
        client->call(QStringLiteral("send_completion_msg"),
                     {{QStringLiteral("taskId"), QStringLiteral("w%1").arg(i)}});
        // Each client must be connected before the kill. Otherwise its call could fail because the
        // connect failed, which is not the case under test.
        QTRY_COMPARE_WITH_TIMEOUT(connected.count(), 1, kWait);
        clients.push_back(std::move(client));
    }

    // SIGKILL cannot be caught, so the host gets no chance to clean up or to say goodbye to its
    // clients. They can learn of its death only from the closed connection.
    host->sendSignal(SIGKILL);
    QVERIFY(host->waitFinished());
    QTRY_COMPARE_WITH_TIMEOUT(streaming.state(), QProcess::NotRunning, kWait);
    const QByteArray err = streaming.readAllStandardError();
    QVERIFY2(streaming.exitCode() == 5 && err.contains("connection closed"), err.constData());
    for (auto& spy : failures) {
        QTRY_COMPARE_WITH_TIMEOUT(spy->count(), 1, kWait);
        // Argument 1 of callFailed is the error code and argument 2 the message. The code tells a
        // closed connection apart from a timeout.
        QCOMPARE(spy->at(0).at(1).value<KPeloraClient::Error>(), KPeloraClient::ConnectionClosed);
        QVERIFY(spy->at(0).at(2).toString().contains(QLatin1String("connection closed")));
    }

    // The dead host's socket file is left behind; a new host takes it over.
    QVERIFY(QFileInfo::exists(runtime.socketPath()));
    // The file exists but no process listens on it, which makes it stale. This is what separates a
    // takeover from the refusal in the tests with two live hosts.
    QCOMPARE(listenerPid(runtime.socketPath()), 0);
    // The new object is built before the assignment destroys the old one. That is harmless here,
    // because the old process has ended and the new one starts only on the next line.
    host = std::make_unique<KTestHost>(runtime);
    host->start();
    QVERIFY2(host->waitServing(), qPrintable(host->standardError()));
    const KCliRun run = runCli(runtime, streamCall(3, 0));
    QVERIFY2(run.finished && run.exitCode == 0, run.err.constData());
    QCOMPARE(run.lines().size(), 3);

    host->sendSignal(SIGTERM);
    QVERIFY(host->waitFinished());
    QVERIFY2(host->process().exitCode() == 0, qPrintable(host->standardError()));
}

void PeloraHostTest::twoHostsAtOnceOneServes()
{
    // Several rounds, each in a fresh folder (no socket file yet) or over a stale one.
    for (int round = 0; round < 6; ++round) {
        KTestRuntime runtime;
        QVERIFY(runtime.isValid());
        // Rounds 1, 3 and 5 first kill a host to leave a stale socket file; rounds 0, 2 and 4
        // start without one.
        if (round % 2 == 1) {
            KTestHost dead(runtime);
            dead.start();
            QVERIFY(dead.waitServing());
            dead.sendSignal(SIGKILL);
            QVERIFY(dead.waitFinished());
            QVERIFY(QFileInfo::exists(runtime.socketPath()));
        }

        KTestHost first(runtime);
        KTestHost second(runtime);
        first.start();
        second.start();
        // One of them ends; the other serves.
        QTRY_VERIFY_WITH_TIMEOUT(!first.isRunning() || !second.isRunning(), kWait);
        // Which host wins is open, so the roles are assigned only after one has ended. The first
        // check below prints the output of both, as either may explain a failure.
        KTestHost& serving = first.isRunning() ? first : second;
        KTestHost& refused = first.isRunning() ? second : first;
        QVERIFY2(serving.waitServing(), qPrintable(first.standardError() + second.standardError()));
        QVERIFY2(refused.process().exitCode() == 3, qPrintable(refused.standardError()));
        QVERIFY2(refused.standardError().contains(QLatin1String("already serves")),
                 qPrintable(refused.standardError()));
        QVERIFY(!refused.isServing());
        QCOMPARE(listenerPid(runtime.socketPath()), serving.pid());
        // The winner must still answer calls after the contest, not merely hold the socket.
        const KCliRun run = runCli(runtime, streamCall(2, 0));
        QVERIFY2(run.finished && run.exitCode == 0, run.err.constData());
        QVERIFY(serving.isRunning());

        serving.sendSignal(SIGTERM);
        QVERIFY(serving.waitFinished());
        QVERIFY2(serving.process().exitCode() == 0, qPrintable(serving.standardError()));
    }
}

void PeloraHostTest::laterHostNeverStealsTheSocket()
{
    KTestRuntime runtime;
    QVERIFY(runtime.isValid());
    KTestHost first(runtime);
    first.start();
    QVERIFY2(first.waitServing(), qPrintable(first.standardError()));

    KTestHost second(runtime);
    second.start();
    // No signal is sent: the second host has to give up by itself.
    QVERIFY(second.waitFinished());
    QVERIFY2(second.process().exitCode() == 3, qPrintable(second.standardError()));
    // The message must name the first host's pid, so a user can tell which process holds the
    // socket.
    QVERIFY2(second.standardError().contains(QStringLiteral("pid %1").arg(first.pid())),
             qPrintable(second.standardError()));
    QVERIFY2(sanitizerSilent(second.standardError()), qPrintable(second.standardError()));

    // The second host's teardown left the first one's socket alone.
    QVERIFY(QFileInfo::exists(runtime.socketPath()));
    QCOMPARE(listenerPid(runtime.socketPath()), first.pid());
    const KCliRun run = runCli(runtime, streamCall(2, 0));
    QVERIFY2(run.finished && run.exitCode == 0, run.err.constData());

    first.sendSignal(SIGTERM);
    QVERIFY(first.waitFinished());
    QVERIFY2(first.process().exitCode() == 0, qPrintable(first.standardError()));
}

void PeloraHostTest::moduleThatCannotBeLoaded()
{
    KTestRuntime runtime;
    // Nothing creates this file in the runtime folder, so loading it has to fail.
    KTestHost host(runtime,
                   {QStringLiteral("--module"), runtime.folder() + QStringLiteral("/missing.so")});
    host.start();
    QVERIFY(host.waitFinished());
    QCOMPARE(host.process().exitCode(), 1);
    QVERIFY2(host.standardError().contains(QLatin1String("cannot load the module")),
             qPrintable(host.standardError()));
    // The failed start must not leave a socket file that clients could mistake for a host.
    QVERIFY(!QFileInfo::exists(runtime.socketPath()));
}

void PeloraHostTest::floodPastTheCapOrTheDescriptorLimit_data()
{
    QTest::addColumn<int>("maxConnections");
    QTest::addColumn<int>("flood");
    QTest::addColumn<QString>("refusalLog");
    // With a cap of 8, the 40 flood connections leave 8 held and 32 refused. The pelora call made
    // after the flood is refused as well, which gives the 33 in the expected text.
    QTest::addColumn<QString>("recoveryLog");
    // The host runs with 64 descriptors at most (soft and hard limit), about a dozen of which it
    // needs for itself.
    QTest::newRow("past the connection cap")
        << 8 << 40 << QStringLiteral("refused a connection: 8 connections are live, the cap is 8")
        << QStringLiteral(
               "below the cap of 8 connections again; 33 connections were refused over it");
    // The cap of 1000 is out of reach for 120 connections, so the 64 descriptors run out first.
    // How many connections fit is not fixed, so only the start of the recovery message is given.
    QTest::newRow("past the descriptor limit")
        << 1000 << 120 << QStringLiteral("cannot accept (EMFILE)")
        << QStringLiteral("accepting again; ");
}

void PeloraHostTest::floodPastTheCapOrTheDescriptorLimit()
{
    QFETCH(int, maxConnections);
    QFETCH(int, flood);
    QFETCH(QString, refusalLog);
    QFETCH(QString, recoveryLog);

    KTestRuntime runtime;
    QVERIFY(runtime.isValid());
    KTestHost host(runtime);
    QProcessEnvironment environment = runtime.environment();
    environment.insert(QStringLiteral("PELORA_MAX_CONNECTIONS"), QString::number(maxConnections));
    // In Qt's logging rules the last match wins: the first rule silences the pelora categories,
    // the second turns pelora.quen back on.
    environment.insert(QStringLiteral("QT_LOGGING_RULES"),
                       QStringLiteral("pelora.*=false;pelora.quen=true"));
    host.process().setProcessEnvironment(environment);
    // The shell lowers both limits and then becomes the host, which keeps its pid.
    host.process().setProgram(QStringLiteral("/bin/sh"));
    // With sh -c, the first argument after the script becomes $0, here the host's path. Passing it
    // this way, in quotes, keeps a path with spaces in one piece.
    host.process().setArguments({QStringLiteral("-c"),
                                 QStringLiteral("ulimit -n 64 && exec \"$0\""),
                                 KTestRuntime::hostProgram()});
    host.start();
    QVERIFY2(host.waitServing(), qPrintable(host.standardError()));
    // A full call before the count lets the host open whatever it opens on first use. Without it
    // the baseline could be too low for the wait after the flood to reach.
    const KCliRun warmUp = runCli(runtime, streamCall(2, 0));
    QVERIFY2(warmUp.finished && warmUp.exitCode == 0, warmUp.err.constData());
    const int idleDescriptors = openDescriptors(host.pid());

    // While the host has no descriptor left, its backlog fills, and some kernels then refuse a
    // connect outright instead of making it wait. Such a client tries again, as a real one would;
    // the host must stay alive meanwhile and take it in the end.
    int refusedByTheSystem = 0;
    // The descriptor comes back through a pointer because QVERIFY needs a function that returns
    // void. A failed check leaves only this lambda, with *fd at -1, so the caller has to check
    // again.
    const auto connectOrRetry = [&](int* fd) {
        QElapsedTimer waited;
        waited.start();
        for (;;) {
            *fd = connectTo(runtime.socketPath());
            if (*fd >= 0)
                return;
            // Saved at once, since the calls below may overwrite errno.
            const int error = errno;
            QVERIFY2(host.isRunning(), qPrintable(host.standardError()));
            QVERIFY2(error == ECONNREFUSED || error == EAGAIN,
                     qPrintable(QString::fromLocal8Bit(std::strerror(error))));
            QVERIFY2(waited.elapsed() < kWait, qPrintable(host.standardError()));
            ++refusedByTheSystem;
            // qWait also runs the event loop, which lets QProcess notice that the host has ended
            // and isRunning() report it.
            QTest::qWait(20);
        }
    };
    std::vector<int> clients;
    for (int i = 0; i < flood; ++i) {
        int fd = -1;
        connectOrRetry(&fd);
        if (QTest::currentTestFailed())
            qWarning("connect %d of %d failed; %d refusals before", i, flood, refusedByTheSystem);
        // Ends the test itself, which the checks inside the lambda cannot do.
        QVERIFY(fd >= 0);
        clients.push_back(fd);
    }
    // Closes the flood connections when a check below returns early. It is dismissed once the test
    // closes them on its own schedule.
    auto closeClients = qScopeGuard([&] {
        for (int fd : clients)
            ::close(fd);
        clients.clear();
    });

    // The host takes connections in order: once this call is refused, every flood connection
    // before it has been dealt with.
    KCliRun refused = runCli(runtime, streamCall(2, 0));
    // Exit code 1 is tried again, up to 100 times with 20 ms between tries. Only 5, a connection
    // made and then closed, shows that the host has worked through the queue up to this call.
    for (int attempt = 0; refused.finished && refused.exitCode == 1 && attempt < 100; ++attempt) {
        QVERIFY2(host.isRunning(), qPrintable(host.standardError()));
        QTest::qWait(20);
        refused = runCli(runtime, streamCall(2, 0));
    }
    QVERIFY2(refused.finished && refused.exitCode == 5, refused.err.constData());
    int closed = 0;
    for (int fd : clients)
        closed += closedByServer(fd) ? 1 : 0;
    // Counted while the test still has all its ends open, so an end of file can only come from the
    // host. For the cap row this is 40 - 32 = 8.
    const int held = flood - closed;
    if (maxConnections < flood) {
        QCOMPARE(held, maxConnections);
    } else {
        // Without a cap in reach the exact split depends on the descriptors the host uses itself.
        // It must have held some, closed some, and stayed under its limit of 64.
        QVERIFY2(held > 0 && closed > 0 && held < 64,
                 qPrintable(QStringLiteral("held %1, closed %2").arg(held).arg(closed)));
    }
    QVERIFY(host.isRunning());
    QVERIFY(QFileInfo::exists(runtime.socketPath()));

    // Once the flood is gone and the host has let go of its connections, a new client is served.
    closeClients.dismiss();
    for (int fd : clients)
        ::close(fd);
    clients.clear();
    // The host notices the closed connections in its own time. A call made before its count is
    // back at the baseline could still be refused.
    QTRY_VERIFY_WITH_TIMEOUT(openDescriptors(host.pid()) <= idleDescriptors, kWait);
    const KCliRun served = runCli(runtime, streamCall(3, 0));
    QVERIFY2(served.finished && served.exitCode == 0, served.err.constData());
    QCOMPARE(served.lines().size(), 3);
    QVERIFY(QFileInfo::exists(runtime.socketPath()));
    QCOMPARE(listenerPid(runtime.socketPath()), host.pid());

    host.sendSignal(SIGTERM);
    QVERIFY(host.waitFinished());
    QVERIFY2(host.process().exitCode() == 0, qPrintable(host.standardError()));
    // Read after the host has ended, so the log is complete.
    const QString log = host.standardError();
    // One line for the whole flood, not one per connection: 33 refusals in the cap row still give
    // a count of 1. The recovery is likewise reported once.
    QVERIFY2(log.count(refusalLog) == 1, qPrintable(log));
    QVERIFY2(log.count(recoveryLog) == 1, qPrintable(log));
}

void PeloraHostTest::noSafeFolderNoServer()
{
    // Without XDG_RUNTIME_DIR both programs use /tmp/pelora-<uid>. It is planted here as a link
    // into the test's folder, only when it is not there already (it may be a user's own).
    const QString privateFolder = QStringLiteral("/tmp/pelora-%1").arg(::geteuid());
    const QByteArray privateName = QFile::encodeName(privateFolder);
    struct stat info
    {
    };
    // lstat looks at the name itself, so even a link that points nowhere counts as existing and is
    // left alone.
    if (::lstat(privateName.constData(), &info) == 0)
        QSKIP("/tmp/pelora-<uid> exists; it is left alone");
    KTestRuntime runtime;
    QVERIFY(runtime.isValid());
    const QString target = runtime.folder() + QStringLiteral("/target");
    QVERIFY(QDir().mkdir(target));
    QCOMPARE(::symlink(QFile::encodeName(target).constData(), privateName.constData()), 0);
    // Set up only after symlink() succeeded. If the name was already taken, the test has returned
    // by now and removes nothing that it did not create.
    auto removeLink = qScopeGuard([&] { ::unlink(privateName.constData()); });
    QProcessEnvironment environment = runtime.environment();
    // Removed for host and client alike, as both are started with this environment and must reach
    // the same planted link.
    environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    // Both programs have to report this same text, the host after its own prefix.
    const QString problem =
        QStringLiteral("the private folder is refused: %1 is a symbolic link").arg(privateFolder);

    KTestHost host(runtime);
    host.process().setProcessEnvironment(environment);
    host.start();
    QVERIFY(host.waitFinished());
    QVERIFY2(host.process().exitCode() == 4, qPrintable(host.standardError()));
    QVERIFY(!host.isServing());
    QVERIFY2(
        host.standardError().contains(
            QStringLiteral("pelora-host: not serving: no safe folder for the socket: ") + problem),
        qPrintable(host.standardError()));

    QProcess cli;
    cli.setProcessEnvironment(environment);
    cli.start(KTestRuntime::cliProgram(),
              {QStringLiteral("call"), QStringLiteral("instruction_list")});
    QTRY_COMPARE_WITH_TIMEOUT(cli.state(), QProcess::NotRunning, kWait);
    const QByteArray err = cli.readAllStandardError();
    // Exit code 1, not 5: the client refuses the folder itself, before there is any connection to
    // lose. The text is converted to the local encoding because the error output is compared as
    // raw bytes.
    QVERIFY2(cli.exitCode() == 1 && err.contains(problem.toLocal8Bit()), err.constData());

    // Nothing was made through the link.
    QVERIFY(QDir(target)
                .entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot)
                .isEmpty());
}

// Runs the tests under a QCoreApplication. That gives the event loop which QProcess and the
// clients' signals need, without requiring a display.
QTEST_GUILESS_MAIN(PeloraHostTest)
#include "tst_pelorahost.moc"
