// The generated asynchronous processor, driven as a connection drives it: through Thrift's
// TAsyncProtocolProcessor with one input and one output memory buffer per message, over a
// service that records each call and answers only when the test says so.

#include "ipctestwire.h"

#include "KPeloraServices.h"

#include <thrift/async/TAsyncProtocolProcessor.h>

#include <QtTest>

#include <deque>
#include <vector>

using namespace ipctest;
using namespace kpeloraipc;
using apache::thrift::GlobalOutput;
using apache::thrift::TException;
using apache::thrift::TOutput;
using apache::thrift::async::TAsyncProtocolProcessor;

namespace {

// Records every call with its result completion, so that a test answers when and in the order
// it likes.
class RecordingService : public KPeloraServicesCobSvIf
{
public:
    // An open call. The processor's completion for the message runs only through reply, so a call
    // whose reply is never invoked stays unanswered.
    struct Call
    {
        QByteArray method;
        PeloraIpcArg arg;
        std::function<void(const PeloraIpcResult&)> reply;
    };

    void newChatMsg(std::function<void(const PeloraIpcResult&)> cob,
                    const PeloraIpcArg& arg) override
    {
        // The argument arrives by reference and is copied into the record, which lets tests
        // inspect it after process() has returned.
        calls.push_back({QByteArrayLiteral("newChatMsg"), arg, std::move(cob)});
    }

    void peloraIpcCall(std::function<void(const PeloraIpcResult&)> cob,
                       const PeloraIpcArg& arg) override
    {
        calls.push_back({QByteArrayLiteral("peloraIpcCall"), arg, std::move(cob)});
    }

    std::vector<Call> calls;
};

// One message handed to the processor, with the processor completions it got.
struct Exchange
{
    std::shared_ptr<TMemoryBuffer> in;
    std::shared_ptr<TMemoryBuffer> out;
    // Empty while the call is open. Tests compare the whole vector with {true} or {false}, so a
    // completion that came twice would fail as well.
    std::vector<bool> completions;
};

// At namespace scope because Thrift's output hook is a plain function pointer, which cannot carry
// a capture.
std::vector<std::string> diagnostics;

void recordDiagnostic(const char* text)
{
    diagnostics.emplace_back(text);
}

PeloraIpcResult makeResult(std::int32_t state, const std::map<std::string, std::string>& map)
{
    PeloraIpcResult result;
    result.state = state;
    result.resultMap = map;
    return result;
}

// A call message with an argument record holding action and the entry a=b.
QByteArray callMessage(const char* typeAndSeqid, const QByteArray& name, const QByteArray& action)
{
    // 82 is the protocol id; the next byte holds the type in its top three bits and version 1 in
    // the rest, so 21 is a call and 81 a one-way call. 1c opens field 1, the argument record; 18
    // is its string field 1, and 1b its map field 2 with 01 entry of string keys and values (88).
    // The two zeros end the argument record and the parameter list.
    return hex("82") + hex(typeAndSeqid) + str(name) + hex("1c 18") + str(action) + hex("1b 01 88")
        + str("a") + str("b") + hex("00 00");
}

// The reply that answers a call with makeResult(7, {{"k", "v"}}).
QByteArray replyMessage(const char* seqid, const QByteArray& name)
{
    // 41 is type 2, a reply. 0c 00 is a record with its field id written out as 0, the return
    // value. Integers are zigzag coded, so state 7 appears as 0e (14), and the map follows as in
    // callMessage().
    return hex("82 41") + hex(seqid) + str(name) + hex("0c 00  15 0e 1b 01 88") + str("k")
        + str("v") + hex("00 00");
}

QByteArray unknownMethodReply(const char* seqid, const QByteArray& name)
{
    // 61 is type 3, an exception. Field 1 is the text and field 2 the code, where 02 is zigzag for
    // 1, Thrift's unknown-method code. The text must stay under 128 bytes for str().
    return hex("82 61") + hex(seqid) + str(name) + hex("18")
        + str("Invalid method name: '" + name + "'") + hex("15 02  00");
}

} // namespace

// Rows supply complete wire messages; serve() passes one to the processor, RecordingService holds
// the resulting call, and the test invokes its reply and compares the output bytes. The outcomes
// told apart are an open call, completion with true after an answer, completion with false without
// one, and an exception leaving process().
class tst_KPeloraServicesAsyncProcessor : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void callDispatchedAndAnswered_data();
    void callDispatchedAndAnswered();
    void refusedMessageType_data();
    void refusedMessageType();
    void unknownMethod_data();
    void unknownMethod();
    void unreadableCall_data();
    void unreadableCall();
    void headerErrorLeavesProcess_data();
    void headerErrorLeavesProcess();
    void openCallsAnsweredOutOfOrder();

