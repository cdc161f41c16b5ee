// The command-line client pelora, run as a process against the real pelora-host serving the
// scripted test plug-in: its output lines and its exit codes.

#include "ktesthost.h"
#ifndef Q_OS_WIN
#include "kforeignlistener.h"
#endif

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QRegularExpression>
#include <QFile>
#include <QTest>

#include <memory>

namespace {

// The instructions for the scripted plug-in travel as the request's data: how many pieces to send,
// how far apart, and whether to leave out the last or send something that is not an object.
QString script(const QJsonObject& object)
{
    return QStringLiteral("data=")
        + QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// Writes to why only on failure, so the caller passes an empty string and takes a still empty one
// as success. Valid JSON that is not an object, such as [1], is a failure too; the object returned
// is then empty.
QJsonObject parseLine(const QByteArray& line, QString* why)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(line, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        *why = QStringLiteral("not a JSON object: %1 (%2)")
                   .arg(QString::fromUtf8(line), error.errorString());
    return document.object();
}

} // namespace

// One scripted host is shared by the test functions, which look at pelora from outside: its
// standard output, its error output and its exit code. A test that harms its server starts another
// host in a runtime of its own.
class PeloraCliTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();

    void streamsEveryPieceAsALine_data();
    void streamsEveryPieceAsALine();
    void dataThatIsNotAnObjectStaysValid();
    void exitCodes_data();
    void exitCodes();
    void closedConnectionEndsTheCall();
    void serverOfAnotherUserGetsNothing();
    void helpDocumentsExitCodes();
    void dataFromFileOrStdin_data();
    void dataFromFileOrStdin();
    void versionOfBothPrograms_data();
    void versionOfBothPrograms();
    void statusOfTheHost();

private:
    std::unique_ptr<KTestRuntime> m_runtime;
    // Destroyed before m_runtime, so the process is gone before its folder is deleted.
    std::unique_ptr<KTestHost> m_host;
};

void PeloraCliTest::initTestCase()
{
    m_runtime = std::make_unique<KTestRuntime>();
    QVERIFY2(m_runtime->isValid(), "needs PELORA_TEST_BIN and a writable XDG_RUNTIME_DIR");
    m_host = std::make_unique<KTestHost>(*m_runtime);
    m_host->start();
    QVERIFY2(m_host->waitServing(), qPrintable(m_host->standardError()));
}

void PeloraCliTest::cleanupTestCase()
{
    if (!m_host)
        return;
    // When the host was no longer running or had to be ended by force, there is no orderly exit to
    // compare.
    const bool asked = m_host->requestStop();
    QVERIFY(m_host->waitFinished());
    if (asked) {
        QVERIFY2(m_host->process().exitStatus() == QProcess::NormalExit
                     && m_host->process().exitCode() == 0,
                 qPrintable(m_host->standardError()));
    }
}

void PeloraCliTest::streamsEveryPieceAsALine_data()
{
    // One piece is the edge case where the same line is both the reply and the end of the stream.
    QTest::addColumn<int>("pieces");
    QTest::addColumn<QString>("taskId"); // empty: let pelora make one
    QTest::newRow("one piece") << 1 << QStringLiteral("t-one");
    QTest::newRow("thirty pieces") << 30 << QStringLiteral("t-thirty");
    QTest::newRow("generated task id") << 5 << QString();
}

