// pelora-host: a host process for the module. Loads libpelora.so (libpelora.dll) at run time,
// starts its IPC server and serves until SIGINT or SIGTERM (on Windows Ctrl-C, Ctrl-Break or the
// console's closing).

#include "kpeloraclient.h"
#include "klocalserver.h"
#include "kconsoletext.h"
#include "kstoprequests.h"
#include "kxloggerlite.h"
#include "pelora.h"
#ifdef Q_OS_LINUX
#include "kepolleventdispatcher.h"
#endif

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLibrary>
#include <QLoggingCategory>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef Q_OS_WIN
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace {

// The version as one string in the program file, where `pelora status` reads it (from the
// program of the process that serves); --version prints it.
const char kVersionLine[] = "pelora-host version " PELORA_VERSION;

// The default log rules: warnings and errors only; -v adds the info lines. QT_LOGGING_RULES
// (and a QT_LOGGING_CONF file) still win, being read after these.
const char kQuietRules[] = "pelora.*.info=false\nmirvane.info=false";

enum ExitCode {
    ExitStopped = 0,
    ExitModuleError = 1,
    ExitUsage = 2,
    ExitServedElsewhere = 3,
    ExitNotServing = 4,
};

#ifdef Q_OS_WIN
const char kDescription[] =
    "Loads the Pelora module, starts its IPC server on the named pipe and serves until\n"
    "Ctrl-C, Ctrl-Break or the closing of its console, then shuts the module down and exits 0.\n"
    "\n"
    "When it serves, it prints one line to standard output:\n"
    "  serving on PATH\n"
    "The pipe is \\\\.\\pipe\\_KPELORA_SERVER_IPC_. Only one process serves it: when another\n"
    "live process already serves it, this host says so on standard error and exits 3.\n"
    "\n"
    "The module loads its chat-client plug-in from addons\\ beside libpelora.dll, or from\n"
    "%PELORA_ADDONS_BASE%\\addons\\ when that is set. Its log lines go to standard error:\n"
    "warnings and errors (one line per failed request) by default, the informational lines too\n"
    "with -v; QT_LOGGING_RULES overrides both (\"pelora.*=false\" silences the module).\n"
    "\n"
    "Exit codes:\n"
    "  0  stopped by Ctrl-C, Ctrl-Break or the console's closing after serving\n"
    "  1  the module cannot be loaded or lacks an export\n"
    "  2  bad command line\n"
    "  3  another process already serves the pipe\n"
    "  4  the server could not listen on the pipe";
#else
const char kDescription[] =
    "Loads the Pelora module, starts its IPC server on the local socket and serves until\n"
    "SIGINT or SIGTERM, then shuts the module down and exits 0.\n"
    "\n"
    "When it serves, it prints one line to standard output:\n"
    "  serving on PATH\n"
    "The socket is $XDG_RUNTIME_DIR/_KPELORA_SERVER_IPC_ when XDG_RUNTIME_DIR is an absolute\n"
    "path to a directory (not a link) owned by this user with no access for group or others;\n"
    "otherwise it is in the private folder /tmp/pelora-<uid>, made with mode 0700 when absent.\n"
    "When that folder is not a directory of this user closed to everyone else, the host says\n"
    "what is off and exits 4. Only one process serves a socket: when another live\n"
    "process already serves it, this host says so on standard error and exits 3; it never\n"
    "takes the socket over. A socket left behind by a process that died is taken over.\n"
    "\n"
    "The module loads its chat-client plug-in from addons/ beside libpelora.so, or from\n"
    "$PELORA_ADDONS_BASE/addons/ when that is set. Its log lines go to standard error:\n"
    "warnings and errors (one line per failed request) by default, the informational lines too\n"
    "with -v; QT_LOGGING_RULES overrides both (\"pelora.*=false\" silences the module).\n"
    "\n"
    "Exit codes:\n"
    "  0  stopped by SIGINT or SIGTERM after serving\n"
    "  1  the module cannot be loaded or lacks an export\n"
    "  2  bad command line\n"
    "  3  another process already serves the socket\n"
    "  4  the server could not listen on the socket (or there is no safe folder for it)\n"
    "\n"
    "Socket activation: when LISTEN_PID is this process and LISTEN_FDS is 1, descriptor 3\n"
    "is a listening socket handed over by whoever started the host (a service manager); the\n"
    "host serves on it instead of making its own, and on stop leaves the socket file in\n"
    "place. It must be an AF_UNIX stream socket that listens and is bound at the path above;\n"
    "anything else is refused with a message and exit code 4. The variables are removed\n"
    "once read.\n"
    "\n"
    "At start the host raises its soft limit of open files to the hard limit.\n"
    "\n"
    "The main thread's event loop waits in epoll; PELORA_EVENT_LOOP=qt runs Qt's own\n"
    "dispatcher instead (threads the module starts always run Qt's).";
#endif

void printError(const QString& message)
{
    KxLoggerLite::flush(); // the module's lines written so far come first
    writeConsoleText(stderr, QStringLiteral("pelora-host: ") + message + QLatin1Char('\n'));
}

// The file system path of the socket, as the local server places it; empty, with *error set,
// when there is no safe folder for it.
QString socketFilePath(QString* error)
{
    return KPeloraClient::defaultSocketPath(error);
}

// Where the module is, seen from the folder of this program: installed, the module's folder
// under the library folder (the build sets PELORA_MODULE_FROM_BINDIR to it); in the build
// tree, lib/ beside bin/. The first that holds the module, else the installed one. On Windows
// the module is beside the program, in the build tree as in the folder the build lays out.
QString defaultModulePath()
{
    const QString programFolder = QCoreApplication::applicationDirPath();
#ifdef Q_OS_WIN
    return QDir::cleanPath(programFolder + QStringLiteral("/libpelora.dll"));
#else
    QStringList candidates;
#ifdef PELORA_MODULE_FROM_BINDIR
    candidates << QDir::cleanPath(programFolder + QLatin1Char('/')
                                  + QStringLiteral(PELORA_MODULE_FROM_BINDIR "/libpelora.so"));
#endif
    candidates << QDir::cleanPath(programFolder + QStringLiteral("/../lib/libpelora.so"));
    for (const QString& candidate : qAsConst(candidates)) {
        if (QFileInfo::exists(candidate))
            return candidate;
    }
    return candidates.first();
#endif
}

// The first descriptor of a socket handed over at start (socket activation).
constexpr int kFirstHandedOverFd = 3;

enum class Activation { None, Socket, Refused };

// ---- what differs between the systems: the hand-over of a socket at start, the process's
// limits, the main thread's dispatcher. Each has the same functions.
#ifdef Q_OS_WIN
// Nothing is handed over at start on Windows: the host always makes its own pipe.
Activation takeActivation(QString* error)
{
    Q_UNUSED(error);
    return Activation::None;
}

void closeHandedOverListener()
{
}

// Nothing to prepare: a write to a closed pipe raises no signal on Windows, and there is no
// limit of open handles to raise.
void prepareProcess()
{
}
#else
// A non-negative decimal number, or -1.
long long decimal(const char* text)
{
    if (!text || !*text)
        return -1;
    long long value = 0;
    for (const char* c = text; *c; ++c) {
        if (*c < '0' || *c > '9' || value > 1000000000)
            return -1;
        value = value * 10 + (*c - '0');
    }
    return value;
}

// Whether this process was started with a listening socket to serve on: LISTEN_PID names this
// process and LISTEN_FDS says how many descriptors from 3 on are handed over (one is served).
// The variables are removed whatever they say, so that nothing started from here takes them
// for its own. *error says why a hand-over is refused.
Activation takeActivation(QString* error)
{
    const long long pid = decimal(std::getenv("LISTEN_PID"));
    const char* fdsText = std::getenv("LISTEN_FDS");
    const QString fds = QString::fromLocal8Bit(fdsText ? fdsText : "");
    const long long count = decimal(fdsText);
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    if (pid != QCoreApplication::applicationPid() || count == 0)
        return Activation::None;
    if (count != 1) {
        *error =
            QStringLiteral("LISTEN_FDS is '%1'; one socket is served, so it must be 1").arg(fds);
        return Activation::Refused;
    }
    return Activation::Socket;
}

void closeHandedOverListener()
{
    ::close(kFirstHandedOverFd);
}

// Many clients at once need many descriptors: the soft limit goes up to the hard one.
void raiseDescriptorLimit()
{
    rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
            printError(QStringLiteral("cannot raise the limit of open files: %1")
                           .arg(QString::fromLocal8Bit(std::strerror(errno))));
    }
}

