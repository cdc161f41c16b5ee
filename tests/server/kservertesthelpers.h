#ifndef KSERVERTESTHELPERS_H
#define KSERVERTESTHELPERS_H

#include "krawipcclient.h"
#include "kscriptedpluginprobe.h"

#include "kpeloraipcserver.h"
#include "kpeloraipcserver_p.h"

#include <QSet>
#include <QTest>

// Helpers shared by the tests that run the IPC server in process, with the scripted test
// plug-in loaded through the real loader.
namespace kservertest {

inline KPeloraIpcServerPrivate* registry(KPeloraIpcServer* server)
{
    return KPeloraIpcServerPrivate::get(server);
}

inline QSet<quint32> descriptors(KPeloraIpcServer* server)
{
    QSet<quint32> found;
    for (const auto& entry : registry(server)->m_connections)
        found.insert(entry.first);
    return found;
}

// True when no registry map holds socketDescriptor.
inline bool unregistered(KPeloraIpcServer* server, quint32 socketDescriptor)
{
    const KPeloraIpcServerPrivate* d = registry(server);
    return d->m_processors.count(socketDescriptor) == 0
        && d->m_protocolFactories.count(socketDescriptor) == 0
        && d->m_connections.count(socketDescriptor) == 0
        && d->m_clients.count(socketDescriptor) == 0;
}

// Connects client and waits until the server has registered it; the descriptor the server
// gave it, or 0 when that did not happen.
inline quint32 connectClient(KPeloraIpcServer* server, KRawIpcClient& client)
{
    const QSet<quint32> before = descriptors(server);
    client.connectToServer();
    QSet<quint32> added;
    const bool registered = QTest::qWaitFor(
        [&]() {
            added = descriptors(server) - before;
            return client.isConnected() && added.size() == 1;
        },
        20000);
    return registered ? *added.begin() : 0;
}

// The pieces' sequence numbers of every result a client received for taskId, reply first.
inline QVector<int> sequence(const KRawIpcClient& client, const std::string& taskId)
{
    QVector<int> seqs;
    for (const KRawIpcClient::Message& message : client.messages()) {
        const auto& map = message.kind == KRawIpcClient::Kind::Reply ? message.result.resultMap
                                                                     : message.arg.argMap;
        const auto task = map.find("taskId");
        if (task != map.end() && task->second == taskId)
            seqs.append(KRawIpcClient::pieceOf(map).value(QStringLiteral("seq")).toInt(-1));
    }
    return seqs;
}

inline QVector<int> range(int from, int to)
{
    QVector<int> values;
    for (int i = from; i < to; ++i)
        values.append(i);
    return values;
}

// The log line the server writes for each later result it passes to the connection.
inline QString pushLine(quint32 socketDescriptor)
{
    return QStringLiteral("KPeloraIpcServer::responseChatMsg socketDescriptor: %1")
        .arg(socketDescriptor);
}

} // namespace kservertest

#endif // KSERVERTESTHELPERS_H
