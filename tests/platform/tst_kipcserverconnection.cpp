// KIPCServerConnection over real local sockets, served by the tests' own processor over
// messages of their own (testserver.h, testwire.h).

#include "kipcserverconnection.h"

#include "testclients.h"
#include "testlog.h"
#include "testserver.h"
#include "testwire.h"

#include <QtTest>

#include <thrift/async/TAsyncBufferProcessor.h>
#include <thrift/transport/TBufferTransports.h>

#include <deque>
#include <thread>

using namespace testwire;

namespace {

// Exercises one server-side connection from the outside: clients write framed messages to a real
// socket, and the tests check the replies, the close, the log line and the finish signal. Most
// tests go through a TestServer, whose entry(n) gives the connection, processor and finish count
// of the n-th accepted client, so clients are connected one at a time and awaited through
// created(). Two tests skip the server and build the connection on a bare socket pair, to control
// its owner or its processor. Waiting is done with the QTRY macros, which keep the event loop
// turning. This constant, in milliseconds, bounds each such wait.
constexpr int timeout = 20000;

// Counts what has reached the server's end of a socket but has not been read by the connection.
// Tests wait for 0 to know that the bytes sent so far have been taken in before they go on.
int unreadBytes(quint32 serverDescriptor)
{
    return rawsocket::unreadBytes(int(serverDescriptor));
}

// Keeps the order of arrival, so comparing the result with a list checks the order of the replies
// as well as which ones came.
QList<int32_t> seqids(const QList<QByteArray>& messages)
{
    QList<int32_t> result;
    for (const QByteArray& message : messages)
        result.append(read(message).seqid);
    return result;
}

// A message without a "key" field gives an empty string, so a wrong reply shows up as a failed
// comparison and not as an exception from the map.
std::string keyOf(const QByteArray& message)
{
    const Message m = read(message);
    const auto it = m.body.fields.find("key");
    return it == m.body.fields.end() ? std::string() : it->second;
}

} // namespace

// QtTest runs the slots in the order declared here and calls a slot ending in _data first, to
// supply the rows for the test of the same name. Each test builds its own server or socket pair,
// so none depends on what an earlier one left behind.
class tst_KIPCServerConnection : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void callAnswered_data();
    void callAnswered();
    void badInputClosesOnlyItsConnection_data();
    void badInputClosesOnlyItsConnection();
    void pipelinedCallsAnsweredOutOfOrder();
    void completionsFromOtherThreads();
    void completionsKeepTheirOrderAcrossThreads();
    void completionFalseClosesAfterQueuedOutput();
    void stalledHalfFrameDoesNotDelayOthers();
    void outputBoundClosesSlowConsumer();
    void pendingPushBoundClosesConnection_data();
    void pendingPushBoundClosesConnection();
    void connectionFinishedOnce_data();
    void connectionFinishedOnce();
    void deletedFromOwnFinishHandler_data();
    void deletedFromOwnFinishHandler();
    void lateCompletionDropped_data();
    void lateCompletionDropped();
    void connectionIdsNeverReused();
    void inFlightCapPausesReading_data();
    void inFlightCapPausesReading();
};

// Only "bytes" and "together" are tested for by name; "whole" takes the remaining branch, with one
// write for each frame.
void tst_KIPCServerConnection::callAnswered_data()
{
    QTest::addColumn<QString>("split");
    QTest::newRow("whole frames") << QStringLiteral("whole");
    QTest::newRow("first frame byte by byte") << QStringLiteral("bytes");
    QTest::newRow("both frames in one write") << QStringLiteral("together");
}

// Sends the same two calls cut up in different ways and expects the same two replies, since a
// stream socket does not preserve the boundaries of writes.
void tst_KIPCServerConnection::callAnswered()
{
    QFETCH(QString, split);
    TestServer server;
    QVERIFY(server.serve(QString()));
    RawClient client(server.fullServerName());
    QVERIFY(client.isConnected());
    QTRY_COMPARE_WITH_TIMEOUT(server.created(), 1, timeout);
    // The server's own descriptor lets the test see when the connection has emptied its receive
    // buffer.
    const quint32 sd = server.entry(0).m_socketDescriptor;

    const QByteArray first = frame(call(7, "echo", {{"k", "v"}}));
    const QByteArray second = frame(call(8, "echo", {{"k", "w"}}));
    if (split == QLatin1String("bytes")) {
        for (int i = 0; i < first.size(); ++i) {
            QVERIFY(client.send(first.mid(i, 1)));
            // Without this wait the bytes could pile up in the socket and be read together, and
            // the byte-by-byte case would no longer test reassembly.
            QTRY_COMPARE_WITH_TIMEOUT(unreadBytes(sd), 0, timeout);
            // The last byte completes the frame, so a reply is legitimate from then on and the
            // check is left out for it.
            if (i + 1 < first.size())
                QVERIFY2(client.pump().m_messages.isEmpty(), "answered before the frame was whole");
        }
        QVERIFY(client.send(second));
    } else if (split == QLatin1String("together")) {
        QVERIFY(client.send(first + second));
    } else {
        QVERIFY(client.send(first));
        QVERIFY(client.send(second));
    }

    QTRY_COMPARE_WITH_TIMEOUT(client.pump().m_messages.size(), 2, timeout);
    const Message a = read(client.m_messages.at(0));
    const Message b = read(client.m_messages.at(1));
    QVERIFY(a.valid && b.valid);
    QCOMPARE(a.name, std::string(callName));
    QCOMPARE(int(a.type), int(apache::thrift::protocol::T_REPLY));
    QCOMPARE(a.seqid, 7);
    QCOMPARE(b.seqid, 8);
    // The whole map is compared: an echo returns the fields of the call plus the action, and
    // nothing else.
    const std::map<std::string, std::string> expected{{"k", "v"}, {"action", "echo"}};
    QVERIFY(a.body.fields == expected);
    QCOMPARE(b.body.fields.at("k"), std::string("w"));
    QVERIFY(server.connection(0)->isOpen());
}