void PeloraCliTest::streamsEveryPieceAsALine()
{
    QFETCH(int, pieces);
    QFETCH(QString, taskId);

    QStringList arguments{QStringLiteral("call"), QStringLiteral("send_completion_msg"),
                          QStringLiteral("component=chat_completion"),
                          script(QJsonObject{{"pieces", pieces}, {"intervalMs", 2}})};
    // Left out altogether for the generated case; passing "taskId=" would be an argument with an
    // empty value.
    if (!taskId.isEmpty())
        arguments << QStringLiteral("taskId=") + taskId;
    const KCliRun run = runCli(*m_runtime, arguments);
    QVERIFY2(run.finished && run.exitCode == 0, run.err.constData());
    QVERIFY2(run.err.isEmpty(), run.err.constData());

    const QList<QByteArray> lines = run.lines();
    // The reply counts as the first piece, so thirty pieces give thirty lines and not thirty-one.
    QCOMPARE(lines.size(), pieces);
    // Holds the id of the previous line, so that a generated id, unknown beforehand, can be
    // checked to stay the same through the stream.
    QString seenTask;
    for (int i = 0; i < pieces; ++i) {
        QString why;
        const QJsonObject line = parseLine(lines.at(i), &why);
        QVERIFY2(why.isEmpty(), qPrintable(why));
        // Only the reply carries the state.
        QCOMPARE(line.contains("state"), i == 0);
        // The state is a string in the output, not a number.
        if (i == 0)
            QCOMPARE(line.value("state").toString(), QStringLiteral("0"));
        QCOMPARE(line.value("msg_finished").toString(),
                 i + 1 == pieces ? QStringLiteral("true") : QStringLiteral("false"));
        // The piece is embedded as JSON, not as a string holding JSON.
        QVERIFY2(line.value("data").isObject(), lines.at(i).constData());
        // The sequence starts at 0 and follows the order of the lines; the default of -1 makes a
        // missing number fail on the first line as well.
        QCOMPARE(line.value("data").toObject().value("seq").toInt(-1), i);
        const QString task = line.value("taskId").toString();
        // Matters for the row without a task id, where pelora has to make one up.
        QVERIFY(!task.isEmpty());
        if (!taskId.isEmpty())
            QCOMPARE(task, taskId);
        if (i > 0)
            QCOMPARE(task, seenTask);
        seenTask = task;
    }
}

void PeloraCliTest::dataThatIsNotAnObjectStaysValid()
{
    // The module turns a piece that is not an object into "{}"; every line must still parse,
    // and characters that need escaping in keys and values come out escaped.
    const KCliRun run = runCli(*m_runtime,
                               {QStringLiteral("call"), QStringLiteral("send_completion_msg"),
                                QStringLiteral("taskId=quote\"back\\slash\ttab"),
                                script(QJsonObject{{"pieces", 2}, {"notObject", true}})});
    QVERIFY2(run.finished && run.exitCode == 0, run.err.constData());
    const QList<QByteArray> lines = run.lines();
    QCOMPARE(lines.size(), 2);
    // Both lines are checked, since the reply and the later piece must each survive the odd
    // characters.
    for (const QByteArray& text : lines) {
        QString why;
        const QJsonObject line = parseLine(text, &why);
        QVERIFY2(why.isEmpty(), qPrintable(why));
        // Comparing the parsed value shows that the escaping is undone exactly: the quote, the
        // backslash and the tab come back as they were passed.
        QCOMPARE(line.value("taskId").toString(), QStringLiteral("quote\"back\\slash\ttab"));
        QCOMPARE(line.value("data").toObject(), QJsonObject());
    }
}

