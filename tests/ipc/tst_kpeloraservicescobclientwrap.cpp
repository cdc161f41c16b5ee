// The push client: the generated callback-style client as a QObject. Its calls are checked
// over a recording stand-in for Thrift's TAsyncChannel interface (the platform's channel is
// tested with the platform), byte for byte on the wire.

#include "ipctestwire.h"

#include "kpeloraservicescobclientwrap.h"

#include <QtTest>

#include <vector>

using namespace ipctest;
using namespace kpeloraipc;
using apache::thrift::async::TAsyncChannel;

namespace {

// Nothing is transmitted or answered on its own: a call is stored as an Exchange, and the test
// plays the server by running the stored callback.
class RecordingChannel : public TAsyncChannel
{
public:
    struct Exchange
    {
        // A copy of the bytes taken during the call, because the client reuses its send buffer and
        // the next call replaces the content.
        QByteArray sent;
        // Both buffer pointers are borrowed from the client and must not be followed once it is
        // gone.
        TMemoryBuffer* sendBuffer;
        TMemoryBuffer* receiveBuffer;
        VoidCallback answered;
    };

    bool good() const override { return true; }
    bool error() const override { return false; }
    bool timedOut() const override { return false; }

    // The separate send and receive are only counted and their callbacks dropped, so a client that
    // used them would never complete and the counters would show it.
    void sendMessage(const VoidCallback&, TMemoryBuffer*) override { ++plainSends; }
    void recvMessage(const VoidCallback&, TMemoryBuffer*) override { ++plainReceives; }

    void sendAndRecvMessage(const VoidCallback& cob, TMemoryBuffer* sendBuf,
                            TMemoryBuffer* recvBuf) override
    {
        exchanges.push_back({contentOf(*sendBuf), sendBuf, recvBuf, cob});
    }

    std::vector<Exchange> exchanges;
    int plainSends = 0;
    int plainReceives = 0;
};

PeloraIpcArg makeArg(const std::string& action, const std::map<std::string, std::string>& map)
{
    PeloraIpcArg arg;
    arg.action = action;
    arg.argMap = map;
    return arg;
}

} // namespace

class tst_KPeloraServicesCobClientWrap : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void callWrittenAndSent_data();
    void callWrittenAndSent();
    void eachCallEmptiesTheOutputBuffer();
    void metaCast();

private:
    std::shared_ptr<RecordingChannel> m_channel;
    std::shared_ptr<KPeloraServicesCobClientWrap> m_client;
};

void tst_KPeloraServicesCobClientWrap::init()
{
    m_channel = std::make_shared<RecordingChannel>();
    // The factory is used only while the client is built.
    m_client = std::make_shared<KPeloraServicesCobClientWrap>(m_channel, compactFactory().get());
}

void tst_KPeloraServicesCobClientWrap::cleanup()
{
    m_client.reset();
    m_channel.reset();
}

void tst_KPeloraServicesCobClientWrap::callWrittenAndSent_data()
{
    QTest::addColumn<bool>("push");
    QTest::addColumn<QByteArray>("expected");

    // After the header 82 21 00 and the method name, 1c opens field 1 of the call record as a
    // structure. In it, 18 00 is the empty action and 1b 01 88 starts a map with one pair of
    // strings. The two closing zeros end the argument and then the record around it.
    QTest::newRow("newChatMsg: call type, sequence id 0") << true
                                                          << hex("82 21 00") + str("newChatMsg")
            + hex("1c 18 00 1b 01 88") + str("taskId") + str("t1") + hex("00 00");
    QTest::newRow("peloraIpcCall: call type, sequence id 0")
        << false
        << hex("82 21 00") + str("peloraIpcCall") + hex("1c 18 00 1b 01 88") + str("taskId")
            + str("t1") + hex("00 00");
}

