/*
 * Checks two incremental parsers against streams cut at arbitrary places. Event tests pass a
 * stream through parseCut(), which feeds a new parser piece by piece, and describe() flattens the
 * resulting events to one string for comparison. Fixed expectations pin down the format, while the
 * cutting tests only demand the same result as for the uncut stream. The size test keeps one
 * parser over several feeds, because failure has to persist, and the line test must call finish()
 * after its last feed.
 */
#include "keventstreamparser.h"
#include "kndjsonparser.h"

#include <QTest>

namespace {

using Events = std::vector<KEventStreamParser::Event>;

// Writes an event as [type|data|id] and joins events with a blank, so a failed comparison shows
// all fields at once. The expected columns use the same form.
QString describe(const Events& events)
{
    QStringList out;
    for (const auto& e : events)
        out << QStringLiteral("[%1|%2|%3]")
                   .arg(QString::fromStdString(e.type), QString::fromStdString(e.data),
                        QString::fromStdString(e.id));
    return out.join(QLatin1Char(' '));
}

// The cuts are offsets in ascending order within the stream. Cuts 2 and 5 of an 8-byte stream feed
// 2, 3 and 3 bytes; a repeated cut, or one at either end, feeds an empty piece. Events of all
// feeds gather in one list, and an event still open at the end is not in it.
Events parseCut(const QByteArray& stream, const QList<int>& cuts)
{
    KEventStreamParser parser;
    Events events;
    int from = 0;
    for (int cut : cuts) {
        parser.feed(stream.constData() + from, static_cast<size_t>(cut - from), events);
        from = cut;
    }
    parser.feed(stream.constData() + from, static_cast<size_t>(stream.size() - from), events);
    return events;
}

} // namespace

// Tests KEventStreamParser and KNdjsonParser, the incremental readers of streamed answers.
class tst_KEventStreamParser : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void parsesTheFormat_data();
    void parsesTheFormat();
    void sameEventsWhereverCut_data();
    void sameEventsWhereverCut();
    void oversizedEventFails();
    void ndjsonLines_data();
    void ndjsonLines();
};

void tst_KEventStreamParser::parsesTheFormat_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QString>("expected");

    QTest::newRow("LF line ends") << QByteArray("data: a\n\ndata: b\n\n")
                                  << "[message|a|] [message|b|]";
    QTest::newRow("CRLF line ends")
        << QByteArray("data: a\r\n\r\ndata: b\r\n\r\n") << "[message|a|] [message|b|]";
    QTest::newRow("CR line ends") << QByteArray("data: a\r\rdata: b\r\r")
                                  << "[message|a|] [message|b|]";
    QTest::newRow("comments and keep-alives dispatch nothing")
        << QByteArray(": hello\n\n:\n\n\n\ndata: x\n: inside\n\n") << "[message|x|]";
    // The bare "data" line adds an empty third line, hence the LF after "two" in the expected
    // data.
    QTest::newRow("data lines joined with LF")
        << QByteArray("data: one\ndata:two\ndata\n\n") << "[message|one\ntwo\n|]";
    QTest::newRow("only one blank after the colon is dropped")
        << QByteArray("data:  two blanks\n\n") << "[message| two blanks|]";
    // The type falls back to "message" for the second event, while the id 7 carries over.
    QTest::newRow("event type and id")
        << QByteArray("event: delta\nid: 7\ndata: d\n\ndata: e\n\n") << "[delta|d|7] [message|e|7]";
    // The literal is split because "da" are hexadecimal digits and would be read as part of the
    // \xBF escape.
    QTest::newRow("byte-order mark skipped") << QByteArray("\xEF\xBB\xBF"
                                                           "data: bom\n\n")
                                             << "[message|bom|]";
    QTest::newRow("unterminated event is not dispatched")
        << QByteArray("data: a\n\ndata: half") << "[message|a|]";
    QTest::newRow("unknown fields and retry ignored")
        << QByteArray("retry: 10\nfoo: bar\ndata: z\n\n") << "[message|z|]";
    QTest::newRow("UTF-8 passes through")
        << QByteArray("data: w\xC3\xB6rld \xE2\x9C\xA8\n\n")
        << QString::fromUtf8("[message|w\xC3\xB6rld \xE2\x9C\xA8|]");
}

void tst_KEventStreamParser::parsesTheFormat()
{
    QFETCH(QByteArray, stream);
    QFETCH(QString, expected);
    QCOMPARE(describe(parseCut(stream, {})), expected);
}