private:
    // Hands message to the processor as a connection does; what the completion reports is
    // recorded, and the output buffer's bytes are appended to m_sent then (the connection
    // sends a reply when the completion is called).
    Exchange& serve(const QByteArray& message);
    // Shows that the processor still works after an earlier message went wrong. A failed check
    // returns from this helper alone, so tests call it last.
    void verifyNextCallServed();

    std::shared_ptr<RecordingService> m_service;
    std::shared_ptr<TAsyncProtocolProcessor> m_processor;
    // A deque because serve() hands out references and its completions capture them; push_back on
    // a deque leaves references to earlier elements valid, where a vector could move them.
    std::deque<Exchange> m_exchanges;
    // Bytes of all exchanges in order of completion, which is what shows the order of replies
    // across messages.
    QByteArray m_sent;
};

// Runs before every data row, so each row starts with a fresh service and processor and no
// recorded calls.
void tst_KPeloraServicesAsyncProcessor::init()
{
    m_service = std::make_shared<RecordingService>();
    m_processor = std::make_shared<TAsyncProtocolProcessor>(
        std::make_shared<KPeloraServicesAsyncProcessor>(m_service), compactFactory());
    m_exchanges.clear();
    m_sent.clear();
    diagnostics.clear();
    // This hook is global to the process, so cleanup() has to put Thrift's default back.
    GlobalOutput.setOutputFunction(&recordDiagnostic);
}

void tst_KPeloraServicesAsyncProcessor::cleanup()
{
    GlobalOutput.setOutputFunction(&TOutput::errorTimeWrapper);
    m_processor.reset();
    m_service.reset();
    m_exchanges.clear();
}

Exchange& tst_KPeloraServicesAsyncProcessor::serve(const QByteArray& message)
{
    // Stored before process() runs, so that the exchange can still be inspected through
    // m_exchanges.back() when process() throws and serve() returns nothing.
    m_exchanges.push_back({bufferHolding(message), std::make_shared<TMemoryBuffer>(), {}});
    Exchange& exchange = m_exchanges.back();
    // The completion may run inside this call, as for a refused message, or much later from a
    // recorded reply; it therefore captures the stored exchange and no local copy.
    m_processor->process(
        [this, &exchange](bool healthy) {
            exchange.completions.push_back(healthy);
            // Reading the contents does not consume them, so tests can compare the same buffer
            // again.
            m_sent += contentOf(*exchange.out);
        },
        exchange.in, exchange.out);
    return exchange;
}

void tst_KPeloraServicesAsyncProcessor::verifyNextCallServed()
{
    // Counted relative to the present, so the helper does not depend on how many calls came
    // before.
    const std::size_t before = m_service->calls.size();
    Exchange& next = serve(callMessage("21 08", "peloraIpcCall", "next"));
    QCOMPARE(m_service->calls.size(), before + 1);
    QCOMPARE(bytesOf(m_service->calls.back().arg.action), QByteArray("next"));
    m_service->calls.back().reply(makeResult(7, {{"k", "v"}}));
    QCOMPARE(next.completions, std::vector<bool>{true});
    QCOMPARE(contentOf(*next.out).toHex(' '), replyMessage("08", "peloraIpcCall").toHex(' '));
}

void tst_KPeloraServicesAsyncProcessor::callDispatchedAndAnswered_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("reply");

    // The type byte changes from 21 in the call to 41 in the reply, while the sequence id 05 comes
    // back unchanged.
    QTest::newRow("call answered with its sequence id")
        << callMessage("21 05", "peloraIpcCall", "chat") << QByteArray("peloraIpcCall")
        << replyMessage("05", "peloraIpcCall");
    // Type 4 (81) still gets an ordinary reply of type 2, although one-way calls normally expect
    // none.
    QTest::newRow("one-way call served like a call")
        << callMessage("81 09", "peloraIpcCall", "chat") << QByteArray("peloraIpcCall")
        << replyMessage("09", "peloraIpcCall");
    // Sequence ids are varints with seven bits per byte, low bits first: ac 02 is 44 + 2 * 128 =
    // 300.
    QTest::newRow("two-byte sequence id")
        << callMessage("21 ac 02", "peloraIpcCall", "chat") << QByteArray("peloraIpcCall")
        << replyMessage("ac 02", "peloraIpcCall");
    // The id is not zigzag coded, so -1 takes all 32 bits and fills five bytes.
    QTest::newRow("negative sequence id")
        << callMessage("21 ff ff ff ff 0f", "peloraIpcCall", "chat") << QByteArray("peloraIpcCall")
        << replyMessage("ff ff ff ff 0f", "peloraIpcCall");
    QTest::newRow("newChatMsg call goes to newChatMsg")
        << callMessage("21 03", "newChatMsg", "chat") << QByteArray("newChatMsg")
        << replyMessage("03", "newChatMsg");
}