// Each row breaks the exchange at a different stage: at the length, in the content of the frame,
// in the middle of a frame, or in the meaning of a well-formed message.
void tst_KIPCServerConnection::badInputClosesOnlyItsConnection_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<bool>("clientCloses");
    QTest::addColumn<quint32>("frameLimit"); // 0: the default
    QTest::addColumn<QString>("logText");

    Body echo;
    echo.action = "echo";

    // 16 * 1024 * 1024 + 1 is 16777217, one byte over the limit. No body follows, so the
    // connection has to refuse the frame on its announced length alone.
    QTest::newRow("frame over the default limit (header only)")
        << header(16 * 1024 * 1024 + 1) << false << 0u
        << QStringLiteral("sent a frame of 16777217 bytes, over the limit of 16777216 bytes");
    // The value of "k" alone takes 100 bytes, so the frame passes 64 bytes whatever the encoding
    // adds.
    QTest::newRow("frame over a limit set in the environment")
        << frame(call(1, "echo", {{"k", std::string(100, 'x')}})) << false << 64u
        << QStringLiteral("over the limit of 64 bytes");
    // The length is given explicitly: two control bytes and the seven letters of "garbage" make 9.
    QTest::newRow("garbage frame") << frame(QByteArray("\x01\x02garbage", 9)) << false << 0u
                                   << QStringLiteral("message not processed");
    // A length of 0 is a complete frame, so it passes the size check and fails only when the empty
    // message is processed.
    QTest::newRow("empty frame") << header(0) << false << 0u
                                 << QStringLiteral("message not processed");
    // The header announces 100 bytes but only 3 follow. The log counts the 4 header bytes too,
    // hence 4 + 3 = 7.
    QTest::newRow("truncated frame, then the peer goes")
        << (header(100) + QByteArray("abc")) << true << 0u
        << QStringLiteral("closed in the middle of a frame (7 bytes of it received)");
    // The message itself is well formed; only its type is wrong for this direction, so it is the
    // processor and not the framing that rejects it.
    QTest::newRow("reply sent to the server")
        << frame(message(callName, apache::thrift::protocol::T_REPLY, 1, echo)) << false << 0u
        << QStringLiteral("the processor found the exchange broken");
    QTest::newRow("call without its fields")
        << frame(callWithoutFields(1)) << false << 0u
        << QStringLiteral("the processor found the exchange broken");
    QTest::newRow("answer to a push never sent")
        << frame(pushAnswer()) << false << 0u
        << QStringLiteral("the processor found the exchange broken");
}

// The good client connects first and the bad one second, so entry 0 must stay untouched while
// entry 1 finishes. A call made by the good client after the close shows that its connection still
// works.
void tst_KIPCServerConnection::badInputClosesOnlyItsConnection()
{
    QFETCH(QByteArray, input);
    QFETCH(bool, clientCloses);
    QFETCH(quint32, frameLimit);
    QFETCH(QString, logText);

    TestLog log;
    TestServer server;
    // Zero keeps the limit the server already has. The change is made before serve(), ahead of any
    // connection.
    if (frameLimit)
        server.m_limits.maxFrameBytes = frameLimit;
    QVERIFY(server.serve(QString()));
    TestClient good(server.fullServerName());
    QTRY_COMPARE_WITH_TIMEOUT(server.created(), 1, timeout);
    RawClient bad(server.fullServerName());
    QTRY_COMPARE_WITH_TIMEOUT(server.created(), 2, timeout);

    QVERIFY(bad.send(input));
    if (clientCloses) {
        // The server must have read the partial frame before the peer goes, or the number of
        // received bytes in the log line would depend on timing.
        QTRY_COMPARE_WITH_TIMEOUT(unreadBytes(server.entry(1).m_socketDescriptor), 0, timeout);
        bad.close();
    } else {
        // End of file on the client side shows that the server closed the socket; any reply sent
        // before that would have been collected by pump() and is ruled out next.
        QTRY_VERIFY2_WITH_TIMEOUT(bad.pump().m_eof, "the server kept the connection", timeout);
        QVERIFY2(bad.m_messages.isEmpty(), "bad input was answered");
    }
    QTRY_COMPARE_WITH_TIMEOUT(server.entry(1).m_finished, 1, timeout);

    good.send(frame(call(3, "echo")));
    QTRY_COMPARE_WITH_TIMEOUT(good.m_messages.size(), 1, timeout);
    QCOMPARE(read(good.m_messages.at(0)).seqid, 3);
    QVERIFY(!good.m_disconnected);
    QCOMPARE(server.entry(0).m_finished, 0);
    // Every close says why, in one line that names the connection.
    QVERIFY2(log.count(logText) == 1, qPrintable(log.lines().join(QLatin1Char('\n'))));
    // The identifier and the descriptor are matched together, so a second line about this
    // connection fails the test just as a missing one does.
    QCOMPARE(log.count(QStringLiteral("connection %1 (socket %2)")
                           .arg(server.entry(1).m_connectionId)
                           .arg(server.entry(1).m_socketDescriptor)),
             1);
}

