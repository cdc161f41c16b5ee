#ifndef KMIRVANEHTTPERROR_H
#define KMIRVANEHTTPERROR_H

#include <QByteArray>
#include <QString>

// The readable messages of error pieces about a service's answer.
namespace KMirvaneHttpError {
// "the service answered with HTTP status N", followed by the service's own error message
// when its body is a JSON object that carries one ({"error": {"message"}} or {"message"}),
// shortened to a few hundred characters.
QString describe(int status, const QByteArray& body);

// text with every occurrence of secret (when not empty) and every "Bearer <token>" replaced by
// "[redacted]": a service's error text may echo the key it was sent, and no such text leaves
// the plug-in unredacted.
QString redact(QString text, const QByteArray& secret);

// True when value may go into a header line: no CR, LF or other control character (a key that
// holds one would add header lines of its own).
bool isHeaderValue(const QByteArray& value);
} // namespace KMirvaneHttpError

#endif // KMIRVANEHTTPERROR_H