void PeloraCliTest::exitCodes_data()
{
    // lines is the number of lines on standard output, and message is a part of the error text, so
    // a row fails if the right code comes for the wrong reason.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<int>("lines");
    QTest::addColumn<QString>("message");

    const QString call = QStringLiteral("call");
    const QString action = QStringLiteral("send_completion_msg");
    // A refusal is still an answer from the host, so one line is printed besides the error.
    QTest::newRow("refused action") << QStringList{call, QStringLiteral("no_such_action")} << 3 << 1
                                    << QStringLiteral("refused");
    // With no pieces at all there is not even a reply. The timeout is in seconds and may be a
    // fraction, which keeps the row short.
    QTest::newRow("no reply within the timeout")
        << QStringList{QStringLiteral("--timeout"), QStringLiteral("0.5"), call, action,
                       script(QJsonObject{{"pieces", 0}})}
        << 4 << 0 << QStringLiteral("timed out");
    // The same code as the row above, but the three pieces that did arrive must have been printed
    // before the wait ran out.
    QTest::newRow("stream stops before its last piece")
        << QStringList{QStringLiteral("--timeout"), QStringLiteral("0.5"), call, action,
                       script(QJsonObject{{"pieces", 3}, {"final", false}})}
        << 4 << 3 << QStringLiteral("timed out");
    // --socket goes past the runtime's own path, so the running host is not reached.
    QTest::newRow("no server on the socket")
        << QStringList{QStringLiteral("--socket"), QStringLiteral("/nonexistent/pelora.sock"), call,
                       action}
        << 1 << 0 << QStringLiteral("cannot connect");
    // This and the other rows with code 2 are mistakes in the command line, so nothing may appear
    // on standard output.
    QTest::newRow("argument without a value")
        << QStringList{call, action, QStringLiteral("novalue")} << 2 << 0
        << QStringLiteral("key=value");
    QTest::newRow("argument given twice")
        << QStringList{call, action, QStringLiteral("a=1"), QStringLiteral("a=2")} << 2 << 0
        << QStringLiteral("twice");
    QTest::newRow("missing action") << QStringList{call} << 2 << 0 << QStringLiteral("ACTION");
    QTest::newRow("unknown command") << QStringList{QStringLiteral("cal"), action} << 2 << 0
                                     << QStringLiteral("unknown command");
    QTest::newRow("data that is not JSON")
        << QStringList{call, action, QStringLiteral("data=not json")} << 2 << 0
        << QStringLiteral("argument 'data' is not valid JSON");
    // [1] is valid JSON, so this row passes the syntax check and tests the demand for an object.
    QTest::newRow("ext that is not an object")
        << QStringList{call, action, QStringLiteral("ext=[1]")} << 2 << 0
        << QStringLiteral("argument 'ext' must be a JSON object");
    QTest::newRow("data file that cannot be read")
        << QStringList{call, action, QStringLiteral("data=@/nonexistent/data.json")} << 2 << 0
        << QStringLiteral("argument 'data': cannot read /nonexistent/data.json");
    // The same call as in the first row, checked for the reason given in the error text.
    QTest::newRow("refusal names its reason")
        << QStringList{call, QStringLiteral("no_such_action")} << 3 << 1
        << QStringLiteral("not an action the module serves");
    QTest::newRow("text and json at once")
        << QStringList{QStringLiteral("--text"), QStringLiteral("--json"), call, action} << 2 << 0
        << QStringLiteral("exclude");
    // The status command takes the same way to the socket as call does and reports the same code
    // when nobody is there.
    QTest::newRow("status of no server")
        << QStringList{QStringLiteral("--socket"), QStringLiteral("/nonexistent/pelora.sock"),
                       QStringLiteral("status")}
        << 1 << 0 << QStringLiteral("cannot connect to /nonexistent/pelora.sock");
    // A word where a number of seconds is expected is an error in the arguments, not a timeout of
    // zero.
    QTest::newRow("bad timeout") << QStringList{QStringLiteral("--timeout"), QStringLiteral("soon"),
                                                call, action}
                                 << 2 << 0 << QStringLiteral("--timeout");
}

void PeloraCliTest::exitCodes()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(int, lines);
    QFETCH(QString, message);

    const KCliRun run = runCli(*m_runtime, arguments);
    // Checked first: after a forced end exitCode is -1 and would give a misleading message.
    QVERIFY2(run.finished, "pelora did not end by itself");
    QVERIFY2(
        run.exitCode == exitCode,
        qPrintable(
            QStringLiteral("exit %1: %2").arg(run.exitCode).arg(QString::fromLocal8Bit(run.err))));
    // Standard output holds answers alone; the errors below go to the other stream, so a script
    // can read the one without the other.
    QCOMPARE(run.lines().size(), lines);
    QVERIFY2(run.err.startsWith("pelora: ") && run.err.contains(message.toLocal8Bit()),
             run.err.constData());
}

