// pelora-host: a host process for the module. Loads libpelora.so at run time, starts its IPC
// server and serves until SIGINT or SIGTERM.

#include "kepolleventdispatcher.h"
#include "kpeloraclient.h"
#include "klocalserver.h"
#include "kxloggerlite.h"
#include "pelora.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLibrary>
#include <QLoggingCategory>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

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

int g_signalPipe[2] = {-1, -1};

// Runs in signal context: only async-signal-safe calls.
void onSignal(int signalNumber)
{
    const int savedErrno = errno;
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    const ssize_t written = ::write(g_signalPipe[1], &byte, 1);
    static_cast<void>(written);
    errno = savedErrno;
}

bool installSignalHandlers()
{
    if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return ::sigaction(SIGINT, &action, nullptr) == 0
        && ::sigaction(SIGTERM, &action, nullptr) == 0;
}

// A second signal during shutdown ends the process the default way.
void restoreDefaultSignals()
{
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
}

void printError(const QString& message)
{
    KxLoggerLite::flush(); // the module's lines written so far come first
    const QByteArray text = QByteArrayLiteral("pelora-host: ") + message.toLocal8Bit() + '\n';
    std::fwrite(text.constData(), 1, size_t(text.size()), stderr);
    std::fflush(stderr);
}

// The file system path of the socket, as the local server places it; empty, with *error set,
// when there is no safe folder for it.
QString socketFilePath(QString* error)
{
    return KPeloraClient::defaultSocketPath(error);
}

// Where the module is, seen from the folder of this program: installed, the module's folder
// under the library folder (the build sets PELORA_MODULE_FROM_BINDIR to it); in the build
// tree, lib/ beside bin/. The first that holds the module, else the installed one.
QString defaultModulePath()
{
    const QString programFolder = QCoreApplication::applicationDirPath();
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
}

// The first descriptor of a socket handed over at start (socket activation).
constexpr int kFirstHandedOverFd = 3;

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

enum class Activation { None, Socket, Refused };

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
    if (pid != ::getpid() || count == 0)
        return Activation::None;
    if (count != 1) {
        *error =
            QStringLiteral("LISTEN_FDS is '%1'; one socket is served, so it must be 1").arg(fds);
        return Activation::Refused;
    }
    return Activation::Socket;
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

} // namespace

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

    // A write to a closed standard output must not end the host (the module's own socket
    // writes never raise SIGPIPE).
    ::signal(SIGPIPE, SIG_IGN);
    raiseDescriptorLimit();
    // Handlers go in before anything serves, so that a signal is never lost.
    if (!installSignalHandlers()) {
        printError(QStringLiteral("cannot install the signal handlers: %1")
                       .arg(QString::fromLocal8Bit(std::strerror(errno))));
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
        module.unload();
        return ExitModuleError;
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
            module.unload();
            return ExitNotServing;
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
        module.unload();
        return ExitNotServing;
    }
    pid_t listener = 0;
    if (activation == Activation::Socket) {
        if (KLocalServer::handedOverListener() < 0) {
            listener = ::getpid();
        } else {
            printError(QStringLiteral("not serving: the module did not serve on the socket "
                                      "handed over for %1")
                           .arg(path));
            ::close(kFirstHandedOverFd);
            KLocalServer::handOverListener(-1);
            uninit();
            QCoreApplication::sendPostedEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            module.unload();
            return ExitNotServing;
        }
    } else {
        listener = pid_t(KLocalServer::listenerPid(path));
        // Nobody answers: this host's server did not listen. Another host that took the socket
        // at the same moment may still be on its way to listening; give it a few seconds to
        // show.
        for (int i = 0; listener == 0 && i < 150; ++i) {
            ::usleep(20000);
            listener = pid_t(KLocalServer::listenerPid(path));
        }
    }
    int exitCode = ExitStopped;
    if (listener != ::getpid()) {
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

        QSocketNotifier signalNotifier(g_signalPipe[0], QSocketNotifier::Read);
        QObject::connect(&signalNotifier, &QSocketNotifier::activated, &app, [&] {
            unsigned char byte = 0;
            while (::read(g_signalPipe[0], &byte, 1) > 0) { }
            restoreDefaultSignals();
            signalNotifier.setEnabled(false);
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
    module.unload();
    return exitCode;
}
