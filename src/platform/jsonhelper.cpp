#include "jsonhelper.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

#include <cmath>
#include <string>

namespace {

// The direct writer writes into a QString (the text form) or a std::string (UTF-8, for the
// wire); both hold the same ASCII characters. The string writer also writes into a QByteArray.
void put(QString& out, char c)
{
    out += QLatin1Char(c);
}
void put(std::string& out, char c)
{
    out += c;
}
void put(QString& out, const char* text)
{
    out += QLatin1String(text);
}
void put(std::string& out, const char* text)
{
    out += text;
}

// What a string writer does with a character beyond ASCII: keep it (a QString keeps the text's
// own characters), write it as \uXXXX (ASCII output), or give up (the caller falls back).
enum class NonAscii { Keep, Escape, Refuse };

void put(QByteArray& out, char c)
{
    out += c;
}
void putUnchanged(QString& out, QChar c)
{
    out += c;
}
template <typename Out>
void putUnchanged(Out&, QChar)
{
    Q_UNREACHABLE(); // NonAscii::Keep is for QString output only
}

// The one JSON string writer: text quoted and escaped into out. False (out partly written) only
// when nonAscii is Refuse and the text has a character beyond ASCII.
template <typename Out>
bool escapeString(Out& out, const QString& text, NonAscii nonAscii)
{
    static constexpr char hexDigits[] = "0123456789abcdef";
    put(out, '"');
    const QChar* chars = text.constData();
    const int size = text.size();
    for (int i = 0; i < size; ++i) {
        const ushort c = chars[i].unicode();
        if (c >= 0x80 && nonAscii == NonAscii::Refuse)
            return false;
        if (c >= 0x80 && nonAscii == NonAscii::Keep) {
            putUnchanged(out, chars[i]);
            continue;
        }
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
            put(out, static_cast<char>(c));
            continue;
        }
        put(out, '\\');
        switch (c) {
        case '"':
            put(out, '"');
            break;
        case '\\':
            put(out, '\\');
            break;
        case '\b':
            put(out, 'b');
            break;
        case '\f':
            put(out, 'f');
            break;
        case '\n':
            put(out, 'n');
            break;
        case '\r':
            put(out, 'r');
            break;
        case '\t':
            put(out, 't');
            break;
        default:
            put(out, 'u');
            put(out, hexDigits[c >> 12]);
            put(out, hexDigits[(c >> 8) & 0xf]);
            put(out, hexDigits[(c >> 4) & 0xf]);
            put(out, hexDigits[c & 0xf]);
        }
    }
    put(out, '"');
    return true;
}

bool putString(QString& out, const QString& text)
{
    return JsonHelper::appendString(out, text, true);
}

// The ASCII-only string writer of JsonHelper::appendString, into UTF-8 text.
bool putString(std::string& out, const QString& text)
{
    return escapeString(out, text, NonAscii::Refuse);
}

// Appends a whole number below 2^53 in magnitude, as the document writer does: its decimal
// digits, which are also its shortest round-trip form. False for any other number (fractions,
// larger or non-finite values, negative zero): the document writer decides how those look.
template <typename Out>
bool appendWholeNumber(double value, Out& out)
{
    constexpr double exactLimit = 9007199254740992.0; // 2^53
    if (!(std::fabs(value) < exactLimit) || value != std::floor(value)
        || (value == 0 && std::signbit(value)))
        return false;
    unsigned long long magnitude = static_cast<unsigned long long>(std::fabs(value));
    char digits[20];
    int count = 0;
    do {
        digits[count++] = char('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    if (value < 0)
        put(out, '-');
    while (count > 0)
        put(out, digits[--count]);
    return true;
}

template <typename Out>
bool writeObject(const QJsonObject& object, Out& out, int depth);
template <typename Out>
bool writeArray(const QJsonArray& array, Out& out, int depth);

// Nesting this deep or deeper is left to the document writer.
constexpr int maxDirectDepth = 8;

// One value of the compact text: strings of ASCII, whole numbers, booleans, nulls, and arrays
// and objects of them; false for anything else, which the document writer handles.
template <typename Out>
bool writeValue(const QJsonValue& value, Out& out, int depth)
{
    switch (value.type()) {
    case QJsonValue::String:
        return putString(out, value.toString());
    case QJsonValue::Double:
        return appendWholeNumber(value.toDouble(), out);
    case QJsonValue::Bool:
        put(out, value.toBool() ? "true" : "false");
        return true;
    case QJsonValue::Null:
        put(out, "null");
        return true;
    case QJsonValue::Array:
        return depth < maxDirectDepth && writeArray(value.toArray(), out, depth + 1);
    case QJsonValue::Object:
        return depth < maxDirectDepth && writeObject(value.toObject(), out, depth + 1);
    default:
        return false;
    }
}

template <typename Out>
bool writeArray(const QJsonArray& array, Out& out, int depth)
{
    put(out, '[');
    bool first = true;
    for (auto it = array.constBegin(); it != array.constEnd(); ++it) {
        if (!first)
            put(out, ',');
        first = false;
        if (!writeValue(*it, out, depth))
            return false;
    }
    put(out, ']');
    return true;
}

template <typename Out>
bool writeObject(const QJsonObject& object, Out& out, int depth)
{
    put(out, '{');
    bool first = true;
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        if (!first)
            put(out, ',');
        first = false;
        if (!putString(out, it.key()))
            return false;
        put(out, ':');
        if (!writeValue(it.value(), out, depth))
            return false;
    }
    put(out, '}');
    return true;
}

} // namespace

QJsonObject JsonHelper::convertStringToQJson(const QString& text)
{
    if (text.isEmpty())
        return {};
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
    return document.isObject() ? document.object() : QJsonObject();
}

QJsonObject JsonHelper::convertUtf8ToQJson(const QByteArray& text)
{
    if (text.isEmpty())
        return {};
    const QJsonDocument document = QJsonDocument::fromJson(text);
    return document.isObject() ? document.object() : QJsonObject();
}

QString JsonHelper::convertQJsonToString(const QJsonObject& object)
{
    // The pieces of a stream are small objects of ASCII text, whole numbers and lists of them:
    // written directly they cost a fraction of the document writer (which builds a document,
    // a byte array and then the text), with the same text.
    QString text;
    text.reserve(256);
    if (writeObject(object, text, 0))
        return text;
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

void JsonHelper::convertQJsonToUtf8(const QJsonObject& object, std::string& out)
{
    out.clear();
    if (writeObject(object, out, 0))
        return;
    // The text form's own way: convertQJsonToString's text is these bytes, decoded.
    const QByteArray bytes = QJsonDocument(object).toJson(QJsonDocument::Compact);
    out.assign(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

bool JsonHelper::appendString(QString& out, const QString& text, bool asciiOnly)
{
    return escapeString(out, text, asciiOnly ? NonAscii::Refuse : NonAscii::Keep);
}

void JsonHelper::appendString(QByteArray& out, const QString& text)
{
    escapeString(out, text, NonAscii::Escape);
}
