/*
 * Drives the module from outside: it loads the library, calls InitPeloraServer and then talks to
 * the server as a client over its socket. The plug-in's counters tell how many clients were
 * created and destroyed, and the captured log tells in what order the server is taken down. The
 * tests share the loaded module and the server that the first init call starts, so the unloading
 * test has to stay last.
 */
#include "klocalserver.h"
#include "klogcapture.h"
#include "krawipcclient.h"
#include "kscriptedpluginprobe.h"

#include "pelora.h"

#include <QFileInfo>
#include <QLibrary>
#include <QTest>

#include <memory>

using kservertest::pluginCounter;

namespace {

// A stream's first piece comes as the reply and keeps its fields in resultMap; other messages
// carry theirs in argMap. Reading both in order of arrival gives one sequence, with -1 for a piece
// that has no number.
QVector<int> sequenceOf(const KRawIpcClient& client)
{
    QVector<int> seqs;
    for (const KRawIpcClient::Message& message : client.messages()) {
        const auto& map = message.kind == KRawIpcClient::Kind::Reply ? message.result.resultMap
                                                                     : message.arg.argMap;
        seqs.append(KRawIpcClient::pieceOf(map).value(QStringLiteral("seq")).toInt(-1));
    }
    return seqs;
}

} // namespace

// The module as a host sees it: libpelora.so loaded at run time, InitPeloraServer resolved
// and called, the IPC road used without the in-process export, and the module unloaded. The
// test functions run in order on one loaded module.
class tst_KPeloraServerHolder : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void initServesOnceAndAlwaysReturnsTrue();
    void streamsOverTheSocketWithoutRequest();
    void unloadStopsThenDeletesTheServer();

private:
    // Declared before m_module and so destroyed after it. It is made before the library is loaded,
    // which lets it see the module's log from the start.
    std::unique_ptr<KLogCapture> m_log;
    QLibrary m_module;
    PeloraInitServerFn m_init = nullptr;
};

void tst_KPeloraServerHolder::initTestCase()
{
    QVERIFY2(!qEnvironmentVariableIsEmpty("PELORA_ADDONS_BASE"),
             "the test needs the scripted plug-in (PELORA_ADDONS_BASE)");
    m_log.reset(new KLogCapture);
    m_module.setFileName(QStringLiteral(PELORA_LIBRARY_PATH));
    QVERIFY2(m_module.load(), qPrintable(m_module.errorString()));
    m_init = reinterpret_cast<PeloraInitServerFn>(m_module.resolve("InitPeloraServer"));
    QVERIFY(m_init);
}

void tst_KPeloraServerHolder::initServesOnceAndAlwaysReturnsTrue()
{
    const QString path = KRawIpcClient::serverPath();
    QVERIFY(m_init());
    // Checked without running an event loop first: the server must already be listening when the
    // init call returns.
    QVERIFY2(KLocalServer::listenerPid(path) != 0, "the first call did not make the server listen");
    const int created = pluginCounter("created");
    QCOMPARE(created, 1);

    QVERIFY(m_init());
    // The second call reports success too, but the counter stays at 1: it found the running server
    // and built nothing new.
    QCOMPARE(pluginCounter("created"), created);

    KRawIpcClient client;
    client.connectToServer();
    QTRY_VERIFY_WITH_TIMEOUT(client.isConnected(), 20000);
    // An unknown action is still answered: one reply with state 4, so a client is not left
    // waiting.
    client.call("no_such_action", {});
    QTRY_COMPARE_WITH_TIMEOUT(client.replies().size(), 1, 20000);
    QCOMPARE(client.replies().first().result.state, 4);
}

