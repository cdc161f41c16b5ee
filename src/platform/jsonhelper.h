#ifndef JSONHELPER_H
#define JSONHELPER_H

#include "quen_export.h"

#include <QJsonObject>
#include <QString>

// Conversions between JSON text and JSON objects. Reentrant; callable from any thread.
class QUEN_EXPORT JsonHelper
{
public:
    // Parses text as a JSON object. Anything that is not the text of an object (empty text,
    // malformed text, an array, a scalar) gives an empty object.
    static QJsonObject convertStringToQJson(const QString& text);

    // The compact JSON text of object.
    static QString convertQJsonToString(const QJsonObject& object);

    // The one JSON string writer: appends text as a JSON string, '"' and '\' escaped, the five
    // named control characters as their short escapes, every other control character as
    // \u00xx, the rest as it is. With asciiOnly it stops at the first character beyond ASCII
    // and answers false, leaving out unfinished (the caller then writes the text another way).
    static bool appendString(QString& out, const QString& text, bool asciiOnly = false);
};

#endif // JSONHELPER_H