void tst_KPeloraServicesAsyncProcessor::callDispatchedAndAnswered()
{
    QFETCH(QByteArray, message);
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, reply);

    Exchange& exchange = serve(message);
    QCOMPARE(m_service->calls.size(), std::size_t(1));
    QCOMPARE(m_service->calls[0].method, method);
    QCOMPARE(bytesOf(m_service->calls[0].arg.action), QByteArray("chat"));
    QCOMPARE(describe(m_service->calls[0].arg.argMap), QByteArray("a=b\n"));
    QVERIFY2(exchange.completions.empty(), "the call stays open until the service answers");
    // Nothing may be written early either, since a connection could send a partial reply.
    QCOMPARE(exchange.out->available_read(), 0u);

    m_service->calls[0].reply(makeResult(7, {{"k", "v"}}));
    QCOMPARE(exchange.completions, std::vector<bool>{true});
    // Hex with blanks makes a mismatch readable in the test output.
    QCOMPARE(contentOf(*exchange.out).toHex(' '), reply.toHex(' '));
    QVERIFY(diagnostics.empty());
}

void tst_KPeloraServicesAsyncProcessor::refusedMessageType_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QByteArray>("diagnostic");

    // A well-formed reply with state 0 and an empty map, whose size 00 has no type byte after it;
    // the message type is thus the sole reason for refusal.
    QTest::newRow("reply") << hex("82 41 05") + str("peloraIpcCall")
            + hex("0c 00 15 00 1b 00 00 00")
                           << QByteArray("received invalid message type 2 from client");
    QTest::newRow("exception") << hex("82 61 05") + str("peloraIpcCall") + hex("00")
                               << QByteArray("received invalid message type 3 from client");
    QTest::newRow("answer to a push")
        << hex("82 41 00") + str("newChatMsg") + hex("0c 00 15 00 1b 00 00 00")
        << QByteArray("received invalid message type 2 from client");
    // The body is that of a valid call, so only the type in a1 (5 in the top three bits) can cause
    // the refusal.
    QTest::newRow("type 5") << callMessage("a1 05", "peloraIpcCall", "chat")
                            << QByteArray("received invalid message type 5 from client");
}

void tst_KPeloraServicesAsyncProcessor::refusedMessageType()
{
    QFETCH(QByteArray, message);
    QFETCH(QByteArray, diagnostic);

    Exchange& exchange = serve(message);
    // The refusal is reported through the completion, with false, and not by an exception; the
    // client gets no bytes.
    QCOMPARE(exchange.completions, std::vector<bool>{false});
    QCOMPARE(exchange.out->available_read(), 0u);
    QVERIFY(m_service->calls.empty());
    QCOMPARE(diagnostics.size(), std::size_t(1));
    QCOMPARE(QByteArray(diagnostics[0].c_str()), diagnostic);
}

void tst_KPeloraServicesAsyncProcessor::unknownMethod_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QByteArray>("reply");

    QTest::newRow("unknown name with empty argument record")
        << hex("82 21 07") + str("chat") + hex("00") << unknownMethodReply("07", "chat");
    // Method names are matched exactly, and the reply repeats the name as it was received.
    QTest::newRow("name differs only in letter case")
        << callMessage("21 07", "peloraipccall", "chat")
        << unknownMethodReply("07", "peloraipccall");
    QTest::newRow("one-way call of an unknown name")
        << callMessage("81 0b", "PeloraIpcCall", "chat")
        << unknownMethodReply("0b", "PeloraIpcCall");
    QTest::newRow("qualified name") << callMessage("21 07", "KPeloraServices.peloraIpcCall", "chat")
                                    << unknownMethodReply("07", "KPeloraServices.peloraIpcCall");
    // A name of length 00 followed by an empty parameter list; it is looked up and answered like
    // any other unknown name.
    QTest::newRow("empty name") << hex("82 21 07 00 00") << unknownMethodReply("07", "");
}

void tst_KPeloraServicesAsyncProcessor::unknownMethod()
{
    QFETCH(QByteArray, message);
    QFETCH(QByteArray, reply);

    Exchange& exchange = serve(message);
    // An unknown method counts as answered, so the completion reports true and the connection can
    // go on.
    QCOMPARE(exchange.completions, std::vector<bool>{true});
    QCOMPARE(contentOf(*exchange.out).toHex(' '), reply.toHex(' '));
    QVERIFY(m_service->calls.empty());
    // The parameters must be read past even though no method takes them, or their bytes would
    // remain in the input.
    QCOMPARE(exchange.in->available_read(), 0u);

    verifyNextCallServed();
}

