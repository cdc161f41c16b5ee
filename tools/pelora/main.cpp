// pelora: the command-line client. Calls one action on the module's local socket and prints the
// answer as it streams in, as text or one JSON line per result; or tells whether a host serves.
// One file (about 500 lines) for one program: the options, the output modes, the signal handling
// and the exit codes are read together, and each part is short.

#include "jsonhelper.h"
#include "kpeloraclient.h"
#include "kconsoletext.h"
#include "kstoprequests.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QTimer>

#include <cctype>
#include <climits>
#include <csignal>
#include <cstdio>

#ifdef Q_OS_WIN
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

// Exit codes, as --help documents them.
enum ExitCode {
    ExitFinished = 0,
    ExitCannotConnect = 1,
    ExitUsage = 2,
    ExitRefused = 3,
    ExitTimeout = 4,
    ExitConnectionClosed = 5,
    ExitProtocol = 6,
    ExitForeignServer = 7,
    ExitErrorPiece = 8,
    ExitInterrupted = 128 + SIGINT, // 130
    ExitTerminated = 128 + SIGTERM, // 143
};

const char kDescription[] =
    "pelora call ACTION [key=value...]: calls ACTION on the Pelora module's local socket with\n"
    "the given arguments (keys and values are text, split at the first '=') and prints the\n"
    "answer as it streams in. Without a taskId argument, a generated one is added. The values\n"
    "of data and ext must be JSON objects; data=@FILE reads the value from FILE, data=@- from\n"
    "standard input (ext likewise).\n"
    "pelora status: connects, checks the server's user and prints the socket path, the\n"
    "server's process id and its version.\n"
    "\n"
    "Output of call, --text (the default when standard output is a terminal): the answer's\n"
    "text as it streams (the \"delta\" of each piece), then a line break; an answer without\n"
    "text prints its last piece's data as JSON. --json (the default otherwise): one line per\n"
    "result, each a JSON object whose keys and values are the result's, as strings. The first\n"
    "line is the reply and also holds \"state\" (\"0\" for a piece of the answer). Every later\n"
    "line is a pushed result. A \"data\" value that is the JSON text of an object or an array\n"
    "is embedded as that JSON value, so\n"
    "  pelora call ... | jq .data\n"
    "shows it; any other \"data\" stays a string. The command ends when a result for its\n"
    "task id carries \"msg_finished\": \"true\". Errors go to standard error.\n"
    "\n"
#ifdef Q_OS_WIN
    "Ctrl-C, and Ctrl-Break or the closing of the console, stop the running request on the host\n"
    "(stop_completion_msg) before the command exits; a second one exits at once.\n"
    "\n"
    "The socket is the host's named pipe, \\\\.\\pipe\\_KPELORA_SERVER_IPC_. Before anything is\n"
    "sent, the server's user is checked: a pipe served by another user is refused (exit 7).\n"
#else
    "SIGINT (Ctrl-C) and SIGTERM stop the running request on the host (stop_completion_msg)\n"
    "before the command exits; a second signal exits at once.\n"
    "\n"
    "The socket is the host's: $XDG_RUNTIME_DIR/_KPELORA_SERVER_IPC_ when XDG_RUNTIME_DIR is a\n"
    "directory of this user closed to group and others, otherwise in /tmp/pelora-<uid>/ (which\n"
    "must pass the same checks; when it does not, the command says what is off and exits 1).\n"
    "Before anything is sent, the server's user is checked: a socket served by another user is\n"
    "refused (exit 7).\n"
#endif
    "\n"
    "Exit codes:\n"
    "  0  the answer finished (status: a host of this user serves)\n"
    "  1  cannot connect (no server answers on the socket)\n"
    "  2  bad command line (also data or ext that is not a JSON object, or an unreadable @FILE)\n"
    "  3  the server refused the action (state 4); the reason goes to standard error\n"
    "  4  timeout: no first piece, or no next piece, within the timeout\n"
    "  5  connection closed before the answer finished\n"
    "  6  protocol error, or an answer that is neither a piece nor a refusal\n"
    "  7  the socket is served by another user (nothing was sent to it)\n"
    "  8  the answer ended with an error piece; its code and message go to standard error\n"
#ifdef Q_OS_WIN
    "  130  stopped by Ctrl-C (the request was stopped on the host)\n"
    "  143  stopped by Ctrl-Break or the console's closing (likewise)\n"
