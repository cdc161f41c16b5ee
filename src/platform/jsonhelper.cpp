#include "jsonhelper.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

#include <cmath>
#include <string>

namespace {

// The direct writer writes into a QString (the text form) or a std::string (UTF-8, for the
// wire); both hold the same ASCII characters.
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
bool putString(QString& out, const QString& text)
{
    return JsonHelper::appendString(out, text, true);
}

// The ASCII-only string writer of JsonHelper::appendString, into UTF-8 text.
bool putString(std::string& out, const QString& text)
{
    static constexpr char hexDigits[] = "0123456789abcdef";
    out += '"';
    const QChar* chars = text.constData();
    const int size = text.size();
    for (int i = 0; i < size; ++i) {
        const ushort c = chars[i].unicode();
        if (c >= 0x80)
            return false;
        if (c >= 0x20 && c != '"' && c != '\\') {
            out += static_cast<char>(c);
            continue;
        }
        out += '\\';
        switch (c) {
        case '"':
            out += '"';
            break;
        case '\\':
            out += '\\';
            break;
        case '\b':
            out += 'b';
            break;
        case '\f':
            out += 'f';
            break;
        case '\n':
            out += 'n';
            break;
        case '\r':
            out += 'r';
            break;
        case '\t':
            out += 't';
            break;
        default:
            out += "u00";
            out += hexDigits[c >> 4];
            out += hexDigits[c & 0xf];
        }
    }
    out += '"';
    return true;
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
    // The text form's own way, encoded: the same bytes as convertQJsonToString's text.
    const QByteArray bytes =
        QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)).toUtf8();
    out.assign(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

bool JsonHelper::appendString(QString& out, const QString& text, bool asciiOnly)
{
    static constexpr char hexDigits[] = "0123456789abcdef";
    out += QLatin1Char('"');
    const QChar* chars = text.constData();
    const int size = text.size();
    for (int i = 0; i < size; ++i) {
        const ushort c = chars[i].unicode();
        if (c >= 0x80 && asciiOnly)
            return false;
        if (c >= 0x20 && c != '"' && c != '\\') {
            out += QChar(c);
            continue;
        }
        out += QLatin1Char('\\');
        switch (c) {
        case '"':
            out += QLatin1Char('"');
            break;
        case '\\':
            out += QLatin1Char('\\');
            break;
        case '\b':
            out += QLatin1Char('b');
            break;
        case '\f':
            out += QLatin1Char('f');
            break;
        case '\n':
            out += QLatin1Char('n');
            break;
        case '\r':
            out += QLatin1Char('r');
            break;
        case '\t':
            out += QLatin1Char('t');
            break;
        default:
            out += QLatin1String("u00");
            out += QLatin1Char(hexDigits[c >> 4]);
            out += QLatin1Char(hexDigits[c & 0xf]);
        }
    }
    out += QLatin1Char('"');
    return true;
}

void JsonHelper::appendString(QByteArray& out, const QString& text)
{
    static constexpr char hexDigits[] = "0123456789abcdef";
    out += '"';
    for (const QChar ch : text) {
        const ushort c = ch.unicode();
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
            out += static_cast<char>(c);
            continue;
        }
        out += '\\';
        switch (c) {
        case '"':
            out += '"';
            break;
        case '\\':
            out += '\\';
            break;
        case '\b':
            out += 'b';
            break;
        case '\f':
            out += 'f';
            break;
        case '\n':
            out += 'n';
            break;
        case '\r':
            out += 'r';
            break;
        case '\t':
            out += 't';
            break;
        default:
            out += 'u';
            out += hexDigits[c >> 12];
            out += hexDigits[(c >> 8) & 0xf];
            out += hexDigits[(c >> 4) & 0xf];
            out += hexDigits[c & 0xf];
        }
    }
    out += '"';
}
