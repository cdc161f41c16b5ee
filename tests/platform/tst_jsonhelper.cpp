// JsonHelper: JSON text to objects and back.

#include "jsonhelper.h"

#include <QtTest>

#include <QJsonArray>

// Each test runs once for every row of the function with its name plus _data. The names and types
// in QFETCH must match the columns added there. Results are compared exactly, so key order, blanks
// and the spelling of escapes all count as part of the helper's behaviour.
class tst_JsonHelper : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void convertStringToQJson_data();
    void convertStringToQJson();
    void convertQJsonToString_data();
    void convertQJsonToString();
    void appendString_data();
    void appendString();
    void appendStringUtf8_data();
    void appendStringUtf8();
};

void tst_JsonHelper::convertStringToQJson_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QJsonObject>("expected");

    // A default QJsonValue is null, so "b" stands for [true,null].
    QJsonObject nested{
        {QStringLiteral("a"), 1},
        {QStringLiteral("b"), QJsonArray{true, QJsonValue()}},
        {QStringLiteral("c"), QJsonObject{{QStringLiteral("d"), QStringLiteral("e")}}}};
    QTest::newRow("object") << QStringLiteral(R"({"a":1,"b":[true,null],"c":{"d":"e"}})") << nested;
    QTest::newRow("object with blanks around it")
        << QStringLiteral("  {\"k\" : \"v\"}\n")
        << QJsonObject{{QStringLiteral("k"), QStringLiteral("v")}};
    // The last character lies beyond 16 bits and takes two QChars, so this row also shows that
    // such a pair survives parsing.
    QTest::newRow("text beyond Latin-1")
        << QStringLiteral(u"{\"t\":\"\u00e9\u4e2d\U0001F600\"}")
        << QJsonObject{{QStringLiteral("t"), QStringLiteral(u"\u00e9\u4e2d\U0001F600")}};
    QTest::newRow("empty object") << QStringLiteral("{}") << QJsonObject();
    // From this row on, unusable text gives the same result as "{}", so a caller cannot tell a
    // failure from an empty object by the value alone.
    QTest::newRow("empty text: empty object") << QString() << QJsonObject();
    QTest::newRow("malformed text: empty object") << QStringLiteral("{\"a\":") << QJsonObject();
    QTest::newRow("array: empty object") << QStringLiteral("[1,2]") << QJsonObject();
    QTest::newRow("scalar: empty object") << QStringLiteral("42") << QJsonObject();
    QTest::newRow("trailing garbage: empty object") << QStringLiteral("{} x") << QJsonObject();
}

void tst_JsonHelper::convertStringToQJson()
{
    QFETCH(QString, text);
    QFETCH(QJsonObject, expected);
    QCOMPARE(JsonHelper::convertStringToQJson(text), expected);
}