// A "later" call stays open until answer() is given its key, while "echo" is answered at once.
// Calls 5 and 6 therefore wait while 7 overtakes them, and the replies must carry their own
// sequence ids for the client to match them up.
void tst_KIPCServerConnection::pipelinedCallsAnsweredOutOfOrder()
{
    TestServer server;
    QVERIFY(server.serve(QString()));
    TestClient client(server.fullServerName());
    QTRY_COMPARE_WITH_TIMEOUT(server.created(), 1, timeout);

    client.send(frame(call(5, "later", {{"key", "a"}})) + frame(call(6, "later", {{"key", "b"}}))
                + frame(call(7, "echo")));
    QTRY_COMPARE_WITH_TIMEOUT(client.m_messages.size(), 1, timeout);
    QCOMPARE(read(client.m_messages.at(0)).seqid, 7);
    TestProcessor& service = *server.entry(0).m_processor;
    // All three calls reached the processor although two are unanswered: an open call does not
    // hold up those behind it.
    QCOMPARE(service.m_actions.size(), std::size_t(3));

    // Answered in reverse on purpose, so the expected order 7, 6, 5 follows the completions and
    // not the calls.
    QVERIFY(service.answer("b"));
    QVERIFY(service.answer("a"));
    QTRY_COMPARE_WITH_TIMEOUT(client.m_messages.size(), 3, timeout);
    QCOMPARE(seqids(client.m_messages), (QList<int32_t>{7, 6, 5}));
    QCOMPARE(keyOf(client.m_messages.at(1)), std::string("b"));
    QCOMPARE(keyOf(client.m_messages.at(2)), std::string("a"));
}

void tst_KIPCServerConnection::completionsFromOtherThreads()
{
    TestServer server;
    QVERIFY(server.serve(QString()));
    TestClient client(server.fullServerName());
    QTRY_COMPARE_WITH_TIMEOUT(server.created(), 1, timeout);

    constexpr int calls = 16;
    QByteArray bytes;
    // Each call carries its sequence id as text in "n", from 100 to 115, so a reply whose body
    // belongs to another call can be told apart.
    for (int i = 0; i < calls; ++i)
        bytes += frame(call(100 + i, "thread", {{"n", std::to_string(100 + i)}}));
    client.send(bytes);

    QTRY_COMPARE_WITH_TIMEOUT(client.m_messages.size(), calls, timeout);
    // The message count alone would accept one reply sent twice and another lost; 16 distinct ids
    // rule that out.
    QSet<int32_t> seen;
    for (const QByteArray& bytesOfReply : qAsConst(client.m_messages)) {
        const Message reply = read(bytesOfReply);
        QVERIFY(reply.valid);
        QCOMPARE(std::to_string(reply.seqid), reply.body.fields.at("n"));
        seen.insert(reply.seqid);
    }
    QCOMPARE(seen.size(), calls);
}

void tst_KIPCServerConnection::completionsKeepTheirOrderAcrossThreads()
{
    // A completion from another thread is queued; one that follows it on the connection's own
    // thread must not overtake it.
    TestServer server;
    QVERIFY(server.serve(QString()));
    TestClient client(server.fullServerName());
    QTRY_COMPARE_WITH_TIMEOUT(server.created(), 1, timeout);
    client.send(frame(call(1, "later", {{"key", "a"}})) + frame(call(2, "later", {{"key", "b"}})));
    TestProcessor& service = *server.entry(0).m_processor;
    // Both calls must have reached the processor before their completions can be taken by key.
    QTRY_COMPARE_WITH_TIMEOUT(service.m_actions.size(), std::size_t(2), timeout);

    TestProcessor::Completion first = service.take("a");
    QVERIFY(first);
    Body result;
    result.fields["key"] = "a";
    std::thread worker([&] { first(result); });
    // The join makes sure that the first completion has been called before "b" is answered. The
    // event loop does not run in between, so what the worker queued for this thread is still
    // waiting at that point.
    worker.join();
    QVERIFY(service.answer("b"));

    QTRY_COMPARE_WITH_TIMEOUT(client.m_messages.size(), 2, timeout);
    QCOMPARE(seqids(client.m_messages), (QList<int32_t>{1, 2}));
}

