// The wire schema's records in the compact protocol: the bytes that PeloraIpcArg,
// PeloraIpcResult and the call and reply records write, and how hand-made byte strings read.

#include "ipctestwire.h"

#include "KPeloraServices.h"

#include <QtTest>

#include <climits>

using namespace ipctest;
using namespace kpeloraipc;
using apache::thrift::TException;
using StringMap = std::map<std::string, std::string>;

namespace {

PeloraIpcArg makeArg(const std::string& action, const StringMap& map)
{
    PeloraIpcArg arg;
    arg.action = action;
    arg.argMap = map;
    return arg;
}

PeloraIpcResult makeResult(std::int32_t state, const StringMap& map)
{
    PeloraIpcResult result;
    result.state = state;
    result.resultMap = map;
    return result;
}

// A PeloraIpcArg holding action "x" and an empty map, followed by field 3 nesting depth
// structures inside each other.
QByteArray argWithNestedField(int depth)
{
    // For depth 2 the tail is 3c 1c 00 00 00: the unknown field opens the outer structure, 1c
    // opens the inner one as its field 1, two zeros close them and the last zero closes the
    // argument itself.
    QByteArray bytes = hex("18 01 78 1b 00 3c");
    bytes += QByteArray(depth - 1, '\x1c');
    bytes += QByteArray(depth, '\0');
    bytes += '\0';
    return bytes;
}

// Reads record from bytes; returns the exception's text, or an empty text when none was thrown.
template <class Record>
QString readError(const QByteArray& bytes, Record& record)
{
    // Only Thrift's exceptions are turned into text; others escape to the test. The record keeps
    // whatever was read before the throw, and the callers check that as well.
    try {
        decode(bytes, record);
    } catch (const TException& e) {
        return QString::fromUtf8(e.what());
    }
    return QString();
}

// Thrift's own wording, compared as a whole, so a Thrift release that words these messages
// differently fails the rows that use them.
const QString invalidData = QStringLiteral("TProtocolException: Invalid data");
const QString depthLimit = QStringLiteral("TProtocolException: Exceeded depth limit");

} // namespace

class tst_PeloraIpcRecords : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void write_data();
    void write();
    void readArg_data();
    void readArg();
    void readResult_data();
    void readResult();
    void readArgsRecord_data();
    void readArgsRecord();
};

void tst_PeloraIpcRecords::write_data()
{
    QTest::addColumn<QByteArray>("written");
    QTest::addColumn<uint>("writtenCount");
    QTest::addColumn<QByteArray>("expected");

    // Both variables are used again for every record. Each row copies them right after its encode
    // call, so a row has to be added before the next call.
    std::uint32_t count = 0;
    QByteArray bytes;

    bytes = encode(PeloraIpcArg(), &count);
    // An empty map is the single size byte 00; the byte with the key and value types appears only
    // when there are entries.
    QTest::newRow("arg: empty action and map still write both fields")
        << bytes << uint(count) << hex("18 00  1b 00  00");

    bytes = encode(makeArg("chat", {{"b", "2"}, {"a", "1"}, {"ab", "3"}}), &count);
    QTest::newRow("arg: keys b, a, ab written as a, ab, b")
        << bytes << uint(count)
        << hex("18") + str("chat") + hex("1b 03 88") + str("a") + str("1") + str("ab") + str("3")
            + str("b") + str("2") + hex("00");

    bytes = encode(makeArg("", {{"\xC3\xA9", "1"}, {"z", "2"}}), &count);
    // The std::map orders its keys by unsigned bytes: z is 0x7A and comes before 0xC3. Compared as
    // signed, 0xC3 would be -61 and come first.
    QTest::newRow("arg: key bytes ordered as unsigned, z before 0xC3")
        << bytes << uint(count)
        << hex("18 00 1b 02 88") + str("z") + str("2") + str("\xC3\xA9") + str("1") + hex("00");

    bytes = encode(makeResult(-3, {}), &count);
    // Integers are written in zigzag form, where a negative n becomes 2 * |n| - 1, so -3 is
    // written as 05.
    QTest::newRow("result: negative state") << bytes << uint(count) << hex("15 05  1b 00  00");

    bytes = encode(makeResult(INT32_MIN, {{"k", "v"}}), &count);
    // In zigzag form the lowest value becomes 4294967295, the largest 32-bit number. At seven bits
    // a byte that takes five bytes, the last holding the remaining four bits as 0f.
    QTest::newRow("result: lowest state and one entry")
        << bytes << uint(count)
        << hex("15 ff ff ff ff 0f  1b 01 88") + str("k") + str("v") + hex("00");

    const PeloraIpcArg arg = makeArg("x", {});
    KPeloraServices_peloraIpcCall_pargs callArgs;
    // The pargs records hold a pointer and no copy, so arg has to stay alive until they are
    // encoded.
    callArgs.arg = &arg;
    bytes = encode(callArgs, &count);
    QTest::newRow("peloraIpcCall pargs: field 1 holds the argument")
        << bytes << uint(count) << hex("1c  18 01 78 1b 00 00  00");

    KPeloraServices_newChatMsg_pargs pushArgs;
    pushArgs.arg = &arg;
    bytes = encode(pushArgs, &count);
    QTest::newRow("newChatMsg pargs: field 1 holds the argument")
        << bytes << uint(count) << hex("1c  18 01 78 1b 00 00  00");

    PeloraIpcResult result = makeResult(7, {{"k", "v"}});
    KPeloraServices_peloraIpcCall_presult callResult;
    callResult.success = &result;
    // The flag is separate from the pointer, and assigning success does not raise it.
    callResult.__isset.success = true;
    bytes = encode(callResult, &count);
    // The short header stores the distance from the previous field id as 1 to 15. Field 0 is at
    // distance 0, so its header is 0c followed by the id as a number of its own. State 7 appears
    // as 0e, which is 14.
    QTest::newRow("peloraIpcCall presult: field 0 in long form")
        << bytes << uint(count)
        << hex("0c 00  15 0e 1b 01 88") + str("k") + str("v") + hex("00  00");

    KPeloraServices_newChatMsg_presult pushResult;
    pushResult.success = &result;
    pushResult.__isset.success = true;
    bytes = encode(pushResult, &count);
    QTest::newRow("newChatMsg presult: field 0 in long form")
        << bytes << uint(count)
        << hex("0c 00  15 0e 1b 01 88") + str("k") + str("v") + hex("00  00");
}