void tst_JsonHelper::convertQJsonToString_data()
{
    QTest::addColumn<QJsonObject>("object");
    QTest::addColumn<QString>("expected");
    QTest::newRow("empty object") << QJsonObject() << QStringLiteral("{}");
    // The keys are given as b, a but expected as a, b, because QJsonObject keeps its keys sorted.
    QTest::newRow("compact, keys in order")
        << QJsonObject{{QStringLiteral("b"), QJsonArray{1, QStringLiteral("x")}},
                       {QStringLiteral("a"), true}}
        << QStringLiteral(R"({"a":true,"b":[1,"x"]})");
    // The input holds a real newline, while in the raw literal the backslash and the n are two
    // characters.
    QTest::newRow("quotes and control characters escaped")
        << QJsonObject{{QStringLiteral("q"), QStringLiteral("say \"hi\"\n")}}
        << QStringLiteral(R"({"q":"say \"hi\"\n"})");
    // Small flat objects are written directly; these rows hold them to the document writer's
    // text, and the rows after them to the cases left to that writer.
    QTest::newRow("flat: every scalar kind")
        << QJsonObject{{QStringLiteral("s"), QStringLiteral("t")},
                       {QStringLiteral("n"), -42},
                       {QStringLiteral("b"), false},
                       {QStringLiteral("z"), QJsonValue::Null},
                       {QStringLiteral("big"), 9007199254740991.0}}
        << QStringLiteral(R"({"b":false,"big":9007199254740991,"n":-42,"s":"t","z":null})");
    // The key needs escaping as well as the value. Character 0x7f is expected unchanged, since
    // JSON demands escapes only for control characters below 0x20, the quote and the backslash.
    QTest::newRow("flat: backslash, tab and other control characters")
        << QJsonObject{{QStringLiteral("k\\"), QString::fromLatin1("a\tb\x01\x1f\x7f\b\f\r")}}
        << QString::fromLatin1("{\"k\\\\\":\"a\\tb\\u0001\\u001f\x7f\\b\\f\\r\"}");
    // Keys are sorted at each level, so the inner object reads e, l, n, and its empty list and
    // object must still appear as [] and {}.
    QTest::newRow("nested: arrays and objects of scalars")
        << QJsonObject{{QStringLiteral("questions"),
                        QJsonArray{QStringLiteral("one"), QStringLiteral("two \"2\"")}},
                       {QStringLiteral("o"),
                        QJsonObject{{QStringLiteral("n"), 3},
                                    {QStringLiteral("l"), QJsonArray{}},
                                    {QStringLiteral("e"), QJsonObject{}}}},
                       {QStringLiteral("m"), QJsonArray{QJsonArray{1, false}, QJsonValue::Null}}}
        << QStringLiteral(
               R"({"m":[[1,false],null],"o":{"e":{},"l":[],"n":3},"questions":["one","two \"2\""]})");
    // The accented letter comes after "x" in the list, so nothing of a direct attempt given up
    // halfway may show in the result.
    QTest::newRow("nested: beyond ASCII inside a list, left to the document writer")
        << QJsonObject{{QStringLiteral("a"),
                        QJsonArray{QStringLiteral("x"), QStringLiteral("caf\u00e9")}},
                       {QStringLiteral("b"), QStringLiteral("y")}}
        << QStringLiteral("{\"a\":[\"x\",\"caf\u00e9\"],\"b\":\"y\"}");
    // 0.25 is exact in binary, so its text is short and reads back as the same number.
    QTest::newRow("nested: fraction inside an object, left to the document writer")
        << QJsonObject{{QStringLiteral("o"), QJsonObject{{QStringLiteral("x"), 0.25}}}}
        << QStringLiteral(R"({"o":{"x":0.25}})");
    // The 7 sits inside ten lists, with the object around them.
    QTest::newRow("nested deeper than the direct writer goes")
        << QJsonObject{{QStringLiteral("a"),
                        QJsonArray{QJsonArray{QJsonArray{QJsonArray{QJsonArray{
                            QJsonArray{QJsonArray{QJsonArray{QJsonArray{QJsonArray{7}}}}}}}}}}}}
        << QStringLiteral(R"({"a":[[[[[[[[[[7]]]]]]]]]]})");
    QTest::newRow("beyond ASCII, left to the document writer")
        << QJsonObject{{QStringLiteral("e"), QStringLiteral("caf\u00e9")}}
        << QStringLiteral("{\"e\":\"caf\u00e9\"}");
    QTest::newRow("fraction, left to the document writer")
        << QJsonObject{{QStringLiteral("x"), 0.5}} << QStringLiteral(R"({"x":0.5})");
}

void tst_JsonHelper::convertQJsonToString()
{
    QFETCH(QJsonObject, object);
    QFETCH(QString, expected);
    const QString text = JsonHelper::convertQJsonToString(object);
    QCOMPARE(text, expected);
    // Reading the text back must give an equal object, which also ties the two conversions to each
    // other.
    QCOMPARE(JsonHelper::convertStringToQJson(text), object);
    // The UTF-8 form is that text's bytes, whatever its target held before.
    std::string utf8 = "left over from an earlier piece";
    JsonHelper::convertQJsonToUtf8(object, utf8);
    QCOMPARE(QByteArray::fromStdString(utf8), expected.toUtf8());
}

