/*
 * Words a failed HTTP answer, hides keys in text and checks header values, with no state shared
 * between calls. describe() copies the service's text unredacted; hiding keys is left to redact().
 */
#include "kmirvanehttperror.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

QString KMirvaneHttpError::describe(int status, const QByteArray& body)
{
    QString message = QStringLiteral("the service answered with HTTP status %1").arg(status);
    // A body that is not JSON gives an empty object, so only the status sentence remains.
    const QJsonObject o = QJsonDocument::fromJson(body).object();
    QString detail =
        o.value(QLatin1String("error")).toObject().value(QLatin1String("message")).toString();
    if (detail.isEmpty())
        detail = o.value(QLatin1String("error")).toString();
    if (detail.isEmpty())
        detail = o.value(QLatin1String("message")).toString();
    if (!detail.isEmpty())
        message += QStringLiteral(": ") + detail.left(300);
    return message;
}

QString KMirvaneHttpError::redact(QString text, const QByteArray& secret)
{
    static const QLatin1String hidden("[redacted]");
    const QString key = QString::fromUtf8(secret).trimmed();
    // Replacing an empty string would put the marker between all characters.
    if (!key.isEmpty())
        text.replace(key, hidden);
    static const QRegularExpression bearer(QStringLiteral("(Bearer\\s+)[^\\s\"',;]+"),
                                           QRegularExpression::CaseInsensitiveOption);
    text.replace(bearer, QStringLiteral("\\1[redacted]"));
    return text;
}

bool KMirvaneHttpError::isHeaderValue(const QByteArray& value)
{
    for (const char c : value) {
        // Where char is signed, bytes from 0x80 up would be negative and wrongly count as control
        // characters.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f)
            return false;
    }
    return true;
}