// Checks the two stages of a close forced by the processor: the connection stops being open at
// once, but it finishes only after the replies already queued have gone out.
void tst_KIPCServerConnection::completionFalseClosesAfterQueuedOutput()
{
    TestServer server;
    QVERIFY(server.serve(QString()));
    RawClient client(server.fullServerName());
    QTRY_COMPARE_WITH_TIMEOUT(server.created(), 1, timeout);

    // The first reply is far larger than the socket's buffer, so most of it is still queued when
    // the second message breaks the exchange.
    constexpr int blobSize = 4 * 1024 * 1024;
    Body echo;
    echo.action = "echo";
    QVERIFY(client.send(frame(call(1, "big", {{"size", std::to_string(blobSize)}}))
                        + frame(message(callName, apache::thrift::protocol::T_REPLY, 2, echo))));
    // Holding a reference keeps the object alive, so isOpen() can still be asked if the server
    // lets it go.
    const std::shared_ptr<KIPCServerConnection> connection = server.connection(0);
    QTRY_VERIFY_WITH_TIMEOUT(!connection->isOpen(), timeout);
    // The client has read nothing yet, so the 4 MiB reply cannot have left in full and the
    // connection must not have finished.
    QCOMPARE(server.entry(0).m_finished, 0);

    // Each pump() drains the socket and makes room for more of the queued reply; end of file comes
    // only after the last of it. The second message gets no reply, so exactly one arrives.
    QTRY_VERIFY_WITH_TIMEOUT(client.pump().m_eof, timeout);
    QCOMPARE(client.m_messages.size(), 1);
    const Message reply = read(client.m_messages.at(0));
    QVERIFY(reply.valid);
    QCOMPARE(reply.seqid, 1);
    QCOMPARE(reply.body.fields.at("blob").size(), std::size_t(blobSize));
    QTRY_COMPARE_WITH_TIMEOUT(server.entry(0).m_finished, 1, timeout);
}

void tst_KIPCServerConnection::stalledHalfFrameDoesNotDelayOthers()
{
    TestServer server;
    QVERIFY(server.serve(QString()));
    RawClient stalled(server.fullServerName());
    QTRY_COMPARE_WITH_TIMEOUT(server.created(), 1, timeout);
    const QByteArray stalledFrame = frame(call(1, "echo"));
    // Splitting by size puts the cut inside the frame; the two parts sent with left() and mid()
    // join up again without a gap.
    const int half = stalledFrame.size() / 2;
    QVERIFY(stalled.send(stalledFrame.left(half)));
    // Once nothing is unread, the half frame is held by the connection itself, which is the state
    // the other client must not suffer from.
    QTRY_COMPARE_WITH_TIMEOUT(unreadBytes(server.entry(0).m_socketDescriptor), 0, timeout);

    TestClient other(server.fullServerName());
    QTRY_COMPARE_WITH_TIMEOUT(server.created(), 2, timeout);
    other.send(frame(call(2, "echo")));
    QTRY_COMPARE_WITH_TIMEOUT(other.m_messages.size(), 1, timeout);
    QCOMPARE(read(other.m_messages.at(0)).seqid, 2);

    // The other client was answered while the stalled one still had half a frame out.
    QVERIFY(stalled.pump().m_messages.isEmpty());
    QVERIFY(server.connection(0)->isOpen());

    // The rest of the frame completes the call, which shows that the half was kept across the
    // other client's exchange.
    QVERIFY(stalled.send(stalledFrame.mid(half)));
    QTRY_COMPARE_WITH_TIMEOUT(stalled.pump().m_messages.size(), 1, timeout);
    QCOMPARE(read(stalled.m_messages.at(0)).seqid, 1);
}

// Eight replies of 262144 bytes come to 2097152 bytes plus framing, twice the bound of 1048576.
// What the socket buffer takes does not count as unsent, so the replies go well past the bound to
// leave room for it.
void tst_KIPCServerConnection::outputBoundClosesSlowConsumer()
{
    TestLog log;
    TestServer server;
    server.m_limits.maxOutputBytes = 1048576;
    QVERIFY(server.serve(QString()));
    RawClient slow(server.fullServerName());
    QTRY_COMPARE_WITH_TIMEOUT(server.created(), 1, timeout);
    TestClient other(server.fullServerName());
    QTRY_COMPARE_WITH_TIMEOUT(server.created(), 2, timeout);

    // Eight replies of 256 KiB for a client that reads nothing.
    QByteArray calls;
    for (int i = 0; i < 8; ++i)
        calls += frame(call(i, "big", {{"size", std::to_string(256 * 1024)}}));
    QVERIFY(slow.send(calls));

    QTRY_COMPARE_WITH_TIMEOUT(server.entry(0).m_finished, 1, timeout);
    QCOMPARE(log.count(QStringLiteral("unsent output would pass 1048576 bytes")), 1);

    // The bound applies to each connection by itself: the second client is still served after the
    // first was cut off.
    other.send(frame(call(9, "echo")));
    QTRY_COMPARE_WITH_TIMEOUT(other.m_messages.size(), 1, timeout);
    QCOMPARE(server.entry(1).m_finished, 0);

    // The slow client reads only now. It may still find what the kernel had accepted, so the test
    // asks for fewer than eight replies and not for a fixed number.
    QTRY_VERIFY_WITH_TIMEOUT(slow.pump().m_eof, timeout);
    QVERIFY2(slow.m_messages.size() < 8, "every reply was delivered despite the bound");
}

