#include "kmirvanehttperror.h"

#include <QJsonDocument>
#include <QJsonObject>

QString KMirvaneHttpError::describe(int status, const QByteArray& body)
{
    QString message = QStringLiteral("the service answered with HTTP status %1").arg(status);
    const QJsonObject o = QJsonDocument::fromJson(body).object();
    QString detail = o.value(QLatin1String("error")).toObject().value(QLatin1String("message")).toString();
    if (detail.isEmpty())
        detail = o.value(QLatin1String("error")).toString();
    if (detail.isEmpty())
        detail = o.value(QLatin1String("message")).toString();
    if (!detail.isEmpty())
        message += QStringLiteral(": ") + detail.left(300);
    return message;
}
