#ifndef KMIRVANETRANSFER_H
#define KMIRVANETRANSFER_H

#include "kmirvaneerror.h"

#include <QByteArray>
#include <QList>

#include <functional>

class KMirvaneCancelToken;

// One HTTP exchange with a service, run to its end on the calling worker thread.
//
// The body of a 2xx answer is handed to the sink as it arrives; the sink returns false to end
// the exchange early (the answer is complete, or cannot be read). Three timeouts apply:
// connecting, the first byte of the answer's body (counted from the start; a head that comes
// alone does not end this wait) and, once the body has begun, the quiet time between two
// arrivals; an answer that keeps arriving is never cut. A connection that is reset or
// closed before the first byte of the answer is tried once more, and a 429 or 503 answer as
// often as the request allows (rate limits: such an answer comes before any byte of a body has
// reached the sink); nothing is retried once the sink has had a byte. Cancelling the token wakes
// the wait at once and aborts the exchange, which
// closes its connection. Redirects are not followed and only http and https are spoken.
class KMirvaneTransfer
{
public:
    struct Request
    {
        QByteArray url;
        QByteArray method = "POST";
        QList<QByteArray> headers; // "Name: value"; may hold secrets, never logged
        QByteArray body;
        bool hasBody = true;
        int connectTimeoutMs = 10000;
        int firstByteTimeoutMs = 60000;
        int idleTimeoutMs = 60000;
        // How often a 429 or 503 answer is tried again, each time after the wait its
        // Retry-After asks for (1 s when it names none), at most retryAfterMaxMs.
        int rateLimitRetries = 0;
        int retryAfterMaxMs = 10000;
    };

    struct Outcome
    {
        KMirvaneFailure failure; // null when the exchange ended normally or the sink ended it
        int status = 0;
        QByteArray contentType;
        QByteArray errorBody;     // the start of a non-2xx answer's body
        bool sinkStopped = false; // the sink returned false
        bool bodySeen = false;    // the sink was called at least once
        QByteArray retryAfter;    // the answer's Retry-After header, when it has one
        int attempts = 0;
    };

    // Called before the first body bytes of a 2xx answer, with status and content type.
    using Start = std::function<void(int status, const QByteArray& contentType)>;
    using Sink = std::function<bool(const char* bytes, std::size_t size)>;

    static Outcome run(const Request& request, KMirvaneCancelToken& token, const Start& start,
                       const Sink& sink);

    // Once per process, before the first transfer.
    static void initialise();
};

#endif // KMIRVANETRANSFER_H
