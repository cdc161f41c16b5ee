// pelora-consumer [ACTION]: connects to the module's socket, calls ACTION (instruction_list by
// default) with no data, prints the reply's state and the number of its keys, and exits 0 when
// the reply says state 0; 1 when the call fails or the reply has another state.

#include <kpeloraclient.h>

#include <QCoreApplication>
#include <QTextStream>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    const QString action =
        arguments.size() > 1 ? arguments.at(1) : QStringLiteral("instruction_list");

    QTextStream out(stdout);
    QTextStream err(stderr);
    KPeloraClient client;
    QObject::connect(&client, &KPeloraClient::replyReceived, &app,
                     [&](qint32, qint32 state, const KPeloraClient::ArgMap& result) {
                         out << "reply state " << state << " keys "
                             << result.keys().join(QLatin1Char(',')) << Qt::endl;
                         QCoreApplication::exit(state == 0 ? 0 : 1);
                     });
    QObject::connect(&client, &KPeloraClient::callFailed, &app,
                     [&](qint32, KPeloraClient::Error, const QString& message) {
                         err << "call failed: " << message << Qt::endl;
                         QCoreApplication::exit(1);
                     });
    QObject::connect(&client, &KPeloraClient::errorOccurred, &app,
                     [&](KPeloraClient::Error, const QString& message) {
                         err << "connection failed: " << message << Qt::endl;
                         QCoreApplication::exit(1);
                     });
    client.connectToServer();
    client.call(action, {});
    return QCoreApplication::exec();
}
