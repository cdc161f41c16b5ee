// pelora: the command-line client. Calls one action on the module's local socket and prints the
// answer as it streams in, one JSON line per result.

#include "jsonhelper.h"
#include "kpeloraclient.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QTimer>
#include <QUuid>

#include <climits>
#include <cstdio>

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
};

const char kDescription[] =
    "Calls ACTION on the Pelora module's local socket with the given arguments (each\n"
    "key=value; keys and values are text, split at the first '=') and prints the answer as it\n"
    "streams in. Without a taskId argument, a generated one is added.\n"
    "\n"
    "Output: one line per result on standard output, each a JSON object whose keys and values\n"
    "are the result's, as strings. The first line is the reply and also holds \"state\" (\"0\" for\n"
    "a piece of the answer). Every later line is a pushed result. A \"data\" value that is the\n"
    "JSON text of an object or an array is embedded as that JSON value, so\n"
    "  pelora call ... | jq .data\n"
    "shows it; any other \"data\" stays a string. The command ends when a result for its\n"
    "task id carries \"msg_finished\": \"true\". Errors go to standard error.\n"
    "\n"
    "The socket is the host's: $XDG_RUNTIME_DIR/_KPELORA_SERVER_IPC_ when XDG_RUNTIME_DIR is a\n"
    "directory of this user closed to group and others, otherwise in /tmp/pelora-<uid>/ (which\n"
    "must pass the same checks; when it does not, the command says what is off and exits 1).\n"
    "Before anything is sent, the server's user is checked: a socket served by another user is\n"
    "refused (exit 7).\n"
    "\n"
    "Exit codes:\n"
    "  0  the answer finished\n"
    "  1  cannot connect (no server answers on the socket)\n"
    "  2  bad command line\n"
    "  3  the server refused the action (state 4)\n"
    "  4  timeout: no reply, or no further result, within the timeout\n"
    "  5  connection closed before the answer finished\n"
    "  6  protocol error, or an answer that is neither a piece nor a refusal\n"
    "  7  the socket is served by another user (nothing was sent to it)\n"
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
    QJsonParseError error;
    QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError) {
        JsonHelper::appendString(out, text);
        return;
    }
    QString kept = text;
    kept.remove(QLatin1Char('\n')).remove(QLatin1Char('\r'));
    out += kept;
}

QByteArray resultLine(const KPeloraClient::ArgMap& map, const QString* state)
{
    QString line(QLatin1Char('{'));
    bool first = true;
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
    std::fflush(stdout);
}

void printError(const QString& message)
{
    const QByteArray text = QByteArrayLiteral("pelora: ") + message.toLocal8Bit() + '\n';
    std::fwrite(text.constData(), 1, size_t(text.size()), stderr);
    std::fflush(stderr);
}