#else
    "  130  stopped by SIGINT (the request was stopped on the host)\n"
    "  143  stopped by SIGTERM (likewise)\n"
#endif
    "\n"
    "Example:\n"
    "  pelora call send_completion_msg component=chat_completion \\\n"
    "      data='{\"content\":\"hello\"}'";

// The "data" value as it goes into the line: the JSON text itself when it is the text of an
// object or an array (kept byte for byte, so numbers keep their exact form; line breaks, which
// valid JSON holds only between tokens, are dropped so the line stays one line), otherwise a
// JSON string.
void appendDataValue(QString& out, const QString& text)
{
    // The parse serves only as a test and its document is dropped, since writing the document out
    // again could change how numbers look. Qt's parser refuses a lone scalar, so the text 5 fails
    // here and goes into the line as the string "5", while {"a":1.0} passes and stays 1.0.
    QJsonParseError error;
    QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError) {
        JsonHelper::appendString(out, text);
        return;
    }
    QString kept = text;
    // Only raw line breaks go. A break inside a JSON string is written as a backslash and a
    // letter, which these two removals don't touch.
    kept.remove(QLatin1Char('\n')).remove(QLatin1Char('\r'));
    out += kept;
}

// Builds one output line from a result. A non-null state is written first, as a member of its own;
// null leaves the map as it is. The bytes are UTF-8 whatever the locale, as readers of JSON
// expect.
QByteArray resultLine(const KPeloraClient::ArgMap& map, const QString* state)
{
    QString line(QLatin1Char('{'));
    bool first = true;
    // Writes the comma, the key and the colon, so the caller must append exactly one value right
    // after it. The flag first keeps a comma from following the opening brace.
    auto field = [&](const QString& key) {
        if (!first)
            line += QLatin1Char(',');
        first = false;
        JsonHelper::appendString(line, key);
        line += QLatin1Char(':');
    };
    if (state) {
        field(QStringLiteral("state"));
        JsonHelper::appendString(line, *state);
    }
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        // The state passed in is already on the line, and a second member of the same name would
        // leave it to the reader's JSON parser which one counts. Without a passed state the map's
        // own "state" is printed like other keys.
        if (state && it.key() == QLatin1String("state"))
            continue;
        field(it.key());
        if (it.key() == QLatin1String("data"))
            appendDataValue(line, it.value());
        else
            JsonHelper::appendString(line, it.value());
    }
    line += QLatin1String("}\n");
    return line.toUtf8();
}

void printLine(const QByteArray& line)
{
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    // Standard output to a pipe or a file is buffered in blocks, so without the flush a program
    // reading the lines would get them late and in bunches instead of as the results arrive.
    std::fflush(stdout);
}

void printError(const QString& message)
{
    writeConsoleText(stderr, QStringLiteral("pelora: ") + message + QLatin1Char('\n'));
}

// Gives the exit code back, so that main can report a bad command line and leave in one return
// statement.
int usageError(const QString& message)
{
    printError(message + QStringLiteral("\nTry 'pelora --help'."));
    return ExitUsage;
}

// Whether standard output is a terminal (the console, on Windows).
bool outputIsTerminal()
{
#ifdef Q_OS_WIN
    return ::_isatty(::_fileno(stdout));
#else
    return ::isatty(STDOUT_FILENO);
#endif
}

// The value of key=value for data and ext: read from a file (@FILE) or standard input (@-)
// when asked, and checked to be a JSON object. False with *error set otherwise.
bool jsonArgument(const QString& key, QString* value, QString* error)
{
    // No JSON object starts with '@', so the prefix can't hide an inline value. Only the exact
    // name "-" means standard input; a file of that name can be given as @./-.
    if (value->startsWith(QLatin1Char('@'))) {
        const QString name = value->mid(1);
        QFile file;
        bool opened = false;
        if (name == QLatin1String("-"))
            opened = file.open(stdin, QIODevice::ReadOnly);
        else {
            file.setFileName(name);
            opened = file.open(QIODevice::ReadOnly);
        }
        if (!opened) {
            *error =
                QStringLiteral("argument '%1': cannot read %2: %3")
                    .arg(key, name == QLatin1String("-") ? QStringLiteral("standard input") : name,
                         file.errorString());
            return false;
        }
        *value = QString::fromUtf8(file.readAll());
    }
    QJsonParseError parseError;
    // The document is only checked. The value that goes to the host is the text as it was given,
    // with its spacing and number forms unchanged.
    const QJsonDocument document = QJsonDocument::fromJson(value->toUtf8(), &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        *error = QStringLiteral("argument '%1' is not valid JSON: %2 at offset %3")
                     .arg(key, parseError.errorString())
                     .arg(parseError.offset);
        return false;
    }
    // An array is valid JSON and gets past the parse, so data=[1] is refused at this point and not
    // before.
    if (!document.isObject()) {
        *error = QStringLiteral("argument '%1' must be a JSON object").arg(key);
        return false;
    }
    return true;
}

