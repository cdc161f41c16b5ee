#ifndef KMIRVANEHTTPERROR_H
#define KMIRVANEHTTPERROR_H

#include <QByteArray>
#include <QString>

// The readable message of an http_status error piece.
namespace KMirvaneHttpError {
// "the service answered with HTTP status N", followed by the service's own error message
// when its body is a JSON object that carries one ({"error": {"message"}} or {"message"}),
// shortened to a few hundred characters.
QString describe(int status, const QByteArray& body);
} // namespace KMirvaneHttpError

#endif // KMIRVANEHTTPERROR_H
