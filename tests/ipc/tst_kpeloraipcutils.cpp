// The conversions between wire string maps and Qt variant maps, and the IPC log function.

#include "ipctestwire.h"

#include "kpeloraipcutils.h"
#include "jsonhelper.h"
#include "kxloggerlite.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QtTest>

#include <mutex>
#include <utility>
#include <vector>

using namespace ipctest;
using kpeloraipc::WireMap;

// QTest keeps data columns as meta types, so WireMap has to be declared as one before addColumn
// and QFETCH can carry it.
Q_DECLARE_METATYPE(kpeloraipc::WireMap)

namespace {

// Bit flags, so that one row can serve both conversions: BothWays is 1 | 2 = 3 and passes either
// test in convertMaps(). Rows cast to int because the column is declared as int.
enum Direction { FromWire = 1, ToWire = 2, BothWays = FromWire | ToWire };

// Serves both as a row's input and as the source of its expected text, so the two cannot drift
// apart.
QJsonObject sampleObject()
{
    return QJsonObject{{QStringLiteral("a"), 1}, {QStringLiteral("b"), QStringLiteral("x")}};
}

} // namespace

// Each test function is run once for every row of its _data() partner. Map rows list a Qt map and
// a wire map and say in which direction one must turn into the other; string and log rows pair an
// input with its exact expected text.
class tst_KPeloraIpcUtils : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void convertMaps_data();
    void convertMaps();
    void convertString_data();
    void convertString();
    void writeIpcLog_data();
    void writeIpcLog();
};

void tst_KPeloraIpcUtils::convertMaps_data()
{
    QTest::addColumn<int>("direction");
    QTest::addColumn<QVariantMap>("variants");
    QTest::addColumn<WireMap>("wire");

    // The expected text comes from the JSON helper itself, so the rows below require agreement
    // with the helper and do not fix a layout of their own.
    const QByteArray objectText = JsonHelper::convertQJsonToString(sampleObject()).toUtf8();

    QTest::newRow("empty maps") << int(BothWays) << QVariantMap() << WireMap();
    QTest::newRow("wire 5 stays text")
        << int(BothWays) << QVariantMap{{"count", QStringLiteral("5")}} << WireMap{{"count", "5"}};
    QTest::newRow("wire JSON text stays text")
        << int(BothWays) << QVariantMap{{"data", QStringLiteral("{\"a\":1}")}}
        << WireMap{{"data", "{\"a\":1}"}};
    QTest::newRow("wire true stays text")
        << int(FromWire) << QVariantMap{{"msg_finished", QStringLiteral("true")}}
        << WireMap{{"msg_finished", "true"}};
    // The wire carries only strings, so the number's type is lost on the way: 42 goes out as "42"
    // and would come back as text.
    QTest::newRow("integer 42 becomes 42")
        << int(ToWire) << QVariantMap{{"n", 42}} << WireMap{{"n", "42"}};
    QTest::newRow("boolean true becomes true")
        << int(ToWire) << QVariantMap{{"msg_finished", true}} << WireMap{{"msg_finished", "true"}};
    QTest::newRow("JSON object becomes the helper's JSON text")
        << int(ToWire) << QVariantMap{{"data", sampleObject()}}
        << WireMap{{"data", stdOf(objectText)}};
    // A QJsonValue is a different variant type from the QJsonObject in the row above, yet both
    // must give the same text.
    QTest::newRow("JSON value holding an object becomes its JSON text")
        << int(ToWire) << QVariantMap{{"data", QJsonValue(sampleObject())}}
        << WireMap{{"data", stdOf(objectText)}};
    // A value with no text form keeps its key and gets an empty string; the entry is not dropped.
    QTest::newRow("nested map becomes empty")
        << int(ToWire) << QVariantMap{{"m", QVariantMap{{"x", 1}}}} << WireMap{{"m", ""}};
    QTest::newRow("JSON array becomes empty")
        << int(ToWire) << QVariantMap{{"a", QJsonArray{1, 2}}} << WireMap{{"a", ""}};
    QTest::newRow("key U+00E9 travels as C3 A9")
        << int(BothWays) << QVariantMap{{QString(QChar(0x00E9)), QStringLiteral("v")}}
        << WireMap{{"\xC3\xA9", "v"}};
    // The length 3 is given on both sides because a plain C string would end at the NUL and reduce
    // the value to "a".
    QTest::newRow("value with a NUL keeps its full length")
        << int(BothWays) << QVariantMap{{"k", QString::fromUtf8("a\0b", 3)}}
        << WireMap{{"k", std::string("a\0b", 3)}};
    // One direction only, since the replacement cannot be undone: U+FFFD would go back as EF BF
    // BD, not as FF.
    QTest::newRow("byte FF becomes U+FFFD")
        << int(FromWire) << QVariantMap{{"k", QString(QChar(0xFFFD))}} << WireMap{{"k", "\xFF"}};
    // Both keys decode to U+FFFD; "\xFF" comes later in the wire map's byte order and wins.
    QTest::newRow("keys decoding alike: later entry wins")
        << int(FromWire) << QVariantMap{{QString(QChar(0xFFFD)), QStringLiteral("later")}}
        << WireMap{{"\xFE", "earlier"}, {"\xFF", "later"}};
}

