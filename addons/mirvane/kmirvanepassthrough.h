#ifndef KMIRVANEPASSTHROUGH_H
#define KMIRVANEPASSTHROUGH_H

#include "kmirvaneconfig.h"

#include <QJsonObject>
#include <QString>

class KMirvaneReply;

// The HTTP pass-through: a request whose request object has "use_http" true and an "api_path"
// goes as "api_method" (POST when absent) to {service_base_url}{api_path}, with the data
// object as its JSON body (GET sends none). An event-stream or newline-delimited JSON answer
// becomes one piece per event or line, a plain JSON answer one piece; the last piece carries
// the final flag, so each piece is sent once the next one (or the end) has arrived.
//
// The path may only name a path on the configured service: it must start with "/" and may not
// hold "//", "@", "\", "%2f", "%5c", "://", a ".." segment, blanks or control characters (CR,
// LF). Stateless;
// any worker thread.
class KMirvanePassThrough
{
public:
    static void run(const KMirvaneConfig& config, const QJsonObject& request,
                    const QJsonObject& data, KMirvaneReply& reply);

    // True when path may be appended to the service's base URL; reason says why not.
    static bool isSafePath(const QString& path, QString* reason);
};

#endif // KMIRVANEPASSTHROUGH_H
