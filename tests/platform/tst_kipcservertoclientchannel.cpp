// KIPCServerToClientChannel: pushes through the generated client stub over a real connection,
// answered by a client on a real local socket.

#include "kipcservertoclientchannel.h"

#include "kipcserverconnection.h"
#include "testclients.h"
#include "testlog.h"
#include "testserver.h"
#include "testwire.h"

#include <QtTest>

#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>

using namespace testwire;
using kpeloraipc::KPeloraServicesCobClient;
using kpeloraipc::PeloraIpcArg;
using kpeloraipc::PeloraIpcResult;

namespace {

constexpr int timeout = 20000;

PeloraIpcArg argWithAction(const std::string& action)
{
    PeloraIpcArg arg;
    arg.action = action;
    return arg;
}

PeloraIpcResult resultWithState(int32_t state)
{
    PeloraIpcResult result;
    result.state = state;
    return result;
}

// One served connection with a push client over it, as the module builds them.
struct Fixture
{
    Fixture()
    {
        if (!server.serve(QString()))
            return;
        client = std::make_unique<RawClient>(server.fullServerName());
    }

    // Builds the push client once the server has accepted the client; true from then on.
    bool accept()
    {
        if (connection)
            return true;
        if (server.created() != 1)
            return false;
        connection = server.connection(0);
        channel = std::make_shared<KIPCServerToClientChannel>(connection.get());
        stub = std::make_shared<KPeloraServicesCobClient>(channel, &factory);
        return true;
    }

    TestServer server;
    std::unique_ptr<RawClient> client;
    apache::thrift::protocol::TCompactProtocolFactory factory;
    std::shared_ptr<KIPCServerConnection> connection;
    std::shared_ptr<KIPCServerToClientChannel> channel;
    std::shared_ptr<KPeloraServicesCobClient> stub;
};

} // namespace

class tst_KIPCServerToClientChannel : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void pushAnswersMatchedFirstInFirstOut();
    void oneWayMessageExpectsNoAnswer();
    void notGoodOnceTheConnectionCloses();
    void answerAfterTheChannelIsGone();
    void recvMessageUnsupported();
};

void tst_KIPCServerToClientChannel::pushAnswersMatchedFirstInFirstOut()
{
    Fixture f;
    QVERIFY(f.client && f.client->isConnected());
    QTRY_VERIFY_WITH_TIMEOUT(f.accept(), timeout);
    QVERIFY(f.channel->good());
    QVERIFY(!f.channel->error());

    QList<int32_t> answers;
    for (int i = 0; i < 3; ++i) {
        f.stub->newChatMsg(
            [&answers](KPeloraServicesCobClient* client) {
                PeloraIpcResult result;
                client->recv_newChatMsg(result);
                answers.append(result.state);
            },
            argWithAction("push" + std::to_string(i)));
    }

    QTRY_COMPARE_WITH_TIMEOUT(f.client->pump().m_messages.size(), 3, timeout);
    for (int i = 0; i < 3; ++i) {
        const Message push = read(f.client->m_messages.at(i));
        QVERIFY(push.valid);
        QCOMPARE(push.name, std::string("newChatMsg"));
        QCOMPARE(int(push.type), int(apache::thrift::protocol::T_CALL));
        QCOMPARE(push.seqid, 0);
        QCOMPARE(push.arg.action, "push" + std::to_string(i));
    }

    // A call of the client's own named newChatMsg and an ordinary call, among the answers, go to
    // the processor; the answers go to the pushes in the order the pushes were sent.
    QVERIFY(f.client->send(frame(call("newChatMsg", 9, argWithAction("from client")))
                           + frame(pushAnswer(resultWithState(10))) + frame(call(4, "echo"))
                           + frame(pushAnswer(resultWithState(11)))
                           + frame(pushAnswer(resultWithState(12)))));
    QTRY_COMPARE_WITH_TIMEOUT(answers, (QList<int32_t>{10, 11, 12}), timeout);
    QTRY_COMPARE_WITH_TIMEOUT(f.client->pump().m_messages.size(), 4, timeout);
    QCOMPARE(read(f.client->m_messages.at(3)).seqid, 4);
    const std::vector<std::string> expected{"newChatMsg:from client", "echo"};
    QVERIFY(f.server.entry(0).m_service->m_actions == expected);
    QVERIFY(f.connection->isOpen());
}