void PeloraCliTest::closedConnectionEndsTheCall()
{
    // A host of its own, killed while the answer streams.
#ifdef Q_OS_WIN
    QSKIP("a second host needs a pipe name of its own, and Windows has one per machine");
#endif
    // The shared host must survive for the remaining tests, so the one to be killed gets a
    // separate folder and socket.
    KTestRuntime runtime;
    KTestHost host(runtime);
    host.start();
    QVERIFY2(host.waitServing(), qPrintable(host.standardError()));

    // Needs a process that keeps running while the test acts on the host, which runCli() does not
    // offer.
    QProcess cli;
    cli.setProcessEnvironment(runtime.environment());
    // A thousand pieces 100 ms apart take about 100 seconds, so an end within the 20 seconds
    // allowed below cannot be the normal end of the answer.
    cli.start(KTestRuntime::cliProgram(),
              {QStringLiteral("--timeout"), QStringLiteral("120"), QStringLiteral("call"),
               QStringLiteral("send_completion_msg"),
               script(QJsonObject{{"pieces", 1000}, {"intervalMs", 100}})});
    QByteArray out;
    // The expression is evaluated again on each try and appends what is new, so the count grows
    // until two pieces have been seen.
    QTRY_VERIFY_WITH_TIMEOUT((out += cli.readAllStandardOutput()).count('\n') >= 2, 20000);
    // kill() gives the host no chance to say goodbye; pelora has to notice the closed connection
    // by itself.
    host.process().kill();
    // Long before the two-minute timeout could end it.
    QTRY_COMPARE_WITH_TIMEOUT(cli.state(), QProcess::NotRunning, 20000);
    const QByteArray err = cli.readAllStandardError();
    // pelora must end in an orderly way with its own code, 5, and not crash when the connection
    // breaks.
    QCOMPARE(cli.exitStatus(), QProcess::NormalExit);
    QVERIFY2(cli.exitCode() == 5, err.constData());
    QVERIFY2(err.contains("connection closed"), err.constData());
}

void PeloraCliTest::serverOfAnotherUserGetsNothing()
{
#ifdef Q_OS_WIN
    QSKIP("listening as another user needs a second account; the fixture is POSIX's");
#else
    // Only root can set up a listener that runs under another user's id.
    if (::geteuid() != 0)
        QSKIP("needs root, to listen as another user");
    KTestRuntime runtime;
    QVERIFY(runtime.isValid());
    // Listens at the very path where pelora looks in this runtime; no host is started in it, so
    // the foreign listener is what the client finds.
    KForeignListener listener(runtime.socketPath());
    QVERIFY(listener.isListening());

    const KCliRun run = runCli(runtime,
                               {QStringLiteral("call"), QStringLiteral("send_completion_msg"),
                                QStringLiteral("data={\"content\":\"the user's text\"}")});
    QVERIFY2(run.finished, "pelora did not end by itself");
    // 7 is the code the help text gives for a socket served by another user.
    QVERIFY2(run.exitCode == 7, run.err.constData());
    QCOMPARE(run.lines().size(), 0);
    // The whole message is compared, including the path and the id of the other user, so nothing
    // else may be printed with it.
    const QString expected =
        QStringLiteral("pelora: the socket %1 is served by user %2, not by this user\n")
            .arg(runtime.socketPath())
            .arg(KForeignListener::nobody);
    QCOMPARE(QString::fromLocal8Bit(run.err), expected);
    // The listener must have ended before its count is read; a count taken earlier could miss
    // bytes still on their way.
    QVERIFY(listener.waitFinished(20000));
    // Not one byte may arrive: the client has to look at who is serving before it sends the
    // request, which holds the user's text.
    QCOMPARE(listener.bytesReceived(), 0);
#endif
}

void PeloraCliTest::helpDocumentsExitCodes()
{
    const KCliRun run = runCli(*m_runtime, {QStringLiteral("--help")});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
#ifdef Q_OS_WIN
    // The help names the place of the socket, which differs by platform: one fixed pipe on
    // Windows, a folder for each user elsewhere.
    const char* const where = "\\\\.\\pipe\\_KPELORA_SERVER_IPC_";
#else
    const char* const where = "/tmp/pelora-<uid>";
#endif
    // The missing text doubles as the failure message, so the output shows which part of the help
    // is gone.
    for (const char* text : {"Exit codes", "--socket", "--timeout", "msg_finished", "state",
                             "7  the socket is served by another user", where})
        QVERIFY2(run.out.contains(text), text);
}