void tst_KPeloraServicesCobClientWrap::callWrittenAndSent()
{
    QFETCH(bool, push);
    QFETCH(QByteArray, expected);

    // The lambda captures this by reference, so it has to outlive the callback stored in the
    // channel.
    std::vector<KPeloraServicesCobClient*> completions;
    const auto cob = [&completions](KPeloraServicesCobClient* client) {
        completions.push_back(client);
    };
    const PeloraIpcArg arg = makeArg("", {{"taskId", "t1"}});
    if (push)
        m_client->newChatMsg(cob, arg);
    else
        m_client->peloraIpcCall(cob, arg);

    QCOMPARE(m_channel->exchanges.size(), std::size_t(1));
    // The reference holds because no further call follows; another push_back could move the
    // vector's elements.
    const RecordingChannel::Exchange& exchange = m_channel->exchanges[0];
    QCOMPARE(exchange.sent.toHex(' '), expected.toHex(' '));
    QVERIFY2(m_channel->plainSends == 0 && m_channel->plainReceives == 0,
             "the call goes through sendAndRecvMessage only");
    QVERIFY(exchange.receiveBuffer);
    QVERIFY(exchange.receiveBuffer != exchange.sendBuffer);
    QVERIFY2(completions.empty(), "the client returns before the answer");

    // Plays the arrival of the answer. Nothing was put into the receive buffer, so the callback
    // evidently hands over the client without reading a reply first.
    exchange.answered();
    QCOMPARE(completions.size(), std::size_t(1));
    // The callback passes a base-class pointer, whose address may differ from that of the wrap;
    // the cast compares like with like.
    QCOMPARE(completions[0], static_cast<KPeloraServicesCobClient*>(m_client.get()));
}

void tst_KPeloraServicesCobClientWrap::eachCallEmptiesTheOutputBuffer()
{
    // The two messages have equal length and differ only in the value, and neither is answered. If
    // the first stayed in the buffer, the second recording would hold both messages one after the
    // other.
    m_client->newChatMsg([](KPeloraServicesCobClient*) {}, makeArg("", {{"n", "1"}}));
    m_client->newChatMsg([](KPeloraServicesCobClient*) {}, makeArg("", {{"n", "2"}}));

    QCOMPARE(m_channel->exchanges.size(), std::size_t(2));
    const QByteArray second = hex("82 21 00") + str("newChatMsg") + hex("1c 18 00 1b 01 88")
        + str("n") + str("2") + hex("00 00");
    QCOMPARE(m_channel->exchanges[1].sent.toHex(' '), second.toHex(' '));
    QCOMPARE(m_channel->exchanges[1].sendBuffer, m_channel->exchanges[0].sendBuffer);
    QCOMPARE(m_channel->exchanges[1].receiveBuffer, m_channel->exchanges[0].receiveBuffer);
}

void tst_KPeloraServicesCobClientWrap::metaCast()
{
    KPeloraServicesCobClientWrap* wrap = m_client.get();
    QObject* object = wrap;
    KPeloraServicesCobClient* clientPart = wrap;

    // The shared_ptr owns the client; a QObject parent would delete it a second time.
    QCOMPARE(object->parent(), nullptr);
    const QMetaObject* meta = object->metaObject();
    QCOMPARE(meta->className(), "kpeloraipc::KPeloraServicesCobClientWrap");
    QCOMPARE(meta->superClass(), &QObject::staticMetaObject);
    // Qt's counts include inherited members, so equality with QObject's own numbers means that
    // nothing was added.
    QVERIFY2(meta->methodCount() == QObject::staticMetaObject.methodCount()
                 && meta->propertyCount() == QObject::staticMetaObject.propertyCount()
                 && meta->enumeratorCount() == 0 && meta->classInfoCount() == 0,
             "the wrap adds no signals, slots, properties or class information");

    QCOMPARE(object->qt_metacast("kpeloraipc::KPeloraServicesCobClientWrap"),
             static_cast<void*>(wrap));
    // The result is an untyped pointer that the caller casts straight to the requested type, so it
    // must already point at that base part and not at the start of the wrap.
    QCOMPARE(object->qt_metacast("kpeloraipc::KPeloraServicesCobClient"),
             static_cast<void*>(clientPart));
    QCOMPARE(qobject_cast<kpeloraipc::KPeloraServicesCobClient*>(object), clientPart);
    // Lookup is by the full name with its namespace; the bare class name gives null.
    QCOMPARE(object->qt_metacast("KPeloraServicesCobClientWrap"), nullptr);
    QCOMPARE(object->qt_metacast("kpeloraipc::KPeloraServicesCobClIf"), nullptr);
}

QTEST_APPLESS_MAIN(tst_KPeloraServicesCobClientWrap)
#include "tst_kpeloraservicescobclientwrap.moc"
