#ifndef JSONHELPER_H
#define JSONHELPER_H

#include "quen_export.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <string>

// Conversions between JSON text and JSON objects. Reentrant; callable from any thread.
class QUEN_EXPORT JsonHelper
{
public:
    // Parses text as a JSON object. Anything that is not the text of an object (empty text,
    // malformed text, an array, a scalar) gives an empty object.
    static QJsonObject convertStringToQJson(const QString& text);
    // The same for UTF-8 text (no conversion of the whole text first).
    static QJsonObject convertUtf8ToQJson(const QByteArray& text);

    // The compact JSON text of object.
    static QString convertQJsonToString(const QJsonObject& object);
    // The same text as UTF-8, written into out (its storage reused): the bytes that
    // convertQJsonToString's text encodes to, without the text in between.
    static void convertQJsonToUtf8(const QJsonObject& object, std::string& out);

    // The one JSON string writer: appends text as a JSON string, '"' and '\' escaped, the five
    // named control characters as their short escapes, every other control character as
    // \u00xx, the rest as it is. With asciiOnly it stops at the first character beyond ASCII
    // and answers false, leaving out unfinished (the caller then writes the text another way).
    static bool appendString(QString& out, const QString& text, bool asciiOnly = false);
    // The same string written as UTF-8 JSON text: ASCII as above, every character beyond it
    // as \uxxxx (a pair of them for a character beyond the 16-bit range), so the text is ASCII.
    static void appendString(QByteArray& out, const QString& text);
};

#endif // JSONHELPER_H