void PeloraCliTest::dataFromFileOrStdin_data()
{
    QTest::addColumn<bool>("fromStdin"); // else from a file

    QTest::newRow("data=@FILE") << false;
    QTest::newRow("data=@-") << true;
}

void PeloraCliTest::dataFromFileOrStdin()
{
    QFETCH(bool, fromStdin);
    // The indented form spans several lines, so reading just the first one would leave broken
    // JSON.
    const QByteArray data = QJsonDocument(QJsonObject{{"pieces", 3}}).toJson(); // several lines
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("data.json"));
    QFile out(file);
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write(data);
    // Closed before the client starts, so the file's content is on disk when it is read.
    out.close();

    QProcess cli;
    cli.setProcessEnvironment(m_runtime->environment());
    // The + binds tighter than the ?: operator, so the file name is added to the second choice
    // alone; the first stays "data=@-".
    cli.start(KTestRuntime::cliProgram(),
              {QStringLiteral("call"), QStringLiteral("send_completion_msg"),
               fromStdin ? QStringLiteral("data=@-") : QStringLiteral("data=@") + file});
    QVERIFY(cli.waitForStarted(20000));
    if (fromStdin)
        cli.write(data);
    // Closing the channel gives the client its end of input once the written data has gone out;
    // without it data=@- would go on waiting for more.
    cli.closeWriteChannel();
    // The event loop runs during this wait, which also lets QProcess pass the data on to the
    // client.
    QTRY_COMPARE_WITH_TIMEOUT(cli.state(), QProcess::NotRunning, 20000);
    QVERIFY2(cli.exitCode() == 0, cli.readAllStandardError().constData());
    // The scripted plug-in answers with as many pieces as the data asked for.
    QCOMPARE(cli.readAllStandardOutput().count('\n'), 3);
}

void PeloraCliTest::versionOfBothPrograms_data()
{
    // The anchors at both ends of the patterns demand that the version line is the entire output.
    // The optional \r is for Windows, since the output is read here without runCli()'s conversion
    // of line ends.
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("pattern");

    QTest::newRow("pelora") << KTestRuntime::cliProgram() << "^pelora \\d+\\.\\d+\\.\\d+\r?\n$";
    QTest::newRow("pelora-host") << KTestRuntime::hostProgram()
                                 << "^pelora-host version \\d+\\.\\d+\\.\\d+\r?\n$";
}

void PeloraCliTest::versionOfBothPrograms()
{
    QFETCH(QString, program);
    QFETCH(QString, pattern);
    QProcess process;
    // Started without the runtime's environment: asking for a version needs neither a socket nor a
    // plug-in.
    process.start(program, {QStringLiteral("--version")});
    QVERIFY(process.waitForFinished(20000));
    QCOMPARE(process.exitCode(), 0);
    const QString out = QString::fromUtf8(process.readAllStandardOutput());
    QVERIFY2(QRegularExpression(pattern).match(out).hasMatch(), qPrintable(out));
}

// Compares what pelora learns from the running host with what the test knows from elsewhere: the
// path from the runtime, the process id from QProcess and the version from the host program
// itself.
void PeloraCliTest::statusOfTheHost()
{
    const KCliRun run = runCli(*m_runtime, {QStringLiteral("status")});
    QVERIFY(run.finished);
    QVERIFY2(run.exitCode == 0, run.err.constData());
    QProcess version;
    version.start(KTestRuntime::hostProgram(), {QStringLiteral("--version")});
    QVERIFY(version.waitForFinished(20000));
    // From "pelora-host version 1.2.3" section() takes the fields from number 2 on, counted from
    // 0, which leaves "1.2.3"; trimmed() has removed the line break before that.
    const QString expected = QStringLiteral("socket: %1\npid: %2\nversion: %3\n")
                                 .arg(m_runtime->socketPath())
                                 .arg(m_host->pid())
                                 .arg(QString::fromUtf8(version.readAllStandardOutput())
                                          .trimmed()
                                          .section(QLatin1Char(' '), 2));
    QCOMPARE(QString::fromUtf8(run.out), expected);
}

QTEST_GUILESS_MAIN(PeloraCliTest)
#include "tst_pelora.moc"
