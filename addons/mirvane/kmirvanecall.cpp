/*
 * Reads and checks the fields of a request's data on behalf of the action handlers. The need,
 * optional and read methods that return a bool report a wrong field through badData(), which fails
 * the reply and returns false, so a reader can end with "return badData(...)" and the handler has
 * only to return. readId() and text() are the exceptions: they leave the reply alone. Sampling
 * fields are driven by a table, from which both the check and the wording of its error come.
 */
#include "kmirvanecall.h"

#include <QJsonArray>

namespace {

// The sampling fields that a request or a session may set, passed to the service as they are.
struct SamplingField
{
    // For Number and Whole, min and max bound the value; for Stop they bound the length of the
    // list.
    enum Kind { Number, Whole, Stop };
    const char* key;
    Kind kind;
    double min;
    double max;
};

const SamplingField samplingFields[] = {
    {"temperature", SamplingField::Number, 0, 2},
    {"top_p", SamplingField::Number, 0, 1},
    {"max_tokens", SamplingField::Whole, 1, 1000000},
    {"seed", SamplingField::Whole, -9007199254740991.0, 9007199254740991.0},
    {"stop", SamplingField::Stop, 1, 4},
};

bool validSampling(const SamplingField& field, const QJsonValue& v)
{
    switch (field.kind) {
    case SamplingField::Number:
        return v.isDouble() && v.toDouble() >= field.min && v.toDouble() <= field.max;
    case SamplingField::Whole:
        // The range is tested first because converting a double outside the range of qint64 is
        // undefined. The round trip then rejects fractions: 2.5 becomes 2, which differs from 2.5.
        return v.isDouble() && v.toDouble() >= field.min && v.toDouble() <= field.max
            && v.toDouble() == static_cast<double>(static_cast<qint64>(v.toDouble()));
    case SamplingField::Stop: {
        if (v.isString())
            return !v.toString().isEmpty();
        const QJsonArray list = v.toArray();
        // A value that is neither text nor list gives an empty array from toArray() and is
        // rejected here.
        if (!v.isArray() || list.size() < field.min || list.size() > field.max)
            return false;
        for (const QJsonValue& item : list) {
            if (!item.isString() || item.toString().isEmpty())
                return false;
        }
        return true;
    }
    }
    return false;
}

QString samplingRule(const SamplingField& field)
{
    switch (field.kind) {
    case SamplingField::Number:
        return QStringLiteral("\"%1\" must be a number from %2 to %3")
            .arg(QLatin1String(field.key))
            .arg(field.min)
            .arg(field.max);
    case SamplingField::Whole:
        return QStringLiteral("\"%1\" must be a whole number from %2 to %3")
            .arg(QLatin1String(field.key), QString::number(field.min, 'f', 0),
                 QString::number(field.max, 'f', 0));
    case SamplingField::Stop:
        return QStringLiteral(
            "\"stop\" must be a non-empty text or a list of 1 to 4 non-empty texts");
    }
    return {};
}

} // namespace

QString KMirvaneCall::text(const char* key) const
{
    return data.value(QLatin1String(key)).toString();
}

// Accepts 7 and "7", but not 0, -3, 7.5 or "abc". A number may go up to 2^53 - 1, below which a
// double holds each whole number exactly; a text may use the whole positive range of qint64, and
// an overflowing one clears ok. On failure *id is left as it was.
bool KMirvaneCall::readId(const QJsonValue& value, qint64* id)
{
    if (value.isDouble()) {
        const double d = value.toDouble();
        if (d >= 1 && d <= 9007199254740991.0 && d == static_cast<double>(static_cast<qint64>(d))) {
            *id = static_cast<qint64>(d);
            return true;
        }
        return false;
    }
    bool ok = false;
    const qint64 n = value.toString().toLongLong(&ok);
    if (ok && n >= 1) {
        *id = n;
        return true;
    }
    return false;
}

