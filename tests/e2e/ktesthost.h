#ifndef KTESTHOST_H
#define KTESTHOST_H

#include "ksocketprobe.h"

#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <memory>

class QTemporaryDir;

// A runtime folder of its own (a private XDG_RUNTIME_DIR under the test's) and the real
// pelora-host serving in it with the scripted test plug-in. Tests start as many hosts on one
// folder as they need; the programs come from the build tree ($PELORA_TEST_BIN).
//
// Lives on the test's main thread. Waiting is done with QTest::qWaitFor, so the test's event
// loop keeps running meanwhile.
class KTestRuntime
{
public:
    KTestRuntime();
    ~KTestRuntime();

    bool isValid() const;
    QString folder() const;
    // Where the module's socket lives for processes run with environment().
    QString socketPath() const;
    // The test's environment with XDG_RUNTIME_DIR set to folder() and the scripted plug-in
    // chosen.
    QProcessEnvironment environment() const;

    static QString hostProgram();
    static QString cliProgram();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
};

// One pelora-host process. The destructor kills it if it still runs.
class KTestHost
{
public:
    explicit KTestHost(const KTestRuntime& runtime, const QStringList& arguments = {});
    ~KTestHost();

    // Starts the process (does not wait for it to serve).
    void start();
    // Waits until the host printed "serving on PATH" (true) or ended (false).
    bool waitServing(int timeoutMs = 20000);
    // Waits until the process ended; false when it still runs after the timeout.
    bool waitFinished(int timeoutMs = 20000);

    bool isServing() const;
    bool isRunning() const;
    qint64 pid() const;
    // Asks the host to stop as SIGTERM does (on Windows: Ctrl-Break to its own process group) and
    // tells whether it was asked; then its orderly exit can be checked. Wine delivers no console
    // control event to a process started without a console: a host that has not ended after a
    // moment is ended there, and false is returned.
    bool requestStop();
#ifndef Q_OS_WIN
    void sendSignal(int signalNumber);
#endif

    QProcess& process();
    // Everything read so far from the two streams.
    QString standardOutput();
    QString standardError();

private:
    void collect();

    QProcess m_process;
    QByteArray m_out;
    QByteArray m_err;
};

// Runs pelora with arguments in runtime's environment; the test's event loop runs meanwhile.
struct KCliRun
{
    int exitCode = -1;
    bool finished = false;
    QByteArray out;
    QByteArray err;
    QList<QByteArray> lines() const;
};
KCliRun runCli(const KTestRuntime& runtime, const QStringList& arguments, int timeoutMs = 60000);

// One JSON line of pelora's output (an empty object when it is not one).
QJsonObject parse(const QByteArray& line);
// pelora's "data=" argument carrying object.
QString dataArgument(const QJsonObject& object);
// The session id in the answer line of `pelora call get_chat_session` (empty when none).
QString sessionIdOf(const QByteArray& line);

#endif // KTESTHOST_H