void tst_KPeloraIpcUtils::convertMaps()
{
    QFETCH(int, direction);
    QFETCH(QVariantMap, variants);
    QFETCH(WireMap, wire);

    if (direction & FromWire) {
        const QVariantMap converted = kpeloraipc::convertStdMapToVariantMap(wire);
        // Keys are compared first because variants.value() below yields an empty variant for a
        // missing key, which could pass for an empty value.
        QCOMPARE(converted.keys(), variants.keys());
        for (auto it = converted.cbegin(); it != converted.cend(); ++it) {
            // The type needs its own check: an integer variant 5 also gives "5" from toString(),
            // so the text comparison alone would not notice a converted number.
            QVERIFY2(it.value().userType() == QMetaType::QString,
                     qPrintable("value of " + it.key() + " is not a string variant"));
            QCOMPARE(it.value().toString(), variants.value(it.key()).toString());
        }
    }
    if (direction & ToWire) {
        QCOMPARE(describe(kpeloraipc::convertVariantMapToStdMap(variants)), describe(wire));
        // Into a map already holding other values: under the same keys (reused in place), and
        // under other keys (rebuilt); neither may leave anything of the earlier values.
        WireMap sameKeys = wire;
        // 300 characters is longer than any value in the rows, so an assignment that overwrote
        // just the start of a string would leave a visible tail of x.
        for (auto& entry : sameKeys)
            entry.second = std::string(300, 'x');
        kpeloraipc::assignVariantMapToStdMap(variants, sameKeys);
        QCOMPARE(describe(sameKeys), describe(wire));
        // No row uses these keys, so both entries must be gone afterwards; for the empty row the
        // map must end up empty.
        WireMap otherKeys{{"other", "value"}, {"zz", "y"}};
        kpeloraipc::assignVariantMapToStdMap(variants, otherKeys);
        QCOMPARE(describe(otherKeys), describe(wire));
    }
}

void tst_KPeloraIpcUtils::convertString_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");

    // QString comparison treats null and empty alike, so this row accepts either.
    QTest::newRow("empty") << QByteArray() << QString();
    QTest::newRow("ASCII") << QByteArray("chat") << QStringLiteral("chat");
    QTest::newRow("C3 A9 becomes U+00E9") << QByteArray("\xC3\xA9") << QString(QChar(0x00E9));
    // The literals are split because a hex escape takes in every hex digit that follows, and "b"
    // is one.
    QTest::newRow("byte FF becomes U+FFFD") << QByteArray("a\xFF"
                                                          "b")
                                            << QString::fromUtf8("a\xEF\xBF\xBD"
                                                                 "b");
    // C3 opens a two-byte sequence whose second byte is absent; the lone lead byte gives one
    // U+FFFD, here spelled EF BF BD.
    QTest::newRow("cut-off sequence becomes U+FFFD")
        << QByteArray("a\xC3") << QString::fromUtf8("a\xEF\xBF\xBD");
    QTest::newRow("NUL kept") << QByteArray("a\0b", 3) << QString::fromUtf8("a\0b", 3);
}

void tst_KPeloraIpcUtils::convertString()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);

    QCOMPARE(kpeloraipc::convertStdStringToQString(stdOf(bytes)), text);
}

void tst_KPeloraIpcUtils::writeIpcLog_data()
{
    QTest::addColumn<QString>("functionText");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("line");

    QTest::newRow("empty message ends with the blank")
        << QStringLiteral("KPeloraServicesHandler::peloraIpcCall") << QString()
        << QStringLiteral("KPeloraServicesHandler::peloraIpcCall ");
    QTest::newRow("socket descriptor message")
        << QStringLiteral("KPeloraServicesHandler::peloraIpcCall")
        << QStringLiteral("m_socketDescriptor: 12")
        << QStringLiteral("KPeloraServicesHandler::peloraIpcCall m_socketDescriptor: 12");
    // The message has to be inserted as plain text: a later substitution pass over the joined line
    // would replace its %1.
    QTest::newRow("place marker in the message kept")
        << QStringLiteral("KPeloraIpcServerPrivate::incomingConnection")
        << QStringLiteral("50%1 done")
        << QStringLiteral("KPeloraIpcServerPrivate::incomingConnection 50%1 done");
    // The last four bytes are a single character beyond U+FFFF, a surrogate pair in QString, which
    // has to survive the trip through std::wstring.
    QTest::newRow("non-ASCII message")
        << QStringLiteral("KPeloraIpcServer::responseChatMsg")
        << QString::fromUtf8("caf\xC3\xA9 \xF0\x9F\x98\x80")
        << QString::fromUtf8("KPeloraIpcServer::responseChatMsg caf\xC3\xA9 \xF0\x9F\x98\x80");
}

void tst_KPeloraIpcUtils::writeIpcLog()
{
    QFETCH(QString, functionText);
    QFETCH(QString, message);
    QFETCH(QString, line);

    std::mutex mutex;
    std::vector<std::pair<std::wstring, std::wstring>> lines;
    // The sink captures the local mutex and vector by reference, so it must not stay installed
    // after this function returns.
    KxLoggerLite::setSink([&](const std::wstring& tag, const std::wstring& text) {
        std::lock_guard<std::mutex> lock(mutex);
        lines.emplace_back(tag, text);
    });
    kpeloraipc::writeIpcLog(functionText, message);
    // Removed before the first check, because a failing QCOMPARE returns at once and would leave
    // the sink pointing at dead locals.
    KxLoggerLite::setSink({});

    // Exactly one line per call; this also guards the lines[0] accesses below.
    QCOMPARE(lines.size(), std::size_t(1));
    QCOMPARE(QString::fromStdWString(lines[0].first), QStringLiteral("kpeloraipc"));
    QCOMPARE(QString::fromStdWString(lines[0].second), line);
}

// The tests need no event loop, so no application object is created.
QTEST_APPLESS_MAIN(tst_KPeloraIpcUtils)
#include "tst_kpeloraipcutils.moc"