void tst_KIPCServerConnection::pendingPushBoundClosesConnection_data()
{
    QTest::addColumn<bool>("answerLate");
    QTest::newRow("no answer comes: cut off after the timeout") << false;
    QTest::newRow("a late answer lets the waiting push go") << true;
}

// With a limit of 3, three pushes go out, one answer makes room for a fourth, and the fifth has to
// wait. Depending on the row, a second answer then releases it or the wait runs out and the
// connection is closed.
void tst_KIPCServerConnection::pendingPushBoundClosesConnection()
{
    QFETCH(bool, answerLate);
    TestLog log;
    TestServer server;
    server.m_limits.maxPendingPushes = 3;
    // The long value keeps the wait from being cut off before the late answer arrives; the short
    // one lets the other row run out quickly and appears in the expected log text.
    server.m_limits.frameTimeout = std::chrono::milliseconds(answerLate ? 20000 : 300);
    QVERIFY(server.serve(QString()));
    RawClient client(server.fullServerName());
    QTRY_COMPARE_WITH_TIMEOUT(server.created(), 1, timeout);
    const std::shared_ptr<KIPCServerConnection> connection = server.connection(0);

    const QByteArray pushMessage = push("push");
    int answered = 0;
    // The callback refers to a local counter, and the count shows how many pushes have been
    // matched with an answer.
    const auto send = [&] {
        return connection->sendPush(
            reinterpret_cast<const std::uint8_t*>(pushMessage.constData()),
            std::uint32_t(pushMessage.size()),
            [&answered](const std::uint8_t*, std::uint32_t) { ++answered; });
    };
    QVERIFY(send());
    QVERIFY(send());
    QVERIFY(send());

    // An answer makes room for one more.
    QVERIFY(client.send(frame(pushAnswer())));
    QTRY_COMPARE_WITH_TIMEOUT(answered, 1, timeout);
    QVERIFY(send());
    // Three pushes plus the one let in by the answer make 4. With one answered, three are
    // outstanding again, so the limit is reached exactly.
    QTRY_COMPARE_WITH_TIMEOUT(client.pump().m_messages.size(), 4, timeout);

    // A fifth push waits in the server until an answer makes room: the kernel never holds more
    // than three unanswered. A reply after it waits behind it, in order.
    QVERIFY(send());
    QVERIFY(connection->isOpen());
    if (answerLate) {
        // The answer is the sync point: the fifth push was not sent before it.
        QCOMPARE(client.pump().m_messages.size(), 4);
        // The answer and a call travel together. The answer must first let the fifth push out, and
        // the reply to the call must come after it, at index 5 behind the push at index 4.
        QVERIFY(client.send(frame(pushAnswer()) + frame(call(7, "echo"))));
        QTRY_COMPARE_WITH_TIMEOUT(client.pump().m_messages.size(), 6, timeout);
        QCOMPARE(client.m_messages.at(4), pushMessage);
        QCOMPARE(read(client.m_messages.at(5)).seqid, 7);
        // Two of five pushes are answered, which leaves three outstanding: at the limit but not
        // over it, so the connection stays open.
        QCOMPARE(answered, 2);
        QVERIFY(connection->isOpen());
        QCOMPARE(log.count(QStringLiteral("pushes unanswered")), 0);
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(server.entry(0).m_finished, 1, timeout);
    QCOMPARE(log.count(QStringLiteral("more than 3 pushes unanswered for 300 ms")), 1);
    QVERIFY(!connection->isOpen());
    QTRY_VERIFY_WITH_TIMEOUT(client.pump().m_eof, timeout);
    // The fifth push never reached the client, and the close did not run its callback as if it had
    // been answered.
    QCOMPARE(client.m_messages.size(), 4);
    QCOMPARE(answered, 1);
}

void tst_KIPCServerConnection::connectionFinishedOnce_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("peer disconnects") << QStringLiteral("peer");
    QTest::newRow("close()") << QStringLiteral("close");
    QTest::newRow("close() twice, then the peer disconnects") << QStringLiteral("close twice");
    QTest::newRow("broken exchange, then the peer disconnects") << QStringLiteral("broken");
    QTest::newRow("peer disconnects with a call open") << QStringLiteral("open call");
}