bool KMirvaneCall::badData(const QString& message) const
{
    reply.fail(KMirvaneError::BadData, message);
    return false;
}

bool KMirvaneCall::needId(const char* key, qint64* id) const
{
    if (readId(data.value(QLatin1String(key)), id))
        return true;
    return badData(
        QStringLiteral("\"%1\" must be a positive whole number").arg(QLatin1String(key)));
}

bool KMirvaneCall::needText(const char* key, QString* value) const
{
    const QJsonValue v = data.value(QLatin1String(key));
    // Trimming serves only the test: " a " is handed on with its spaces, while "  " is refused.
    if (v.isString() && !v.toString().trimmed().isEmpty()) {
        *value = v.toString();
        return true;
    }
    return badData(QStringLiteral("\"%1\" must be a non-empty text").arg(QLatin1String(key)));
}

bool KMirvaneCall::optionalCount(const char* key, int fallback, int min, int max, int* value) const
{
    const QJsonValue v = data.value(QLatin1String(key));
    if (v.isUndefined() || v.isNull()) {
        *value = fallback;
        return true;
    }
    const double d = v.toDouble(-1);
    // isDouble() is needed beside the range, since a text yields the default -1, which a negative
    // min would let through. The bounds are ints, so once they hold the cast cannot overflow.
    if (v.isDouble() && d >= min && d <= max && d == static_cast<int>(d)) {
        *value = static_cast<int>(d);
        return true;
    }
    return badData(QStringLiteral("\"%1\" must be a whole number from %2 to %3")
                       .arg(QLatin1String(key))
                       .arg(min)
                       .arg(max));
}

bool KMirvaneCall::optionalText(const char* key, QString* value) const
{
    const QJsonValue v = data.value(QLatin1String(key));
    if (v.isUndefined() || v.isNull()) {
        value->clear();
        return true;
    }
    if (v.isString()) {
        *value = v.toString();
        return true;
    }
    return badData(QStringLiteral("\"%1\" must be a text").arg(QLatin1String(key)));
}

bool KMirvaneCall::optionalFlag(const char* key, bool* value) const
{
    // Set before the type is checked, so even a refused value leaves *value false.
    const QJsonValue v = data.value(QLatin1String(key));
    *value = v.toBool();
    if (v.isUndefined() || v.isNull() || v.isBool())
        return true;
    return badData(QStringLiteral("\"%1\" must be true or false").arg(QLatin1String(key)));
}

// Sorts each field into one of three outcomes: absent fields are skipped, null ones are listed in
// cleared, and valid ones are copied unchanged into parameters. This lets a caller tell "not
// mentioned" from "remove it". The first invalid field stops the loop, and the fields before it
// stay in the outputs, so these should be used only when the result is true.
bool KMirvaneCall::readSampling(QJsonObject* parameters, QStringList* cleared) const
{
    for (const SamplingField& field : samplingFields) {
        const QJsonValue v = data.value(QLatin1String(field.key));
        if (v.isUndefined())
            continue;
        if (v.isNull()) {
            cleared->append(QLatin1String(field.key));
            continue;
        }
        if (!validSampling(field, v))
            return badData(samplingRule(field));
        parameters->insert(QLatin1String(field.key), v);
    }
    return true;
}

bool KMirvaneCall::readModel(bool emptyAllowed, QString* model) const
{
    if (!optionalText("model", model))
        return false;
    // After optionalText() an absent field and "" both leave model empty, so the raw value is
    // consulted again: only a text that was really given, such as "" or "  ", is refused.
    if (!emptyAllowed && data.value(QLatin1String("model")).isString()
        && model->trimmed().isEmpty())
        return badData(QStringLiteral("\"model\" must be a non-empty text"));
    return true;
}

bool KMirvaneCall::checkStore(bool ok, const KMirvaneFailure& failure) const
{
    if (!ok)
        reply.fail(failure);
    return ok;
}