void tst_PeloraIpcRecords::write()
{
    QFETCH(QByteArray, written);
    QFETCH(uint, writtenCount);
    QFETCH(QByteArray, expected);

    // Compared as spaced hex so that a failure prints readable bytes.
    QCOMPARE(written.toHex(' '), expected.toHex(' '));
    // The count reported by the writer has to match the bytes that really reached the buffer.
    QCOMPARE(writtenCount, uint(written.size()));
}

void tst_PeloraIpcRecords::readArg_data()
{
    QTest::addColumn<QByteArray>("bytes");
    // An empty error means that the read succeeds. The other columns are checked either way and
    // show what a failed read leaves in the record.
    QTest::addColumn<QString>("error");
    QTest::addColumn<QByteArray>("action");
    QTest::addColumn<QByteArray>("argMap");

    QTest::newRow("both fields") << hex("18") + str("chat") + hex("1b 01 88") + str("k") + str("v")
            + hex("00") << QString()
                                 << QByteArray("chat") << QByteArray("k=v\n");
    // Missing fields are noticed only after the closing zero has been read, so the action that was
    // present is already stored.
    QTest::newRow("only action throws invalid data, action kept")
        << hex("18 01 78  00") << invalidData << QByteArray("x") << QByteArray();
    // The header 2b steps two ids at once, from 0 to field 2, leaving out field 1.
    QTest::newRow("only argMap throws invalid data, argMap kept") << hex("2b 01 88") + str("k")
            + str("v") + hex("00") << invalidData << QByteArray() << QByteArray("k=v\n");
    QTest::newRow("empty structure throws invalid data")
        << hex("00") << invalidData << QByteArray() << QByteArray();
    // Two entries are announced and read, but the second assignment to k replaces the first, so
    // the map ends with one.
    QTest::newRow("duplicate key keeps its last value")
        << hex("18 00 1b 02 88") + str("k") + str("1") + str("k") + str("2") + hex("00")
        << QString() << QByteArray() << QByteArray("k=2\n");
    // The type byte 55 announces integers for keys and values, yet both are read as strings.
    QTest::newRow("map header types are not checked") << hex("18 00 1b 01 55") + str("a") + str("b")
            + hex("00") << QString() << QByteArray() << QByteArray("a=b\n");
    // A known id with an unexpected type is passed over like an unknown field; the action then
    // counts as missing.
    QTest::newRow("field 1 as i32 skipped, then missing")
        << hex("15 0a  1b 00  00") << invalidData << QByteArray() << QByteArray();
    QTest::newRow("field 2 as list skipped, then missing") << hex("18 01 78  29 18") + str("a")
            + hex("00") << invalidData << QByteArray("x") << QByteArray();
    // Ids may go backwards: after the unknown field, 08 02 is the long header for field 1, with
    // the id 1 in zigzag form as 02. The map's header 1b then counts on from there.
    QTest::newRow("unknown field before the known ones skipped")
        << hex("35 02  08 02 01 78  1b 00  00") << QString() << QByteArray("x") << QByteArray();

    // Field 3 of every compact type after both known fields.
    const struct
    {
        const char* name;
        // Header byte and value, without the closing zero of the record. The booleans are a header
        // only, since their type digit already carries the value: 1 for true, 2 for false.
        const char* field;
    } unknownFields[] = {
        {"bool true", "31"},
        {"bool false", "32"},
        {"byte", "33 7f"},
        {"i16", "34 02"},
        {"i32", "35 02"},
        {"i64", "36 02"},
        {"double", "37 00 00 00 00 00 00 f0 3f"},
        {"binary", "38 02 68 69"},
        {"list", "39 25 02 04"},
        {"set", "3a 25 02 04"},
        {"map", "3b 01 55 02 04"},
        {"struct", "3c 15 02 00"},
    };
    // Skipping has to consume exactly the bytes of the value. One too few or too many and the
    // closing zero would be misread, so a clean read with x kept shows that the length was right.
    for (const auto& unknown : unknownFields) {
        QTest::addRow("unknown field 3 of type %s skipped", unknown.name)
            << hex("18 01 78  1b 00") + hex(unknown.field) + hex("00") << QString()
            << QByteArray("x") << QByteArray();
    }

    // The structure itself is level 1, so 63 nested structures reach the limit of 64.
    QTest::newRow("nesting at the limit reads")
        << argWithNestedField(63) << QString() << QByteArray("x") << QByteArray();
    // Both known fields come before the nesting, so they survive the exception.
    QTest::newRow("nesting past the limit throws depth limit")
        << argWithNestedField(64) << depthLimit << QByteArray("x") << QByteArray();
    // Five bytes are announced and one follows. The text lacks the protocol exception's prefix,
    // and the action stays empty.
    QTest::newRow("truncated string throws end of data")
        << hex("18 05 78") << QStringLiteral("No more data to read.") << QByteArray()
        << QByteArray();
    // Sizes are not in zigzag form: these bytes are 4294967295, which as a signed 32-bit number is
    // -1. The same bytes in a state field mean the lowest integer.
    QTest::newRow("negative string size throws")
        << hex("18 ff ff ff ff 0f") << QStringLiteral("TProtocolException: Negative size")
        << QByteArray() << QByteArray();
}