int usageError(const QString& message)
{
    printError(message + QStringLiteral("\nTry 'pelora --help'."));
    return ExitUsage;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("pelora"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromLatin1(kDescription));
    parser.addHelpOption();
    QString folderError;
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
        QStringLiteral("Give up when the reply, or after it the next result, takes longer than "
                       "SECONDS (default 30; 0 waits forever)."),
        QStringLiteral("SECONDS"), QStringLiteral("30"));
    parser.addOption(socketOption);
    parser.addOption(timeoutOption);
    parser.addPositionalArgument(QStringLiteral("call"), QStringLiteral("The command: call."));
    parser.addPositionalArgument(QStringLiteral("ACTION"), QStringLiteral("The action to call."));
    parser.addPositionalArgument(QStringLiteral("key=value"),
                                 QStringLiteral("The action's arguments."),
                                 QStringLiteral("[key=value...]"));

    if (!parser.parse(QCoreApplication::arguments()))
        return usageError(parser.errorText());
    if (parser.isSet(QStringLiteral("help"))) {
        const QByteArray help = parser.helpText().toLocal8Bit();
        std::fwrite(help.constData(), 1, size_t(help.size()), stdout);
        return ExitFinished;
    }

    const QStringList positional = parser.positionalArguments();
    if (positional.isEmpty())
        return usageError(QStringLiteral("missing command"));
    if (positional.first() != QLatin1String("call"))
        return usageError(QStringLiteral("unknown command '%1'").arg(positional.first()));
    if (positional.size() < 2 || positional.at(1).isEmpty())
        return usageError(QStringLiteral("missing ACTION"));
    const QString action = positional.at(1);

    KPeloraClient::ArgMap args;
    for (int i = 2; i < positional.size(); ++i) {
        const QString& pair = positional.at(i);
        const int equals = pair.indexOf(QLatin1Char('='));
        if (equals <= 0)
            return usageError(QStringLiteral("argument '%1' is not key=value").arg(pair));
        const QString key = pair.left(equals);
        if (args.contains(key))
            return usageError(QStringLiteral("argument '%1' given twice").arg(key));
        args.insert(key, pair.mid(equals + 1));
    }
    const QString taskKey = QStringLiteral("taskId");
    if (!args.contains(taskKey))
        args.insert(taskKey, QUuid::createUuid().toString(QUuid::WithoutBraces));
    const QString taskId = args.value(taskKey);

    bool timeoutOk = false;
    const double seconds = parser.value(timeoutOption).toDouble(&timeoutOk);
    if (!timeoutOk || seconds < 0 || !qIsFinite(seconds))
        return usageError(QStringLiteral("--timeout needs a number of seconds, 0 or more"));
    const int timeoutMs = seconds * 1000 >= INT_MAX ? 0 : int(seconds * 1000);
    const QString timeoutText = parser.value(timeoutOption);

    KPeloraClient client;
    client.setCallTimeout(timeoutMs);

    // Between two results of the stream, the same timeout applies.
    QTimer idle;
    idle.setSingleShot(true);
    idle.setInterval(timeoutMs);

    int exitCode = -1;
    auto finishWith = [&](int code, const QString& message) {
        if (exitCode >= 0)
            return;
        exitCode = code;
        idle.stop();
        if (!message.isEmpty())
            printError(message);
        QCoreApplication::exit(code);
    };
    auto awaitMore = [&] {
        if (timeoutMs > 0)
            idle.start();
    };
    auto finishedFor = [&](const KPeloraClient::ArgMap& map) {
        return map.value(taskKey) == taskId && map.value(QStringLiteral("msg_finished")) == QLatin1String("true");
    };
    auto exitFor = [](KPeloraClient::Error error) {
        switch (error) {
        case KPeloraClient::ConnectError:
        case KPeloraClient::NotConnected:
            return ExitCannotConnect;
        case KPeloraClient::Timeout:
            return ExitTimeout;
        case KPeloraClient::ConnectionClosed:
            return ExitConnectionClosed;
        case KPeloraClient::ForeignServer:
            return ExitForeignServer;
        case KPeloraClient::NoError:
        case KPeloraClient::ProtocolError:
        case KPeloraClient::ServerException:
            break;
        }
        return ExitProtocol;
    };

    QObject::connect(&idle, &QTimer::timeout, &app, [&] {
        finishWith(ExitTimeout, QStringLiteral("timed out: no further result within %1 s").arg(timeoutText));
    });
    QObject::connect(&client, &KPeloraClient::errorOccurred, &app,
                     [&](KPeloraClient::Error error, const QString& message) {
                         if (error == KPeloraClient::ConnectionClosed)
                             finishWith(ExitConnectionClosed,
                                        QStringLiteral("connection closed before the answer finished"));
                         else
                             finishWith(exitFor(error), message);
                     });
    QObject::connect(&client, &KPeloraClient::callFailed, &app,
                     [&](qint32, KPeloraClient::Error error, const QString& message) {
                         if (error == KPeloraClient::Timeout)
                             finishWith(ExitTimeout, QStringLiteral("timed out: no reply within %1 s").arg(timeoutText));
                         else
                             finishWith(exitFor(error), message);
                     });
    QObject::connect(&client, &KPeloraClient::replyReceived, &app,
                     [&](qint32, qint32 state, const KPeloraClient::ArgMap& map) {
                         if (exitCode >= 0)
                             return;
                         const QString stateText = QString::number(state);
                         printLine(resultLine(map, &stateText));
                         if (state == 4)
                             finishWith(ExitRefused, QStringLiteral("the server refused action '%1' (state 4)").arg(action));
                         else if (state != 0)
                             finishWith(ExitProtocol, QStringLiteral("unexpected reply state %1").arg(state));
                         else if (finishedFor(map))
                             finishWith(ExitFinished, QString());
                         else
                             awaitMore();
                     });
    QObject::connect(&client, &KPeloraClient::pushReceived, &app,
                     [&](const KPeloraClient::ArgMap& map) {
                         if (exitCode >= 0)
                             return;
                         printLine(resultLine(map, nullptr));
                         if (finishedFor(map))
                             finishWith(ExitFinished, QString());
                         else
                             awaitMore();
                     });

    // Everything starts inside the event loop, so that every outcome, a failed connect
    // included, ends the loop the same way.
    QTimer::singleShot(0, &app, [&] {
        client.connectToServer(parser.value(socketOption));
        client.call(action, args);
    });
    return app.exec();
}
