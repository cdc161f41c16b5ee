/*
 * Turns a JSON table into text and delimited text into a JSON table. The two functions share no
 * state: tableText returns its string, while structureTable takes its input from the call and
 * answers through call.reply.
 */
#include "kmirvanetableactions.h"

#include "kmirvanecall.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <QStringList>

namespace KMirvaneTableActions {

QString tableText(const QJsonValue& table)
{
    if (table.isString())
        return table.toString();
    if (!table.isArray())
        return {};
    QStringList rows;
    for (const QJsonValue& row : table.toArray()) {
        QStringList cells;
        // Cells that are not strings go through QVariant, so [["a",1],["b",null]] becomes "a",
        // tab, "1" on one line and "b", tab, nothing on the next.
        for (const QJsonValue& cell : row.toArray())
            cells << (cell.isString() ? cell.toString() : cell.toVariant().toString());
        rows << cells.join(QLatin1Char('\t'));
    }
    return rows.join(QLatin1Char('\n'));
}

void structureTable(const KMirvaneCall& call)
{
    QString source;
    if (!call.needText("text", &source))
        return;
    // CRLF comes first in the pattern so that it counts as one break, not two with a blank line
    // between.
    QStringList lines = source.split(QRegularExpression(QStringLiteral("\r\n|\r|\n")));
    while (!lines.isEmpty() && lines.last().trimmed().isEmpty())
        lines.removeLast();
    // The delimiter is whichever candidate occurs most often in the first line.
    QChar delimiter = QLatin1Char('\t');
    int best = 0;
    for (const QChar c :
         {QLatin1Char('\t'), QLatin1Char(','), QLatin1Char(';'), QLatin1Char('|')}) {
        const int n = lines.first().count(c);
        // The strict comparison lets the earlier candidate win a tie: "a,b;c" splits at the comma,
        // and a line with none of them keeps the tab.
        if (n > best) {
            best = n;
            delimiter = c;
        }
    }
    const auto cells = [delimiter](const QString& line) {
        QJsonArray out;
        for (const QString& cell : line.split(delimiter))
            out.append(cell.trimmed());
        return out;
    };
    const QJsonArray columns = cells(lines.first());
    QJsonArray rows;
    for (int i = 1; i < lines.size(); ++i) {
        if (!lines.at(i).trimmed().isEmpty())
            rows.append(cells(lines.at(i)));
    }
    call.reply.finish({{QStringLiteral("columns"), columns},
                       {QStringLiteral("rows"), rows},
                       {QStringLiteral("delimiter"), QString(delimiter)}});
}

} // namespace KMirvaneTableActions
