/*
 * Runs the real host and command-line programs as child processes inside a throw-away runtime
 * folder. A KTestRuntime supplies the folder and the environment, and both KTestHost and runCli()
 * hand that environment to their processes, which is how host and client meet on the same socket.
 * A host's output is drained into two growing buffers whenever its state or text is asked for, so
 * text once read is kept for later checks. The runtime must outlive its processes, because its
 * folder is removed with it.
 */
#include "ktesthost.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

#include <cstring>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <signal.h>
#endif

namespace {

QString testBin()
{
    // An unset variable gives an empty string, which isValid() reports; the program paths would
    // otherwise start at the file system's root.
    return QString::fromLocal8Bit(qgetenv("PELORA_TEST_BIN"));
}

} // namespace

KTestRuntime::KTestRuntime()
{
    // Short names keep the socket path within the limit of an AF_UNIX address.
    const QString base = QString::fromLocal8Bit(qgetenv("XDG_RUNTIME_DIR"));
    // QTemporaryDir replaces the six X's, so runtimes that exist side by side get different
    // folders.
    m_dir = std::make_unique<QTemporaryDir>((base.isEmpty() ? QDir::tempPath() : base)
                                            + QStringLiteral("/r-XXXXXX"));
}

// Defined here because the header only forward-declares QTemporaryDir, and unique_ptr needs the
// complete type to delete it.
KTestRuntime::~KTestRuntime() = default;

bool KTestRuntime::isValid() const
{
    return m_dir->isValid() && !testBin().isEmpty();
}

QString KTestRuntime::folder() const
{
    return m_dir->path();
}

QString KTestRuntime::socketPath() const
{
#ifdef Q_OS_WIN
    return QStringLiteral("\\\\.\\pipe\\_KPELORA_SERVER_IPC_");
#else
    return folder() + QStringLiteral("/_KPELORA_SERVER_IPC_");
#endif
}

QProcessEnvironment KTestRuntime::environment() const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), folder());
    environment.insert(QStringLiteral("PELORA_ADDONS_BASE"),
                       testBin() + QStringLiteral("/tests/plugins/scripted"));
    return environment;
}

QString KTestRuntime::hostProgram()
{
    return testBin() + QStringLiteral("/bin/pelora-host");
}

QString KTestRuntime::cliProgram()
{
    return testBin() + QStringLiteral("/bin/pelora");
}

KTestHost::KTestHost(const KTestRuntime& runtime, const QStringList& arguments)
{
    m_process.setProgram(KTestRuntime::hostProgram());
    m_process.setArguments(arguments);
    m_process.setProcessEnvironment(runtime.environment());
#ifdef Q_OS_WIN
    // A process group of its own, so that a console control event reaches the host alone.
    m_process.setCreateProcessArgumentsModifier([](QProcess::CreateProcessArguments* arguments) {
        arguments->flags |= CREATE_NEW_PROCESS_GROUP;
    });
#endif
}

KTestHost::~KTestHost()
{
    // Waiting after kill() lets the child be reaped before m_process is destroyed.
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(20000);
    }
}

void KTestHost::start()
{
    m_process.start();
}

bool KTestHost::waitServing(int timeoutMs)
{
    // The predicate also ends the wait when the process dies, so a host that fails at start-up
    // does not cost the full timeout; the second isServing() tells the two endings apart.
    return QTest::qWaitFor([this] { return isServing() || !isRunning(); }, timeoutMs)
        && isServing();
}

bool KTestHost::waitFinished(int timeoutMs)
{
    const bool ended = QTest::qWaitFor([this] { return !isRunning(); }, timeoutMs);
    // The wait above looks at the state alone, so the last output is fetched here.
    collect();
    return ended;
}

bool KTestHost::isServing() const
{
    // Logically const: reading moves bytes from QProcess into m_out but changes no answer already
    // given.
    const_cast<KTestHost*>(this)->collect();
    return m_out.contains("serving on ");
}

bool KTestHost::isRunning() const
{
    return m_process.state() != QProcess::NotRunning;
}

qint64 KTestHost::pid() const
{
    return m_process.processId();
}

#ifdef Q_OS_WIN
bool KTestHost::requestStop()
{
    if (!isRunning())
        return false;
    ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, DWORD(m_process.processId()));
    if (waitFinished(2000))
        return true;
    m_process.kill();
    return false;
}
#else
bool KTestHost::requestStop()
{
    if (!isRunning())
        return false;
    sendSignal(SIGTERM);
    return true;
}

void KTestHost::sendSignal(int signalNumber)
{
    // After the process has ended processId() is 0, and kill(0, ...) would signal the test's own
    // process group.
    if (isRunning())
        ::kill(pid_t(m_process.processId()), signalNumber);
}
#endif

QProcess& KTestHost::process()
{
    return m_process;
}

QString KTestHost::standardOutput()
{
    collect();
    return QString::fromLocal8Bit(m_out);
}

QString KTestHost::standardError()
{
    collect();
    return QString::fromLocal8Bit(m_err);
}

void KTestHost::collect()
{
    m_out += m_process.readAllStandardOutput();
    m_err += m_process.readAllStandardError();
}

QList<QByteArray> KCliRun::lines() const
{
    QList<QByteArray> result = out.split('\n');
    // Output "a\nb\n" splits into "a", "b" and an empty tail, which is dropped; empty output gives
    // an empty list.
    if (!result.isEmpty() && result.last().isEmpty())
        result.removeLast();
    return result;
}

KCliRun runCli(const KTestRuntime& runtime, const QStringList& arguments, int timeoutMs)
{
    KCliRun run;
    QProcess process;
    process.setProcessEnvironment(runtime.environment());
    process.start(KTestRuntime::cliProgram(), arguments);
    // A program that cannot start leaves the defaults: finished false and exitCode -1.
    if (!process.waitForStarted(20000))
        return run;
    if (!QTest::qWaitFor([&process] { return process.state() == QProcess::NotRunning; },
                         timeoutMs)) {
        // On a timeout finished stays false and exitCode -1, but what was printed so far is still
        // returned below.
        process.kill();
        process.waitForFinished(20000);
    } else {
        run.finished = process.exitStatus() == QProcess::NormalExit;
        run.exitCode = process.exitCode();
    }
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
#ifdef Q_OS_WIN
    // A Windows program's standard streams are in text mode: each line ends in CR LF.
    run.out.replace("\r\n", "\n");
    run.err.replace("\r\n", "\n");
#endif
    return run;
}

QJsonObject parse(const QByteArray& line)
{
    return QJsonDocument::fromJson(line).object();
}

QString dataArgument(const QJsonObject& object)
{
    return QStringLiteral("data=")
        + QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QString sessionIdOf(const QByteArray& line)
{
    return parse(line)
        .value("data")
        .toObject()
        .value("session")
        .toObject()
        .value("session_id")
        .toString();
}