void tst_KPeloraServerHolder::streamsOverTheSocketWithoutRequest()
{
    KRawIpcClient client;
    client.connectToServer();
    QTRY_VERIFY_WITH_TIMEOUT(client.isConnected(), 20000);
    client.call("send_completion_msg", KRawIpcClient::streamArgs("hosted", 50), 3);
    QTRY_COMPARE_WITH_TIMEOUT(client.messages().size(), 50, 30000);
    QCOMPARE(client.messages().first().kind, KRawIpcClient::Kind::Reply);
    // The reply bears the seqid 3 given with the call, which is how a client matches it to its
    // request.
    QCOMPARE(client.messages().first().seqid, 3);
    QVector<int> expected;
    for (int i = 0; i < 50; ++i)
        expected.append(i);
    QCOMPARE(sequenceOf(client), expected);
    // Over the socket the mark is the text "true", not a boolean. It is read from argMap because
    // the last of the 50 pieces is not the reply.
    QCOMPARE(client.messages().last().arg.argMap.at("msg_finished"), std::string("true"));
}

void tst_KPeloraServerHolder::unloadStopsThenDeletesTheServer()
{
#ifdef Q_OS_WIN
    QSKIP("On Windows a DLL's teardown runs under the loader lock, where the server's thread "
          "cannot end: the module is left loaded until the process ends");
#endif
    // This client stays connected during the unload and accounts for the "connections: 1" expected
    // below; the clients of the earlier tests went with their functions. Its single piece is
    // awaited first, so no stream is running when the server goes.
    KRawIpcClient client;
    client.connectToServer();
    QTRY_VERIFY_WITH_TIMEOUT(client.isConnected(), 20000);
    client.call("send_completion_msg", KRawIpcClient::streamArgs("last", 1));
    QTRY_COMPARE_WITH_TIMEOUT(client.replies().size(), 1, 20000);

    // What was true at the moment a teardown line was logged. Read after the unload, the same
    // values would no longer show which step came first.
    struct Snapshot
    {
        QString line;
        int destroyed;
        bool listening;
    };
    QVector<Snapshot> snapshots;
    const QString path = KRawIpcClient::serverPath();
    const int destroyedBefore = pluginCounter("destroyed");
    // Runs inside the unload, once for each captured log line. The prefix also matches
    // KPeloraIpcServerPrivate, and the '~' limits the snapshots to lines of the two destructors.
    m_log->setHook([&](const QString& tag, const QString& line) {
        if (tag == QLatin1String("kpeloraipc") && line.startsWith(QLatin1String("KPeloraIpcServer"))
            && line.contains(QLatin1Char('~')))
            snapshots.append({line, pluginCounter("destroyed"), QFileInfo::exists(path)});
    });
    QVERIFY2(m_module.unload(), qPrintable(m_module.errorString()));
    // The hook refers to locals of this function, so it has to be removed before they go out of
    // scope.
    m_log->setHook({});

    QCOMPARE(snapshots.size(), 4);
    QCOMPARE(snapshots[0].line,
             QStringLiteral("KPeloraIpcServer::~KPeloraIpcServer request handler deleted"));
    // At the first line the socket file is gone already and one more client has been destroyed: no
    // new connection can come in by the time the handler is deleted.
    QVERIFY2(!snapshots[0].listening, "the server was deleted before its local server was stopped");
    QCOMPARE(snapshots[0].destroyed, destroyedBefore + 1);
    QCOMPARE(snapshots[1].line,
             QStringLiteral("KPeloraIpcServerPrivate::~KPeloraIpcServerPrivate local server "
                            "stopped, connections: 1"));
    QCOMPARE(snapshots[2].line,
             QStringLiteral("KPeloraIpcServerPrivate::~KPeloraIpcServerPrivate registry cleared"));
    QCOMPARE(
        snapshots[3].line,
        QStringLiteral("KPeloraIpcServerPrivate::~KPeloraIpcServerPrivate local server deleted"));
    // The client learns of the closed connection only through this thread's event loop, hence a
    // wait and not a plain check.
    QTRY_VERIFY_WITH_TIMEOUT(client.isDisconnected(), 20000);
}

QTEST_GUILESS_MAIN(tst_KPeloraServerHolder)
#include "tst_kpeloraserverholder.moc"