// Ends the connection in each of the ways listed, then provokes it again with close() and a late
// answer. The signal must have been emitted once in total, and no hidden reference may keep the
// object alive.
void tst_KIPCServerConnection::connectionFinishedOnce()
{
    QFETCH(QString, how);
    TestServer server;
    QVERIFY(server.serve(QString()));
    // Owned through a pointer so that reset() can disconnect the client at a chosen moment.
    auto client = std::make_unique<RawClient>(server.fullServerName());
    QTRY_COMPARE_WITH_TIMEOUT(server.created(), 1, timeout);
    // This reference outlives the server's own, so the object can still be called and watched by
    // the spy after the server has dropped it.
    std::shared_ptr<KIPCServerConnection> connection = server.connection(0);
    QSignalSpy finished(connection.get(), &KIPCServerConnection::connectionFinished);
    QCOMPARE(server.connectionCount(), 1);

    if (how == QLatin1String("peer")) {
        client.reset();
    } else if (how == QLatin1String("close")) {
        connection->close();
        QVERIFY(!connection->isOpen());
    } else if (how == QLatin1String("close twice")) {
        connection->close();
        connection->close();
        client.reset();
    } else if (how == QLatin1String("broken")) {
        QVERIFY(client->send(frame(callWithoutFields(1))));
        // The close caused by the broken exchange has to come first; otherwise the row would only
        // repeat the plain disconnect.
        QTRY_VERIFY_WITH_TIMEOUT(!connection->isOpen(), timeout);
        client.reset();
    } else {
        QVERIFY(client->send(frame(call(1, "later", {{"key", "k"}}))));
        // The call must be open in the processor before the client goes, or there would be no
        // completion left to answer afterwards.
        QTRY_COMPARE_WITH_TIMEOUT(server.entry(0).m_processor->m_actions.size(), std::size_t(1),
                                  timeout);
        client.reset();
    }

    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, timeout);
    // The server lets its reference go after the signal, with a queued call.
    QTRY_COMPARE_WITH_TIMEOUT(server.connectionCount(), 0, timeout);
    if (how == QLatin1String("open call"))
        QVERIFY(server.entry(0).m_processor->answer("k"));
    connection->close();
    // Gives anything queued by the late answer or by the extra close() a chance to run before the
    // signals are counted.
    QCoreApplication::processEvents();
    QCOMPARE(finished.count(), 1);
    QCOMPARE(server.entry(0).m_finished, 1);
    QVERIFY(!connection->isOpen());

    // This was the last known owner, so the weak reference must expire now. A completion or
    // handler still holding the connection would keep it alive.
    connection.reset();
    QVERIFY2(server.entry(0).m_connection.expired(), "the connection outlived all its owners");
}

void tst_KIPCServerConnection::deletedFromOwnFinishHandler_data()
{
    QTest::addColumn<bool>("shared");
    QTest::newRow("handler drops the last shared reference") << true;
    QTest::newRow("handler deletes the connection") << false;
}

// Uses a socket pair without a server, so the test alone owns the connection and can destroy it
// from inside its own signal, either by dropping the shared reference or with a plain delete.
void tst_KIPCServerConnection::deletedFromOwnFinishHandler()
{
    QFETCH(bool, shared);
    int fds[2];
    QVERIFY(rawsocket::makePair(&fds[0], &fds[1]));
    const auto processor = std::make_shared<TestProcessor>();

    bool handled = false;
    int laterHandlers = 0;
    std::shared_ptr<KIPCServerConnection> owner;
    KIPCServerConnection* connection = nullptr;
    if (shared) {
        owner = std::make_shared<KIPCServerConnection>(processor, quint32(fds[0]));
        connection = owner.get();
        // The owner is captured by reference, so resetting it here releases the test's only
        // reference while the signal is still being emitted.
        connect(connection, &KIPCServerConnection::connectionFinished, this, [&] {
            owner.reset();
            handled = true;
        });
        // Connected after the one that drops the last reference: still called, with a live
        // sender.
        connect(connection, &KIPCServerConnection::connectionFinished, this, [&] {
            auto* sender = qobject_cast<KIPCServerConnection*>(QObject::sender());
            QVERIFY(sender);
            QCOMPARE(sender->getSocketDescriptor(), quint32(fds[0]));
            ++laterHandlers;
        });
    } else {
        connection = new KIPCServerConnection(processor, quint32(fds[0]));
        connect(connection, &KIPCServerConnection::connectionFinished, this, [&] {
            delete connection;
            handled = true;
        });
    }
    QVERIFY(connection->start());

    const QByteArray request = frame(call(1, "echo"));
    QCOMPARE(rawsocket::send(fds[1], request.constData(), request.size()), long(request.size()));
    QByteArray received;
    QList<QByteArray> replies;
    // Called on each poll: it adds what has arrived to the buffer and takes whole frames out of
    // it, so a reply split over several reads is still recognised. The exchange proves that the
    // connection works before it is ended.
    const auto replied = [&] {
        char chunk[4096];
        const long n = rawsocket::receive(fds[1], chunk, sizeof chunk);
        if (n > 0)
            received.append(chunk, int(n));
        replies += takeFrames(received);
        return replies.size() == 1;
    };
    QTRY_VERIFY_WITH_TIMEOUT(replied(), timeout);

    // Closing the peer's end is what makes the connection finish and run the handlers above.
    rawsocket::close(fds[1]);
    QTRY_VERIFY_WITH_TIMEOUT(handled, timeout);
    if (shared)
        QCOMPARE(laterHandlers, 1);
    // The socket is closed after the signal, by the connection that is gone by then.
    QVERIFY(!rawsocket::isOpen(fds[0]));
}