// A write to a closed standard output must not end the host (the module's own socket writes
// never raise SIGPIPE); many clients at once need many descriptors.
void prepareProcess()
{
    ::signal(SIGPIPE, SIG_IGN);
    raiseDescriptorLimit();
}
#endif

#ifdef Q_OS_LINUX
// The main thread's dispatcher: the epoll one unless PELORA_EVENT_LOOP=qt asks for Qt's own.
// Installed before the application object is made, which then takes it over.
void installEventDispatcher()
{
    const QByteArray choice = qgetenv("PELORA_EVENT_LOOP");
    if (choice == "qt")
        return;
    if (!choice.isEmpty() && choice != "epoll")
        std::fprintf(stderr,
                     "pelora-host: PELORA_EVENT_LOOP is '%s'; it is 'epoll' or 'qt', so epoll "
                     "runs\n",
                     choice.constData());
    auto* const dispatcher = new KEpollEventDispatcher;
    if (!dispatcher->isValid()) {
        delete dispatcher; // said why; Qt's own runs
        return;
    }
    QCoreApplication::setEventDispatcher(dispatcher);
}
#else
// Qt's own dispatcher is the only one on this system.
void installEventDispatcher()
{
}
#endif

} // namespace

// Unloads the module, which runs its teardown (it stops and deletes its server), and gives
// exitCode back. On Windows a DLL's teardown runs under the loader lock, which every ending
// thread must take, so the module's server thread and the plug-in's workers could not end inside
// it: there the module stays loaded and goes with the process, whose end stops those threads
// first (the module then leaves what is left to the system).
int leave(QLibrary& module, int exitCode)
{
#ifdef Q_OS_WIN
    Q_UNUSED(module);
#else
    module.unload();
#endif
    return exitCode;
}