void tst_KPeloraServicesAsyncProcessor::unreadableCall_data()
{
    QTest::addColumn<QByteArray>("message");

    // The record ends after its string field 1 ("x"), so the map in field 2 never arrives.
    QTest::newRow("argument lacks argMap")
        << hex("82 21 05") + str("peloraIpcCall") + hex("1c 18 01 78 00 00");
    // 2b skips ahead by two to field 2, an empty map, which leaves field 1 unset.
    QTest::newRow("argument lacks action")
        << hex("82 21 05") + str("peloraIpcCall") + hex("1c 2b 00 00 00");
    QTest::newRow("newChatMsg argument lacks argMap")
        << hex("82 21 05") + str("newChatMsg") + hex("1c 18 01 78 00 00");
    // The string announces 5 bytes and one follows.
    QTest::newRow("argument record cut short")
        << hex("82 21 05") + str("peloraIpcCall") + hex("1c 18 05 78");
    // 65 records inside one another, one more than Thrift's default depth of 64: the parameter
    // list, the one opened by 3c and the 63 opened by 1c. The 65 zeros close them all, so the
    // depth and not missing data is at fault.
    QTest::newRow("argument record nested past the limit") << hex("82 21 05") + str("peloraIpcCall")
            + hex("3c") + QByteArray(63, '\x1c') + QByteArray(65, '\0');
}

void tst_KPeloraServicesAsyncProcessor::unreadableCall()
{
    QFETCH(QByteArray, message);

    Exchange& exchange = serve(message);
    // Here the header was readable, so the failure is reported as false through the completion;
    // compare headerErrorLeavesProcess().
    QCOMPARE(exchange.completions, std::vector<bool>{false});
    QCOMPARE(exchange.out->available_read(), 0u);
    QVERIFY(m_service->calls.empty());
}

void tst_KPeloraServicesAsyncProcessor::headerErrorLeavesProcess_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QString>("error");

    QTest::newRow("bad protocol id") << hex("80 21 05") + str("peloraIpcCall") + hex("00")
                                     << QStringLiteral("Bad protocol identifier");
    // The low five bits of 22 give version 2, while the type bits still say call.
    QTest::newRow("bad version") << hex("82 22 05") + str("peloraIpcCall") + hex("00")
                                 << QStringLiteral("Bad protocol version");
    QTest::newRow("empty message") << QByteArray() << QStringLiteral("No more data to read.");
    // The name's length is 0d (13) but only two bytes follow.
    QTest::newRow("name cut short")
        << hex("82 21 05 0d 70 65") << QStringLiteral("No more data to read.");
}

void tst_KPeloraServicesAsyncProcessor::headerErrorLeavesProcess()
{
    QFETCH(QByteArray, message);
    QFETCH(QString, error);

    // The connection catches these around process(); the processor neither answers nor
    // completes.
    QString thrown;
    try {
        serve(message);
    } catch (const TException& e) {
        thrown = QString::fromUtf8(e.what());
    }
    // When nothing is thrown the string stays empty and this comparison fails, so no separate
    // check is needed.
    QCOMPARE(thrown, error);
    QVERIFY(m_exchanges.back().completions.empty());
    QCOMPARE(m_exchanges.back().out->available_read(), 0u);
    QVERIFY(m_service->calls.empty());

    verifyNextCallServed();
}

void tst_KPeloraServicesAsyncProcessor::openCallsAnsweredOutOfOrder()
{
    // Both calls are open at once, told apart by sequence ids 5 and 6.
    Exchange& first = serve(callMessage("21 05", "peloraIpcCall", "five"));
    Exchange& second = serve(callMessage("21 06", "peloraIpcCall", "six"));
    QCOMPARE(m_service->calls.size(), std::size_t(2));
    QCOMPARE(bytesOf(m_service->calls[0].arg.action), QByteArray("five"));
    QCOMPARE(bytesOf(m_service->calls[1].arg.action), QByteArray("six"));

    // The later call is answered first; each reply must use the id and output buffer of its own
    // call, whichever was served last.
    m_service->calls[1].reply(makeResult(6, {}));
    QVERIFY2(first.completions.empty(), "answering 6 must not complete 5");
    m_service->calls[0].reply(makeResult(5, {}));

    QCOMPARE(first.completions, std::vector<bool>{true});
    QCOMPARE(second.completions, std::vector<bool>{true});
    // States 6 and 5 appear zigzag coded as 0c (12) and 0a (10), which ties each result to its
    // sequence id.
    const QByteArray reply6 =
        hex("82 41 06") + str("peloraIpcCall") + hex("0c 00 15 0c 1b 00 00 00");
    const QByteArray reply5 =
        hex("82 41 05") + str("peloraIpcCall") + hex("0c 00 15 0a 1b 00 00 00");
    // Reply 6 comes before reply 5: bytes leave in the order of the answers, not of the calls.
    QCOMPARE(m_sent.toHex(' '), (reply6 + reply5).toHex(' '));
}

QTEST_APPLESS_MAIN(tst_KPeloraServicesAsyncProcessor)
#include "tst_kpeloraservicesasyncprocessor.moc"
