#ifndef KMIRVANETABLEACTIONS_H
#define KMIRVANETABLEACTIONS_H

#include <QJsonValue>
#include <QString>

struct KMirvaneCall;

// Tables: the text of a table attached to a chat request, and sht_data_structured, which
// splits delimited text into columns and rows.
namespace KMirvaneTableActions {
// A table given as text, or as a list of rows of cells, as tab-separated lines.
QString tableText(const QJsonValue& table);
void structureTable(const KMirvaneCall& call);
} // namespace KMirvaneTableActions

#endif // KMIRVANETABLEACTIONS_H