void tst_KIPCServerConnection::lateCompletionDropped_data()
{
    QTest::addColumn<bool>("otherThread");
    QTest::newRow("on the connection's thread") << false;
    QTest::newRow("from another thread") << true;
}

// The client leaves while its call is open, and the completion is called only after the connection
// has been destroyed. It must then do nothing, on either thread.
void tst_KIPCServerConnection::lateCompletionDropped()
{
    QFETCH(bool, otherThread);
    TestServer server;
    QVERIFY(server.serve(QString()));
    auto client = std::make_unique<RawClient>(server.fullServerName());
    QTRY_COMPARE_WITH_TIMEOUT(server.created(), 1, timeout);
    QVERIFY(client->send(frame(call(1, "later", {{"key", "k"}}))));
    TestProcessor& service = *server.entry(0).m_processor;
    QTRY_COMPARE_WITH_TIMEOUT(service.m_actions.size(), std::size_t(1), timeout);

    client.reset();
    QTRY_COMPARE_WITH_TIMEOUT(server.entry(0).m_finished, 1, timeout);
    // The finish signal alone is not enough: the object must really be gone, or the completion
    // would still find a connection to report to.
    QTRY_VERIFY_WITH_TIMEOUT(server.entry(0).m_connection.expired(), timeout);

    // The processor is still alive (the test server keeps it); the connection is not.
    TestProcessor::Completion late = service.take("k");
    QVERIFY(late);
    Body result;
    if (otherThread) {
        std::thread worker([&] { late(result); });
        worker.join();
    } else {
        late(result);
    }
    // If the completion had queued work for this thread, it would run here and not go unnoticed.
    QCoreApplication::processEvents();
    QCOMPARE(server.entry(0).m_finished, 1);
}

void tst_KIPCServerConnection::connectionIdsNeverReused()
{
    TestServer server;
    QVERIFY(server.serve(QString()));
    QSet<quint64> ids;
    for (int i = 0; i < 3; ++i) {
        RawClient client(server.fullServerName());
        QTRY_COMPARE_WITH_TIMEOUT(server.created(), i + 1, timeout);
        ids.insert(server.connection(i)->connectionId());
        client.close();
        QTRY_COMPARE_WITH_TIMEOUT(server.entry(i).m_finished, 1, timeout);
        // The previous connection is fully released before the next client connects, so its
        // descriptor and memory are free for reuse. Identifiers must differ all the same, which
        // the set of three confirms.
        QTRY_COMPARE_WITH_TIMEOUT(server.connectionCount(), 0, timeout);
    }
    QCOMPARE(ids.size(), 3);
    // Zero is not handed out as an identifier.
    QVERIFY(!ids.contains(0));
}

namespace {

// A processor of tiny frames of its own: a frame that begins with "hold" keeps its completion
// until release(), any other frame is echoed at once.
class TinyProcessor : public apache::thrift::async::TAsyncBufferProcessor
{
public:
    // Counts each frame on arrival, held or not, so m_received shows how many frames the
    // connection has let through. The input buffer is cast without a check and must be a
    // TMemoryBuffer.
    void process(std::function<void(bool)> done,
                 std::shared_ptr<apache::thrift::transport::TBufferBase> in,
                 std::shared_ptr<apache::thrift::transport::TBufferBase> out) override
    {
        ++m_received;
        const std::string text =
            std::static_pointer_cast<apache::thrift::transport::TMemoryBuffer>(in)
                ->getBufferAsString();
        // Comparing the first four characters also works for shorter frames, which just do not
        // match.
        if (text.compare(0, 4, "hold") == 0) {
            m_held.push_back(std::move(done));
            return;
        }
        // The reply has to be in the output buffer before done(true) reports it ready. Held frames
        // write nothing there.
        out->write(reinterpret_cast<const std::uint8_t*>(text.data()), std::uint32_t(text.size()));
        done(true);
    }

    // Completes the oldest held frames.
    void release(int count)
    {
        // Stops early when nothing is held, so callers may ask for more than there is.
        for (int i = 0; i < count && !m_held.empty(); ++i) {
            // The completion is moved out and removed before it is called, because calling it may
            // let the connection pass in another frame, and process() would then append to the
            // same deque.
            std::function<void(bool)> done = std::move(m_held.front());
            m_held.pop_front();
            done(true);
        }
    }

    int m_received = 0;
    std::deque<std::function<void(bool)>> m_held;
};

} // namespace