void tst_KEventStreamParser::sameEventsWhereverCut_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::newRow("chat completion chunks") << QByteArray(
        ": keep-alive\r\n\r\ndata: {\"choices\":[{\"delta\":{\"content\":\"w\xC3\xB6rld "
        "\xE2\x9C\xA8\"}}]}\r\n\r\n"
        ":\r\ndata: {\"usage\":{\"total_tokens\":3}}\r\r"
        "event: x\ndata: [DONE]\n\n");
    // After "data: c" the first CR ends the line, the CR LF pair forms the blank line that
    // dispatches, and the last LF is one more blank line. A cut inside the pair must not change
    // that.
    QTest::newRow("multi-line data with CR, LF and CRLF")
        << QByteArray("id: 1\rdata: a\r\ndata: b\ndata: c\r\r\n\n: comment "
                      "\xF0\x9F\x98\x80\r\ndata:\xF0\x9F\x98\x80\r\n\r\n");
    QTest::newRow("byte-order mark and empty data") << QByteArray("\xEF\xBB\xBF"
                                                                  "data\n\ndata:\r\n\r\n");
}

void tst_KEventStreamParser::sameEventsWhereverCut()
{
    QFETCH(QByteArray, stream);
    const QString whole = describe(parseCut(stream, {}));
    // Without this check a parser that yields nothing would pass every comparison below.
    QVERIFY2(!whole.isEmpty(), "the uncut stream yields events");

    // One cut at every offset, two cuts at every pair of offsets, and one byte at a time.
    for (int i = 0; i <= stream.size(); ++i) {
        const QString cut = describe(parseCut(stream, {i}));
        QVERIFY2(cut == whole, qPrintable(QStringLiteral("cut at %1: %2").arg(i).arg(cut)));
        // The pairs grow with the square of the length: a stream of n bytes is parsed (n+1)(n+2)/2
        // times here, so keep the rows short.
        for (int j = i; j <= stream.size(); ++j)
            QVERIFY2(describe(parseCut(stream, {i, j})) == whole,
                     qPrintable(QStringLiteral("cut at %1 and %2").arg(i).arg(j)));
    }
    // Cuts from 1 to size - 1 make every feed exactly one byte long.
    QList<int> everyByte;
    for (int i = 1; i < stream.size(); ++i)
        everyByte << i;
    QCOMPARE(describe(parseCut(stream, everyByte)), whole);
}

void tst_KEventStreamParser::oversizedEventFails()
{
    KEventStreamParser parser(64);
    Events events;
    const QByteArray small("data: fits\n\n");
    QVERIFY(parser.feed(small.constData(), static_cast<size_t>(small.size()), events));
    QCOMPARE(events.size(), size_t(1));
    // The lines have 36 and 46 bytes, each below the bound of 64, but their data adds up to at
    // least 70. So it is the gathered event that breaks the bound, not a single line.
    const QByteArray big = "data: " + QByteArray(30, 'x') + "\ndata: " + QByteArray(40, 'y') + "\n";
    QVERIFY2(!parser.feed(big.constData(), static_cast<size_t>(big.size()), events),
             "data beyond the bound fails the stream");
    QVERIFY(parser.failed());
    // The same bytes were accepted before, so only the remembered failure can refuse them now.
    QVERIFY2(!parser.feed(small.constData(), static_cast<size_t>(small.size()), events),
             "a failed stream stays failed");
    QCOMPARE(events.size(), size_t(1));

    // 100 bytes without a line end exceed the bound of 16, so the unfinished line has to be
    // limited as well as the event.
    KEventStreamParser lineBound(16);
    const QByteArray longLine(100, 'z');
    QVERIFY2(!lineBound.feed(longLine.constData(), static_cast<size_t>(longLine.size()), events),
             "a line without an end cannot grow without bound");
}

void tst_KEventStreamParser::ndjsonLines_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QStringList>("expected");
    // The line of two blanks counts as empty and must not appear among the results.
    QTest::newRow("LF and CRLF, blank lines skipped")
        << QByteArray("{\"a\":1}\n\n{\"b\":2}\r\n  \n{\"c\":3}\n")
        << QStringList{"{\"a\":1}", "{\"b\":2}", "{\"c\":3}"};
    QTest::newRow("last line without LF")
        << QByteArray("{\"a\":1}\n{\"b\":2}") << QStringList{"{\"a\":1}", "{\"b\":2}"};
}

void tst_KEventStreamParser::ndjsonLines()
{
    QFETCH(QByteArray, stream);
    QFETCH(QStringList, expected);
    // Includes both ends, where one of the two feeds is empty.
    for (int cut = 0; cut <= stream.size(); ++cut) {
        KNdjsonParser parser;
        std::vector<std::string> lines;
        parser.feed(stream.constData(), static_cast<size_t>(cut), lines);
        parser.feed(stream.constData() + cut, static_cast<size_t>(stream.size() - cut), lines);
        // Hands over a last line that had no LF, so it must follow the final feed. When the stream
        // ended with an LF it must add nothing.
        parser.finish(lines);
        QStringList got;
        for (const std::string& l : lines)
            got << QString::fromStdString(l);
        QVERIFY2(
            got == expected,
            qPrintable(QStringLiteral("cut at %1: %2").arg(cut).arg(got.join(QLatin1Char('|')))));
    }
}

// Runs the tests without a GUI. The moc file is included below because the Q_OBJECT class is
// declared in this source file, not in a header.
QTEST_GUILESS_MAIN(tst_KEventStreamParser)
#include "tst_keventstreamparser.moc"
