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
};

#endif // JSONHELPER_H