int main(int argc, char* argv[])
{
    // The host needs nothing of glib: Qt's own dispatcher (PELORA_EVENT_LOOP=qt, and the
    // threads the module starts) waits in one poll per turn with less work per wake-up. An
    // environment that chose already (QT_NO_GLIB=0, say) keeps its choice.
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
    installEventDispatcher();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("pelora-host"));
    // Log lines reach standard error in batches (at the latest when the loop goes idle), not
    // one write(2) each; warnings and errors are written at once.
    KxLoggerLite::bufferStandardError();
    QCoreApplication::setApplicationVersion(
        QString::fromLatin1(kVersionLine).section(QLatin1Char(' '), 2));

    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromLatin1(kDescription));
    parser.addHelpOption();
    // -v is verbose here, so --version has no short form.
    const QCommandLineOption versionOption(QStringLiteral("version"),
                                           QStringLiteral("Displays version information."));
    parser.addOption(versionOption);
    const QCommandLineOption verboseOption(
        {QStringLiteral("v"), QStringLiteral("verbose")},
        QStringLiteral("Log the informational lines too (QT_LOGGING_RULES still decides)."));
    parser.addOption(verboseOption);
    const QString defaultModule = defaultModulePath();
    const QCommandLineOption moduleOption(
        QStringLiteral("module"),
        QStringLiteral("Load the module from PATH (default: %1).").arg(defaultModule),
        QStringLiteral("PATH"), defaultModule);
    parser.addOption(moduleOption);
    if (!parser.parse(QCoreApplication::arguments())) {
        printError(parser.errorText() + QStringLiteral("\nTry 'pelora-host --help'."));
        return ExitUsage;
    }
    if (parser.isSet(QStringLiteral("help"))) {
        const QByteArray help = parser.helpText().toLocal8Bit();
        std::fwrite(help.constData(), 1, size_t(help.size()), stdout);
        return ExitStopped;
    }
    if (parser.isSet(versionOption)) {
        std::printf("%s\n", kVersionLine);
        return ExitStopped;
    }
    if (!parser.isSet(verboseOption))
        QLoggingCategory::setFilterRules(QString::fromLatin1(kQuietRules));
    if (!parser.positionalArguments().isEmpty()) {
        printError(QStringLiteral("unexpected argument '%1'\nTry 'pelora-host --help'.")
                       .arg(parser.positionalArguments().first()));
        return ExitUsage;
    }

    prepareProcess();
    // Handlers go in before anything serves, so that a signal is never lost.
    QString stopError;
    if (!KStopRequests::install(&stopError)) {
        printError(QStringLiteral("cannot install the signal handlers: %1").arg(stopError));
        return ExitModuleError;
    }

    // A path without a folder would make QLibrary search the library path; the module is
    // always taken from the named file.
    const QString modulePath = QFileInfo(parser.value(moduleOption)).absoluteFilePath();
    QLibrary module(modulePath);
    if (!module.load()) {
        printError(QStringLiteral("cannot load the module: %1").arg(module.errorString()));
        return ExitModuleError;
    }
    const auto init = reinterpret_cast<PeloraInitServerFn>(module.resolve("InitPeloraServer"));
    const auto uninit =
        reinterpret_cast<PeloraUninitServerFn>(module.resolve("UninitPeloraServer"));
    const auto request = reinterpret_cast<PeloraRequestFn>(module.resolve("request"));
    if (!init || !uninit || !request) {
        printError(QStringLiteral("%1 lacks one of the exports request, InitPeloraServer and "
                                  "UninitPeloraServer")
                       .arg(modulePath));
        return leave(module, ExitModuleError);
    }

    // A socket handed over is checked before the module starts, so that a wrong one is
    // refused here, with the reason, and never served.
    QString activationError;
    const Activation activation = takeActivation(&activationError);
    if (activation != Activation::None) {
        QString folderError;
        const QString expected = socketFilePath(&folderError);
        if (activation == Activation::Socket && expected.isEmpty())
            activationError = QStringLiteral("no safe folder for the socket: %1").arg(folderError);
        else if (activation == Activation::Socket)
            KLocalServer::checkListener(kFirstHandedOverFd, expected, &activationError);
        if (!activationError.isEmpty()) {
            printError(QStringLiteral("not serving: the socket handed over is refused: %1")
                           .arg(activationError));
            return leave(module, ExitNotServing);
        }
        KLocalServer::handOverListener(kFirstHandedOverFd);
    }

    init();

    // The module does not say whether its server listens; the host asks the socket who answers
    // (or, for a socket handed over, whose listener was made elsewhere, whether the module's
    // server took it). Without a safe folder there is no socket to ask (the module refused to
    // serve).
    QString folderError;
    const QString path = socketFilePath(&folderError);
    if (path.isEmpty()) {
        printError(
            QStringLiteral("not serving: no safe folder for the socket: %1").arg(folderError));
        uninit();
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return leave(module, ExitNotServing);
    }
    const qint64 ownPid = QCoreApplication::applicationPid();
    qint64 listener = 0;
    if (activation == Activation::Socket) {
        if (KLocalServer::handedOverListener() < 0) {
            listener = ownPid;
        } else {
            printError(QStringLiteral("not serving: the module did not serve on the socket "
                                      "handed over for %1")
                           .arg(path));
            closeHandedOverListener();
            KLocalServer::handOverListener(-1);
            uninit();
            QCoreApplication::sendPostedEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return leave(module, ExitNotServing);
        }
    } else {
        listener = KLocalServer::listenerPid(path);
        // Nobody answers: this host's server did not listen. Another host that took the socket
        // at the same moment may still be on its way to listening; give it a few seconds to
        // show.
        for (int i = 0; listener == 0 && i < 150; ++i) {
            QThread::msleep(20);
            listener = KLocalServer::listenerPid(path);
        }
    }
    int exitCode = ExitStopped;
    if (listener != ownPid) {
        if (listener > 0)
            printError(QStringLiteral("not serving: another process (pid %1) already serves on %2")
                           .arg(listener)
                           .arg(path));
        else if (listener < 0)
            printError(
                QStringLiteral("not serving: another process already serves on %1").arg(path));
        else
            printError(QStringLiteral("not serving: could not listen on %1").arg(path));
        exitCode = listener != 0 ? ExitServedElsewhere : ExitNotServing;
    } else {
        const QByteArray line = QByteArrayLiteral("serving on ") + QFile::encodeName(path) + '\n';
        std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
        std::fflush(stdout);

        QObject stopWatch;
        bool stopping = false;
        KStopRequests::watch(&stopWatch, [&](int) {
            if (stopping)
                return;
            stopping = true;
            // A second signal during shutdown ends the process the default way.
            KStopRequests::restoreDefaults();
            uninit();
            QCoreApplication::quit();
        });
        QCoreApplication::exec();
    }

    if (exitCode != ExitStopped)
        uninit();
    // Work the module queued while serving runs while its code is still loaded; then unloading
    // runs the module's teardown (it stops and deletes its server) while the application
    // object still exists.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return leave(module, exitCode);
}
