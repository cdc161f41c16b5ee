// KIPCServerToClientChannel: pushes sent with the channel's own calls over a real connection,
// answered by a client on a real local socket.

#include "kipcservertoclientchannel.h"

#include "kipcserverconnection.h"
#include "testclients.h"
#include "testlog.h"
#include "testserver.h"
#include "testwire.h"

#include <QtTest>

#include <thrift/transport/TBufferTransports.h>

#include <list>

using namespace testwire;
using apache::thrift::transport::TMemoryBuffer;

namespace {

constexpr int timeout = 20000;

Body bodyWithAction(const std::string& action)
{
    Body body;
    body.action = action;
    return body;
}

void writeInto(TMemoryBuffer& buffer, const QByteArray& message)
{
    buffer.write(reinterpret_cast<const uint8_t*>(message.constData()), uint32_t(message.size()));
}

// One served connection with a channel over it, as the module builds them.
struct Fixture
{
    Fixture()
    {
        if (!server.serve(QString()))
            return;
        client = std::make_unique<RawClient>(server.fullServerName());
    }

    // Builds the channel once the server has accepted the client; true from then on.
    bool accept()
    {
        if (connection)
            return true;
        if (server.created() != 1)
            return false;
        connection = server.connection(0);
        channel = std::make_shared<KIPCServerToClientChannel>(connection.get());
        return true;
    }

    // Sends a push of action with sendAndRecvMessage; answered gets the message the channel
    // put into the receive buffer. Both buffers belong to the fixture, as a caller's do.
    void sendPush(const std::string& action, std::function<void(const Message&)> answered)
    {
        TMemoryBuffer& sendBuf = *m_sent.emplace(m_sent.end());
        TMemoryBuffer& recvBuf = *m_received.emplace(m_received.end());
        writeInto(sendBuf, push(action));
        channel->sendAndRecvMessage(
            [&recvBuf, answered = std::move(answered)] {
                answered(read(kwire::bytesOf(recvBuf.getBufferAsString())));
            },
            &sendBuf, &recvBuf);
    }

    TestServer server;
    std::unique_ptr<RawClient> client;
    std::list<TMemoryBuffer> m_sent;
    std::list<TMemoryBuffer> m_received;
    std::shared_ptr<KIPCServerConnection> connection;
    std::shared_ptr<KIPCServerToClientChannel> channel;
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
        f.sendPush("push" + std::to_string(i), [&answers](const Message& answer) {
            QVERIFY(answer.valid);
            QCOMPARE(answer.name, std::string(pushName));
            answers.append(answer.body.state);
        });
    }

    QTRY_COMPARE_WITH_TIMEOUT(f.client->pump().m_messages.size(), 3, timeout);
    for (int i = 0; i < 3; ++i) {
        const Message push = read(f.client->m_messages.at(i));
        QVERIFY(push.valid);
        QCOMPARE(push.name, std::string(pushName));
        QCOMPARE(int(push.type), int(apache::thrift::protocol::T_CALL));
        QCOMPARE(push.seqid, 0);
        QCOMPARE(push.body.action, "push" + std::to_string(i));
    }

    // A call of the client's own named like the pushes and an ordinary call, among the answers,
    // go to the processor; the answers go to the pushes in the order the pushes were sent.
    QVERIFY(f.client->send(
        frame(message(pushName, apache::thrift::protocol::T_CALL, 9, bodyWithAction("from client")))
        + frame(pushAnswer(10)) + frame(call(4, "echo")) + frame(pushAnswer(11))
        + frame(pushAnswer(12))));
    QTRY_COMPARE_WITH_TIMEOUT(answers, (QList<int32_t>{10, 11, 12}), timeout);
    QTRY_COMPARE_WITH_TIMEOUT(f.client->pump().m_messages.size(), 4, timeout);
    QCOMPARE(read(f.client->m_messages.at(3)).seqid, 4);
    const std::vector<std::string> expected{"push:from client", "echo"};
    QVERIFY(f.server.entry(0).m_processor->m_actions == expected);
    QVERIFY(f.connection->isOpen());
}

void tst_KIPCServerToClientChannel::oneWayMessageExpectsNoAnswer()
{
    Fixture f;
    QTRY_VERIFY_WITH_TIMEOUT(f.accept(), timeout);

    TMemoryBuffer oneWay;
    writeInto(oneWay, push("one way", apache::thrift::protocol::T_ONEWAY));
    bool sent = false;
    f.channel->sendMessage([&sent] { sent = true; }, &oneWay);
    QVERIFY(sent);

    QList<int32_t> answers;
    f.sendPush("answered",
               [&answers](const Message& answer) { answers.append(answer.body.state); });
    QTRY_COMPARE_WITH_TIMEOUT(f.client->pump().m_messages.size(), 2, timeout);
    QCOMPARE(read(f.client->m_messages.at(0)).body.action, std::string("one way"));

    QVERIFY(f.client->send(frame(pushAnswer(5))));
    QTRY_COMPARE_WITH_TIMEOUT(answers, QList<int32_t>{5}, timeout);
}

void tst_KIPCServerToClientChannel::notGoodOnceTheConnectionCloses()
{
    Fixture f;
    QTRY_VERIFY_WITH_TIMEOUT(f.accept(), timeout);
    bool called = false;
    f.sendPush("pending", [&called](const Message&) { called = true; });

    f.client.reset();
    QTRY_VERIFY_WITH_TIMEOUT(!f.channel->good(), timeout);
    QVERIFY(f.channel->error());
    QTRY_COMPARE_WITH_TIMEOUT(f.server.entry(0).m_finished, 1, timeout);

    // Nothing is sent and nothing answers, also once the connection object is gone.
    f.sendPush("after close", [&called](const Message&) { called = true; });
    f.connection.reset();
    QTRY_VERIFY_WITH_TIMEOUT(f.server.entry(0).m_connection.expired(), timeout);
    QVERIFY(!f.channel->good());
    f.sendPush("after destruction", [&called](const Message&) { called = true; });
    QCoreApplication::processEvents();
    QVERIFY2(!called, "a push completion ran without an answer");
}

void tst_KIPCServerToClientChannel::answerAfterTheChannelIsGone()
{
    Fixture f;
    QTRY_VERIFY_WITH_TIMEOUT(f.accept(), timeout);
    bool called = false;
    f.sendPush("orphan", [&called](const Message&) { called = true; });
    QTRY_COMPARE_WITH_TIMEOUT(f.client->pump().m_messages.size(), 1, timeout);
    f.channel.reset();

    // The answer is still taken as the push's (not handed to the processor, which would close
    // the connection) and dropped.
    QVERIFY(f.client->send(frame(pushAnswer(1)) + frame(call(2, "echo"))));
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
    TMemoryBuffer buffer;
    bool called = false;
    f.channel->recvMessage([&called] { called = true; }, &buffer);
    QCoreApplication::processEvents();
    QVERIFY(!called);
    QCOMPARE(log.count(QStringLiteral("KIPCServerToClientChannel::recvMessage not supported")), 1);
    QVERIFY(f.connection->isOpen());
}

QTEST_GUILESS_MAIN(tst_KIPCServerToClientChannel)
#include "tst_kipcservertoclientchannel.moc"