void tst_JsonHelper::appendString_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("asciiOnly");
    // The return value wanted from appendString. Where it is false, "expected" is not looked at
    // and stays a null string.
    QTest::addColumn<bool>("written");
    QTest::addColumn<QString>("expected");

    QTest::newRow("quote and backslash")
        << QStringLiteral("a\"b\\c") << false << true << QStringLiteral("\"a\\\"b\\\\c\"");
    QTest::newRow("named control characters")
        << QStringLiteral("\b\f\n\r\t") << false << true << QStringLiteral("\"\\b\\f\\n\\r\\t\"");
    QTest::newRow("other control characters") << QString(QChar(0x01)) + QChar(0x1f) << false << true
                                              << QStringLiteral("\"\\u0001\\u001f\"");
    QTest::newRow("beyond ASCII kept as it is")
        << QStringLiteral(u"\u00e9\u4e2d") << false << true << QStringLiteral(u"\"\u00e9\u4e2d\"");
    // The refused character follows two that could be written, so the whole text has to be checked
    // and not just its start.
    QTest::newRow("beyond ASCII refused when ASCII only")
        << QStringLiteral(u"ok\u00e9") << true << false << QString();
    QTest::newRow("ASCII only, plain text")
        << QStringLiteral("plain") << true << true << QStringLiteral("\"plain\"");
}

void tst_JsonHelper::appendString()
{
    QFETCH(QString, text);
    QFETCH(bool, asciiOnly);
    QFETCH(bool, written);
    QFETCH(QString, expected);

    // Text already in the target shows that the helper appends and does not overwrite.
    QString out = QStringLiteral("x:");
    QCOMPARE(JsonHelper::appendString(out, text, asciiOnly), written);
    // What out holds after a refusal is left open here, so these rows give a caller nothing to
    // rely on.
    if (!written)
        return;
    QCOMPARE(out, QStringLiteral("x:") + expected);
    // What it writes is a JSON string that reads back as the text.
    const QJsonDocument document = QJsonDocument::fromJson(("[" + expected + "]").toUtf8());
    // The string was put in brackets because a QJsonDocument has an object or an array at its top,
    // not a bare string.
    QVERIFY(document.isArray());
    QCOMPARE(document.array().at(0).toString(), text);
}

// The UTF-8 writer's text is ASCII and parses back to the text it was given.
void tst_JsonHelper::appendStringUtf8_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("plain") << QStringLiteral("plain") << QByteArray("\"plain\"");
    QTest::newRow("quote and backslash") << QStringLiteral("a\"b\\c") << QByteArray(R"("a\"b\\c")");
    QTest::newRow("named and other control characters")
        << QStringLiteral("\n\t") + QChar(0x01) << QByteArray(R"("\n\t\u0001")");
    // In the raw literal each escape stays six ASCII characters, while in the input literal it
    // stands for one character.
    QTest::newRow("beyond ASCII") << QStringLiteral(u"\u00e9\u4e2d")
                                  << QByteArray(R"("\u00e9\u4e2d")");
    // U+1F600 less 0x10000 is 0xF600. Its upper ten bits, 0x3D, added to 0xD800 give d83d, and its
    // lower ten, 0x200, added to 0xDC00 give de00.
    QTest::newRow("beyond 16 bits: a pair of escapes")
        << QStringLiteral(u"\U0001F600") << QByteArray(R"("\ud83d\ude00")");
    // Even a null string must give a pair of quotes, or the object around it would lack a value.
    QTest::newRow("empty") << QString() << QByteArray("\"\"");
}

void tst_JsonHelper::appendStringUtf8()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, expected);
    QByteArray out("{\"k\":");
    JsonHelper::appendString(out, text);
    // The start {"k": is five bytes long, so the bytes from index 5 on are what the helper
    // appended.
    QCOMPARE(out.mid(5), expected);
    // The brace closes the object begun above, which makes the whole a document that can be parsed
    // for the check below.
    out += '}';
    QCOMPARE(JsonHelper::convertUtf8ToQJson(out).value(QLatin1String("k")).toString(), text);
}

// The tests need no window system, so this main sets up only a QCoreApplication.
QTEST_GUILESS_MAIN(tst_JsonHelper)
#include "tst_jsonhelper.moc"
