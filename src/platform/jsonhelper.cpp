#include "jsonhelper.h"

#include <QJsonDocument>

#include <cmath>

namespace {

// Appends a whole number below 2^53 in magnitude, as the document writer does: its decimal
// digits, which are also its shortest round-trip form. False for any other number (fractions,
// larger or non-finite values, negative zero): the document writer decides how those look.
bool appendWholeNumber(double value, QString& out)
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
        out += QLatin1Char('-');
    while (count > 0)
        out += QLatin1Char(digits[--count]);
    return true;
}

// The compact text of a flat object (strings of ASCII, whole numbers, booleans, nulls), written
// in place; false for anything else, which the document writer handles.
bool writeFlatObject(const QJsonObject& object, QString& out)
{
    out.reserve(64);
    out += QLatin1Char('{');
    bool first = true;
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        if (!first)
            out += QLatin1Char(',');
        first = false;
        if (!JsonHelper::appendString(out, it.key(), true))
            return false;
        out += QLatin1Char(':');
        const QJsonValue value = it.value();
        switch (value.type()) {
        case QJsonValue::String:
            if (!JsonHelper::appendString(out, value.toString(), true))
                return false;
            break;
        case QJsonValue::Double:
            if (!appendWholeNumber(value.toDouble(), out))
                return false;
            break;
        case QJsonValue::Bool:
            out += value.toBool() ? QLatin1String("true") : QLatin1String("false");
            break;
        case QJsonValue::Null:
            out += QLatin1String("null");
            break;
        default:
            return false;
        }
    }
    out += QLatin1Char('}');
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

QString JsonHelper::convertQJsonToString(const QJsonObject& object)
{
    // The pieces of a stream are small flat objects: written directly they cost a fraction of
    // the document writer, with the same text.
    QString text;
    if (writeFlatObject(object, text))
        return text;
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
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