void tst_KIPCServerToClientChannel::oneWayMessageExpectsNoAnswer()
{
    Fixture f;
    QTRY_VERIFY_WITH_TIMEOUT(f.accept(), timeout);

    apache::thrift::transport::TMemoryBuffer oneWay;
    const QByteArray message = call("newChatMsg", 0, argWithAction("one way"),
                                    apache::thrift::protocol::T_ONEWAY);
    oneWay.write(reinterpret_cast<const uint8_t*>(message.constData()), uint32_t(message.size()));
    bool sent = false;
    f.channel->sendMessage([&sent] { sent = true; }, &oneWay);
    QVERIFY(sent);

    QList<int32_t> answers;
    f.stub->newChatMsg(
        [&answers](KPeloraServicesCobClient* client) {
            PeloraIpcResult result;
            client->recv_newChatMsg(result);
            answers.append(result.state);
        },
        argWithAction("answered"));
    QTRY_COMPARE_WITH_TIMEOUT(f.client->pump().m_messages.size(), 2, timeout);
    QCOMPARE(read(f.client->m_messages.at(0)).arg.action, std::string("one way"));

    QVERIFY(f.client->send(frame(pushAnswer(resultWithState(5)))));
    QTRY_COMPARE_WITH_TIMEOUT(answers, QList<int32_t>{5}, timeout);
}

void tst_KIPCServerToClientChannel::notGoodOnceTheConnectionCloses()
{
    Fixture f;
    QTRY_VERIFY_WITH_TIMEOUT(f.accept(), timeout);
    bool called = false;
    f.stub->newChatMsg([&called](KPeloraServicesCobClient*) { called = true; },
                       argWithAction("pending"));

    f.client.reset();
    QTRY_VERIFY_WITH_TIMEOUT(!f.channel->good(), timeout);
    QVERIFY(f.channel->error());
    QTRY_COMPARE_WITH_TIMEOUT(f.server.entry(0).m_finished, 1, timeout);

    // Nothing is sent and nothing answers, also once the connection object is gone.
    f.stub->newChatMsg([&called](KPeloraServicesCobClient*) { called = true; },
                       argWithAction("after close"));
    f.connection.reset();
    QTRY_VERIFY_WITH_TIMEOUT(f.server.entry(0).m_connection.expired(), timeout);
    QVERIFY(!f.channel->good());
    f.stub->newChatMsg([&called](KPeloraServicesCobClient*) { called = true; },
                       argWithAction("after destruction"));
    QCoreApplication::processEvents();
    QVERIFY2(!called, "a push completion ran without an answer");
}

void tst_KIPCServerToClientChannel::answerAfterTheChannelIsGone()
{
    Fixture f;
    QTRY_VERIFY_WITH_TIMEOUT(f.accept(), timeout);
    bool called = false;
    f.stub->newChatMsg([&called](KPeloraServicesCobClient*) { called = true; },
                       argWithAction("orphan"));
    QTRY_COMPARE_WITH_TIMEOUT(f.client->pump().m_messages.size(), 1, timeout);
    f.stub.reset();
    f.channel.reset();

    // The answer is still taken as the push's (not handed to the processor, which would close
    // the connection) and dropped.
    QVERIFY(f.client->send(frame(pushAnswer(resultWithState(1))) + frame(call(2, "echo"))));
    QTRY_COMPARE_WITH_TIMEOUT(f.client->pump().m_messages.size(), 2, timeout);
    QCOMPARE(read(f.client->m_messages.at(1)).seqid, 2);
    QVERIFY(f.connection->isOpen());
    QVERIFY(!called);
}

void tst_KIPCServerToClientChannel::recvMessageUnsupported()
{
    Fixture f;
    QTRY_VERIFY_WITH_TIMEOUT(f.accept(), timeout);
    TestLog log;
    apache::thrift::transport::TMemoryBuffer buffer;
    bool called = false;
    f.channel->recvMessage([&called] { called = true; }, &buffer);
    QCoreApplication::processEvents();
    QVERIFY(!called);
    QCOMPARE(log.count(QStringLiteral("KIPCServerToClientChannel::recvMessage not supported")), 1);
    QVERIFY(f.connection->isOpen());
}

QTEST_GUILESS_MAIN(tst_KIPCServerToClientChannel)
#include "tst_kipcservertoclientchannel.moc"