void tst_KIPCServerConnection::inFlightCapPausesReading_data()
{
    QTest::addColumn<int>("frames");
    QTest::addColumn<bool>("closeWhileWaiting");
    // All of them fit in one read: they wait in the reader.
    QTest::newRow("frames read at once") << 40 << false;
    // Far more than a read takes: the rest stays in the socket.
    QTest::newRow("more than the socket holds") << 4000 << false;
    QTest::newRow("closed while frames wait") << 40 << true;
}

// With a cap of 4, the processor may see 4 frames beyond those it has answered. The test holds the
// completions, releases them step by step and watches the count of received frames follow.
void tst_KIPCServerConnection::inFlightCapPausesReading()
{
    QFETCH(int, frames);
    QFETCH(bool, closeWhileWaiting);
    constexpr int cap = 4;
    int fds[2];
    QVERIFY(rawsocket::makePair(&fds[0], &fds[1]));
    const int clientFd = fds[1];
    auto processor = std::make_shared<TinyProcessor>();
    auto connection = std::make_shared<KIPCServerConnection>(processor, quint32(fds[0]));
    KIPCConnectionLimits limits;
    limits.maxInFlight = cap;
    // The limits are set before start(), ahead of the first read.
    connection->setLimits(limits);
    QSignalSpy finished(connection.get(), &KIPCServerConnection::connectionFinished);
    QVERIFY(connection->start());

    // Each body is padded to 256 bytes and the header adds 4, so 40 frames take 10400 bytes and
    // 4000 frames take 1040000.
    const QByteArray bytes = frame(QByteArray("hold").leftJustified(256, '.')).repeated(frames);
    int offset = 0;
    // Sends what the socket takes, serving the connection meanwhile.
    const auto pushBytes = [&] {
        const long n = rawsocket::send(clientFd, bytes.constData() + offset, bytes.size() - offset);
        if (n > 0)
            offset += int(n);
    };
    // The comma expression sends more bytes on each poll before it looks at the count. The inner
    // parentheses keep the macro from taking it as two arguments.
    QTRY_VERIFY_WITH_TIMEOUT((pushBytes(), processor->m_received == cap), timeout);
    pushBytes();

    const QByteArray echo = frame(QByteArray("echo"));
    QByteArray received;
    const auto echoed = [&] {
        char chunk[256];
        const long n = rawsocket::receive(clientFd, chunk, sizeof chunk);
        if (n > 0)
            received.append(chunk, int(n));
        return received.size();
    };

    if (closeWhileWaiting) {
        connection->close();
        // Completing the four held frames after the close frees the whole cap, so the 36 frames
        // behind them would be dispatched now if the close did not prevent it.
        processor->release(cap);
        rawsocket::close(clientFd);
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, timeout);
        // Nothing read before the close was dispatched after it.
        QCOMPARE(processor->m_received, cap);
        return;
    }

    // Every answered frame lets exactly one more in, never more than the cap beyond the answers.
    int answered = 0;
    for (int round = 0; round < 3; ++round) {
        // One answer frees one place: after the first round 5 frames have been received, after the
        // third 7, and 4 are in flight each time.
        processor->release(1);
        ++answered;
        QTRY_COMPARE_WITH_TIMEOUT((pushBytes(), processor->m_received), answered + cap, timeout);
        QCOMPARE(connection->inFlight(), std::size_t(cap));
    }
    if (frames > 1000) {
        // Reading stopped: the client could not send everything, and (where the system can tell)
        // what it sent since is still in the socket. Wine tells no pipe's unread bytes.
        QVERIFY(offset < bytes.size());
#ifndef Q_OS_WIN
        QVERIFY(unreadBytes(quint32(fds[0])) > 0);
#endif
    }
    // The count must still be 3 + 4 = 7: the extra writes and the time spent since have let
    // nothing past the cap.
    QCOMPARE(processor->m_received, answered + cap);

    // Answered all the way: every frame gets through in the end.
    QDeadlineTimer deadline(timeout);
    // Both conditions are needed, since the last frames are received before they are answered. The
    // loop sends, answers and runs the event loop by turns; the deadline ends it if progress
    // stops, and the comparison after it then fails.
    while (!(processor->m_received == frames && processor->m_held.empty())
           && !deadline.hasExpired()) {
        pushBytes();
        processor->release(cap);
        QCoreApplication::processEvents();
    }
    QCOMPARE(processor->m_received, frames);
    QVERIFY(processor->m_held.empty());
    QCOMPARE(connection->inFlight(), std::size_t(0));
    QVERIFY(connection->isOpen());
    // Held frames are completed without any output, so the client must not have received a single
    // byte, not even an empty frame.
    QCOMPARE(echoed(), 0);
    rawsocket::close(clientFd);
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, timeout);
}

// Supplies a main() with a QCoreApplication, which gives the event loop the sockets need without
// requiring a display.
QTEST_GUILESS_MAIN(tst_KIPCServerConnection)
#include "tst_kipcserverconnection.moc"