void printText(const QString& text)
{
    writeConsoleText(stdout, text);
}

// Maps the client's errors to the exit codes of --help. The switch has no default label, so a
// compiler that warns about unhandled enumerators can point out a newly added error; the values
// that break out share the protocol code.
int exitFor(KPeloraClient::Error error)
{
    switch (error) {
    case KPeloraClient::ConnectError:
    case KPeloraClient::NotConnected:
        return ExitCannotConnect;
    case KPeloraClient::Timeout:
        return ExitTimeout;
    case KPeloraClient::ConnectionClosed:
    case KPeloraClient::HostGone:
        return ExitConnectionClosed;
    case KPeloraClient::ForeignServer:
        return ExitForeignServer;
    case KPeloraClient::Refused:
        return ExitRefused;
    case KPeloraClient::NoError:
    case KPeloraClient::ProtocolError:
    case KPeloraClient::ServerException:
    case KPeloraClient::InvalidCall:
        break;
    }
    return ExitProtocol;
}

// The program file of process pid.
QString programFile(qint64 pid)
{
#ifdef Q_OS_WIN
    // The limited query right is enough for reading the image path and is granted in more cases
    // than the full one. When the process can't be opened, the empty name makes the caller's file
    // open fail, which is how the failure gets reported.
    const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid));
    if (!process)
        return QString();
    wchar_t path[MAX_PATH];
    // On entry this is the buffer's size in characters, on success the length of the path without
    // its terminator. A path that doesn't fit makes the query fail and yields an empty name.
    DWORD length = MAX_PATH;
    const bool named = ::QueryFullProcessImageNameW(process, 0, path, &length) != FALSE;
    ::CloseHandle(process);
    return named ? QString::fromWCharArray(path, int(length)) : QString();
#else
    // Opening this link reaches the program that the process is running, even when its file has
    // since been replaced or deleted, so the version found is that of the running host and not of
    // a newer installation.
    return QStringLiteral("/proc/%1/exe").arg(pid);
#endif
}

// The version that pelora-host carries in its program file (the line its --version prints),
// read from the program of process pid; empty when it cannot be read.
QString hostVersion(qint64 pid, QString* why)
{
    QFile program(programFile(pid));
    if (!program.open(QIODevice::ReadOnly)) {
        *why = program.errorString();
        return QString();
    }
    const QByteArray mark = QByteArrayLiteral("pelora-host version ");
    // The mark is searched in the raw bytes, so the file is read into memory in one go; the bound
    // keeps a huge program from filling it. A mark beyond the first 256 MiB is not found.
    const QByteArray content = program.read(256 * 1024 * 1024);
    int at = content.indexOf(mark);
    // An occurrence counts only when at least one digit or dot follows the mark and a zero byte
    // ends them. The mark is 20 bytes long: found at 1000 and followed by 1.2.3 and a zero byte,
    // end stops at 1025 and the five bytes from 1020 are returned. Other occurrences are passed
    // over, and the search goes on one byte further.
    while (at >= 0) {
        int end = at + mark.size();
        while (end < content.size()
               && (std::isdigit(static_cast<unsigned char>(content.at(end)))
                   || content.at(end) == '.'))
            ++end;
        if (end > at + mark.size() && end < content.size() && content.at(end) == '\0')
            return QString::fromLatin1(content.mid(at + mark.size(), end - at - mark.size()));
        at = content.indexOf(mark, at + 1);
    }
    *why = QStringLiteral("the server's program carries no version mark");
    return QString();
}