void tst_PeloraIpcRecords::readArg()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, error);
    QFETCH(QByteArray, action);
    QFETCH(QByteArray, argMap);

    // A new record for each row, so content found after an exception comes from this row's bytes.
    PeloraIpcArg arg;
    QCOMPARE(readError(bytes, arg), error);
    QCOMPARE(bytesOf(arg.action), action);
    QCOMPARE(describe(arg.argMap), argMap);
}

void tst_PeloraIpcRecords::readResult_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("state");
    QTest::addColumn<QByteArray>("resultMap");

    QTest::newRow("negative state") << hex("15 05  1b 00  00") << QString() << -3 << QByteArray();
    QTest::newRow("lowest state and one entry")
        << hex("15 ff ff ff ff 0f  1b 01 88") + str("k") + str("v") + hex("00") << QString()
        << INT_MIN << QByteArray("k=v\n");
    QTest::newRow("only state throws invalid data, state kept")
        << hex("15 05  00") << invalidData << -3 << QByteArray();
    // The expected 0 is the state of a newly built record, as nothing was read into it.
    QTest::newRow("only resultMap throws invalid data")
        << hex("2b 00  00") << invalidData << 0 << QByteArray();
    // The value is the text 5, and it is not converted to a number.
    QTest::newRow("state as string skipped, then missing")
        << hex("18 01 35  1b 00  00") << invalidData << 0 << QByteArray();
}

void tst_PeloraIpcRecords::readResult()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, error);
    QFETCH(int, state);
    QFETCH(QByteArray, resultMap);

    PeloraIpcResult result;
    QCOMPARE(readError(bytes, result), error);
    QCOMPARE(result.state, state);
    QCOMPARE(describe(result.resultMap), resultMap);
}

void tst_PeloraIpcRecords::readArgsRecord_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("error");
    QTest::addColumn<bool>("argSeen");
    QTest::addColumn<QByteArray>("action");

    // The outer record does not insist on its field, unlike the argument inside it, which needs
    // both of its own.
    QTest::newRow("without field 1 reads as empty argument")
        << hex("00") << QString() << false << QByteArray();
    QTest::newRow("field 1 holds the argument")
        << hex("1c  18 01 78 1b 00 00  00") << QString() << true << QByteArray("x");
    QTest::newRow("field 1 of another type skipped")
        << hex("18 01 78  00") << QString() << false << QByteArray();
    QTest::newRow("unknown field 2 skipped")
        << hex("2c 00  00") << QString() << false << QByteArray();
    // The exception leaves the nested read before the outer record marks arg as seen, so the flag
    // stays false although the action x has already been stored.
    QTest::newRow("argument without argMap throws invalid data")
        << hex("1c  18 01 78 00  00") << invalidData << false << QByteArray("x");
}

void tst_PeloraIpcRecords::readArgsRecord()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, error);
    QFETCH(bool, argSeen);
    QFETCH(QByteArray, action);

    KPeloraServices_peloraIpcCall_args callArgs;
    QCOMPARE(readError(bytes, callArgs), error);
    QCOMPARE(bool(callArgs.__isset.arg), argSeen);
    QCOMPARE(bytesOf(callArgs.arg.action), action);
    QVERIFY(callArgs.arg.argMap.empty());

    // The same bytes go through the second method's record, because both calls carry their
    // argument in the same layout.
    KPeloraServices_newChatMsg_args pushArgs;
    QCOMPARE(readError(bytes, pushArgs), error);
    QCOMPARE(bool(pushArgs.__isset.arg), argSeen);
    QCOMPARE(bytesOf(pushArgs.arg.action), action);
}

QTEST_APPLESS_MAIN(tst_PeloraIpcRecords)
#include "tst_peloraipcrecords.moc"