// Runs its own event loop until one of the two handlers ends it: connected prints the report and
// exits with 0, errorOccurred prints the message and exits with the mapped code. The lambdas hold
// the locals by reference, which works because the loop ends before this function returns.
int runStatus(QCoreApplication& app, const QString& socket)
{
    KPeloraClient client;
    int exitCode = ExitFinished;
    QObject::connect(&client, &KPeloraClient::connected, &app, [&] {
        printText(QStringLiteral("socket: %1\n").arg(client.socketPath()));
        printText(QStringLiteral("pid: %1\n").arg(client.serverPid()));
        QString why;
        const QString version = hostVersion(client.serverPid(), &why);
        // A version that can't be read is printed as unknown with the reason and doesn't change
        // the exit code, since the host did answer.
        printText(version.isEmpty() ? QStringLiteral("version: unknown (%1)\n").arg(why)
                                    : QStringLiteral("version: %1\n").arg(version));
        client.disconnectFromServer();
        QCoreApplication::exit(ExitFinished);
    });
    QObject::connect(&client, &KPeloraClient::errorOccurred, &app,
                     [&](KPeloraClient::Error error, const QString& message) {
                         exitCode = exitFor(error);
                         printError(message);
                         QCoreApplication::exit(exitCode);
                     });
    client.connectToServer(socket);
    return app.exec();
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("pelora"));
    QCoreApplication::setApplicationVersion(QStringLiteral(PELORA_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromLatin1(kDescription));
    parser.addHelpOption();
    parser.addVersionOption();
    QString folderError;
    // Asked for even when --socket is given, because the help text shows it. A missing folder is
    // no error yet: the reason stands in the help in place of the path.
    const QString defaultSocket = KPeloraClient::defaultSocketPath(&folderError);
    const QCommandLineOption socketOption(
        QStringLiteral("socket"),
        QStringLiteral("Connect to the socket at PATH (default: %1). Whichever it is, nothing "
                       "is sent unless the server runs as this user.")
            .arg(defaultSocket.isEmpty() ? QStringLiteral("none, %1").arg(folderError)
                                         : defaultSocket),
        QStringLiteral("PATH"));
    const QCommandLineOption timeoutOption(
        QStringLiteral("timeout"),
        QStringLiteral("Give up when the first piece, or after it the next piece, takes longer "
                       "than SECONDS (default 30; 0 waits forever)."),
        QStringLiteral("SECONDS"), QStringLiteral("30"));
    const QCommandLineOption textOption(
        QStringLiteral("text"),
        QStringLiteral("Print the answer's text as it streams (the default on a terminal)."));
    const QCommandLineOption jsonOption(
        QStringLiteral("json"),
        QStringLiteral("Print one JSON line per result (the default otherwise)."));
    parser.addOption(socketOption);
    parser.addOption(timeoutOption);
    parser.addOption(textOption);
    parser.addOption(jsonOption);
    parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("call or status."));
    parser.addPositionalArgument(QStringLiteral("ACTION"), QStringLiteral("The action to call."));
    parser.addPositionalArgument(QStringLiteral("key=value"),
                                 QStringLiteral("The action's arguments."),
                                 QStringLiteral("[key=value...]"));

    // parse() only reports, whereas process() would print and end the program by itself, with exit
    // code 1 for a bad option. That is why the errors, --help and --version are handled by hand
    // below.
    if (!parser.parse(QCoreApplication::arguments()))
        return usageError(parser.errorText());
    if (parser.isSet(QStringLiteral("help"))) {
        const QByteArray help = parser.helpText().toLocal8Bit();
        std::fwrite(help.constData(), 1, size_t(help.size()), stdout);
        return ExitFinished;
    }
    if (parser.isSet(QStringLiteral("version"))) {
        printText(QStringLiteral("pelora %1\n").arg(QCoreApplication::applicationVersion()));
        return ExitFinished;
    }
    if (parser.isSet(textOption) && parser.isSet(jsonOption))
        return usageError(QStringLiteral("--text and --json exclude each other"));

    const QStringList positional = parser.positionalArguments();
    if (positional.isEmpty())
        return usageError(QStringLiteral("missing command"));
    // status branches off before the timeout is read, so --timeout has no effect on it and isn't
    // checked there.
    if (positional.first() == QLatin1String("status")) {
        if (positional.size() > 1)
            return usageError(QStringLiteral("unexpected argument '%1'").arg(positional.at(1)));
        return runStatus(app, parser.value(socketOption));
    }
    if (positional.first() != QLatin1String("call"))
        return usageError(QStringLiteral("unknown command '%1'").arg(positional.first()));
    if (positional.size() < 2 || positional.at(1).isEmpty())
        return usageError(QStringLiteral("missing ACTION"));
    const QString action = positional.at(1);

    KPeloraClient::ArgMap args;
    for (int i = 2; i < positional.size(); ++i) {
        const QString& pair = positional.at(i);
        const int equals = pair.indexOf(QLatin1Char('='));
        // Covers both a missing '=' (-1) and an empty key (0), so "=x" is refused. An empty value
        // is allowed, and a=b=c gives the key a with the value b=c.
        if (equals <= 0)
            return usageError(QStringLiteral("argument '%1' is not key=value").arg(pair));
        const QString key = pair.left(equals);
        // A repeated key is refused, since inserting it would silently replace the first value.
        if (args.contains(key))
            return usageError(QStringLiteral("argument '%1' given twice").arg(key));
        QString value = pair.mid(equals + 1);
        QString error;
        if ((key == QLatin1String("data") || key == QLatin1String("ext"))
            && !jsonArgument(key, &value, &error))
            return usageError(error);
        // Values of keys other than data and ext arrive here untouched: a leading '@' in them is
        // plain text, and they need not be JSON.
        args.insert(key, value);
    }

    bool timeoutOk = false;
    const double seconds = parser.value(timeoutOption).toDouble(&timeoutOk);
    if (!timeoutOk || seconds < 0 || !qIsFinite(seconds))
        return usageError(QStringLiteral("--timeout needs a number of seconds, 0 or more"));
    // Converting a double beyond int's range is undefined, so such a value becomes 0, which waits
    // forever. The bound is 2147483.647 seconds, nearly 25 days.
    const int timeoutMs = seconds * 1000 >= INT_MAX ? 0 : int(seconds * 1000);
    // The timeout messages quote the number as the user typed it, not the converted milliseconds.
    const QString timeoutText = parser.value(timeoutOption);
    const bool text = parser.isSet(textOption) || (!parser.isSet(jsonOption) && outputIsTerminal());

    QString stopError;
    // Installed only after the arguments are read, so until here a signal ends the process the
    // default way, also while data=@- is waiting for standard input.
    if (!KStopRequests::install(&stopError)) {
        printError(QStringLiteral("cannot install the signal handlers: %1").arg(stopError));
        return ExitProtocol;
    }

    KPeloraClient client;
    client.setCallTimeout(timeoutMs);
    client.setIdleTimeout(timeoutMs);
    // Stays null until the loop's first turn starts the call. The signal handler can run before
    // that and checks for it.
    KPeloraCall* call = nullptr;

    // Negative means still running. Once it is 0 or more the outcome is settled, and later pieces
    // and failures change nothing.
    int exitCode = -1;
    int signalExit = 0; // the exit code of a signal that came, while its stop is under way
    // Decides two things: whether a line break closes the output, and whether a last piece without
    // text is printed as JSON instead.
    bool printedText = false;
    bool firstLine = true;
    // The outcomes of a call end here, and the first one wins. A signal's code replaces the given
    // one: if SIGINT came and the answer then ends with an error piece, the exit code is 130, not
    // 8, though the message is still printed. The line break goes out before the message, so that
    // on a terminal the error doesn't run on from the answer's text.
    auto finishWith = [&](int code, const QString& message) {
        if (exitCode >= 0)
            return;
        exitCode = signalExit ? signalExit : code;
        if (text && printedText)
            printText(QStringLiteral("\n"));
        if (!message.isEmpty())
            printError(message);
        QCoreApplication::exit(exitCode);
    };

    // A signal stops the request on the host, then the command exits once the request has
    // ended (its "cancelled" piece) or the connection is gone; a wait of its own bounds it.
    QTimer stopWait;
    stopWait.setSingleShot(true);
    stopWait.setInterval(5000);
    QObject::connect(&stopWait, &QTimer::timeout, &app, [&] { finishWith(signalExit, QString()); });
    KStopRequests::watch(&stopWait, [&](int number) {
        const int code = 128 + number;
        // Leaves at once for a second signal, and when there is nothing to stop: no call yet, a
        // call that has ended, or no connection. The first signal's code is kept, so SIGINT
        // followed by SIGTERM exits with 130.
        if (signalExit || !call || !call->isRunning() || !client.isConnected()) {
            signalExit = signalExit ? signalExit : code;
            finishWith(signalExit, QString());
            return;
        }
        // Set before cancel(), so that an end reported from inside that call would already exit
        // with the signal's code.
        signalExit = code;
        call->cancel();
        stopWait.start();
    });

    auto onPiece = [&](const QJsonObject& data, bool last) {
        if (exitCode >= 0)
            return;
        const KPeloraClient::ArgMap map = call->lastResult();
        if (text) {
            // toString() gives an empty string when "delta" is absent or isn't a string, so such a
            // piece prints nothing unless it is the last.
            const QString delta = data.value(QStringLiteral("delta")).toString();
            if (!delta.isEmpty()) {
                printText(delta);
                printedText = true;
            } else if (last && !printedText && !data.contains(QStringLiteral("error"))) {
                // Reached only by the last piece of an answer that printed no text and holds no
                // "error". An error is left to standard error, so standard output stays empty
                // then.
                printText(QString::fromUtf8(QJsonDocument(data).toJson(QJsonDocument::Compact)));
                printedText = true;
            }
        } else {
            // A refusal comes through onFailed, so a result that arrives here is a piece of the
            // answer and its state is "0". Only the first line carries it.
            const QString state = QStringLiteral("0");
            printLine(resultLine(map, firstLine ? &state : nullptr));
        }
        // Cleared after the line is written, since the line's state depends on it; onFailed also
        // uses it to choose between "no reply" and "no further result".
        firstLine = false;
        if (!last)
            return;
        const QJsonObject error = data.value(QStringLiteral("error")).toObject();
        // Only an object counts as an error. With "error" absent or of another type the answer is
        // taken as finished and the exit code is 0.
        if (data.value(QStringLiteral("error")).isObject()) {
            const QString code = error.value(QStringLiteral("code")).toString();
            const QString message = error.value(QStringLiteral("message")).toString();
            // Both texts go into one arg() call, which replaces the markers in a single pass, so a
            // "%2" inside the host's text is printed and not filled in. With code "busy" and
            // message "try later" the line ends in "error busy: try later"; an empty message drops
            // the colon too.
            finishWith(
                ExitErrorPiece,
                QStringLiteral("the answer ended with error %1%2")
                    .arg(code, message.isEmpty() ? QString() : QStringLiteral(": ") + message));
        } else {
            finishWith(ExitFinished, QString());
        }
    };
    auto onFailed = [&](KPeloraClient::Error error, const QString& message) {
        switch (error) {
        case KPeloraClient::Timeout:
            finishWith(
                ExitTimeout,
                firstLine
                    ? QStringLiteral("timed out: no reply within %1 s").arg(timeoutText)
                    : QStringLiteral("timed out: no further result within %1 s").arg(timeoutText));
            break;
        case KPeloraClient::HostGone:
        case KPeloraClient::ConnectionClosed:
            finishWith(ExitConnectionClosed,
                       QStringLiteral("connection closed before the answer finished"));
            break;
        // No piece arrives for a refused call, so JSON mode prints a line with just the state,
        // giving readers of standard output a reply to parse. The reason goes to standard error in
        // both modes.
        case KPeloraClient::Refused:
            if (!text)
                printLine(QByteArrayLiteral("{\"state\":\"4\"}\n"));
            finishWith(ExitRefused, message);
            break;
        default:
            finishWith(exitFor(error), message);
        }
    };

    // The connection's own report says more (the path) than the call's failure that follows it.
    QObject::connect(&client, &KPeloraClient::errorOccurred, &app,
                     [&](KPeloraClient::Error error, const QString& message) {
                         // Other errors are left to the call's failed signal, where onFailed words
                         // them. For these three finishWith has then settled the outcome, and the
                         // call's own failure is ignored.
                         if (error == KPeloraClient::ConnectError
                             || error == KPeloraClient::ForeignServer
                             || error == KPeloraClient::ProtocolError)
                             finishWith(exitFor(error), message);
                     });

    // Everything starts inside the event loop, so that every outcome, a failed connect
    // included, ends the loop the same way.
    QTimer::singleShot(0, &app, [&] {
        client.connectToServer(parser.value(socketOption));
        call = client.startCall(action, args);
        // Connected after startCall returns, so the handlers see only what is emitted later, and
        // call is set by the time onPiece reads its last result.
        QObject::connect(call, &KPeloraCall::pieceReceived, &app, onPiece);
        QObject::connect(call, &KPeloraCall::failed, &app, onFailed);
    });
    const int code = app.exec();
    // The stop (if any) is on its way or done; the call is not stopped again on the way out.
    return code;
}
