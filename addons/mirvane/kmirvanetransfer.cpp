/*
 * Runs an HTTP request through libcurl's multi interface, so that one thread can drive the
 * transfer and still be woken by a cancel. run loops over attempt, which builds fresh handles,
 * pumps them and turns the result into an Outcome; run then decides whether to repeat at once,
 * repeat after waitUnlessCancelled, or stop. During an attempt the curl callbacks share an
 * Exchange, which carries arrival times to the timeout checks and body bytes to the sink. The
 * token's waker points at the current multi handle and has to be cleared before that handle is
 * freed.
 */
#include "kmirvanetransfer.h"

#include "kmirvanecanceltoken.h"

#include <QDateTime>

#include <curl/curl.h>

#include <chrono>
#include <mutex>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t errorBodyLimit = 16 * 1024;

// Borrowed pointers and progress flags for one attempt. It lives on attempt's stack and curl holds
// its address, so it must outlast the transfer.
struct Exchange
{
    CURL* easy = nullptr;
    KMirvaneCancelToken* token = nullptr;
    const KMirvaneTransfer::Start* start = nullptr;
    const KMirvaneTransfer::Sink* sink = nullptr;
    KMirvaneTransfer::Outcome* outcome = nullptr;
    Clock::time_point lastArrival;
    bool anyByte = false;   // a byte of the answer's head or body has come
    bool firstByte = false; // a byte of the body has come: the first-byte wait is over
    bool started = false;
    bool successStatus = false;
};

// Does its work once per attempt, from the first body byte or, for an answer without a body, after
// the loop. Either way the easy handle must still be alive.
void readStatus(Exchange* x)
{
    if (x->started)
        return;
    x->started = true;
    long status = 0;
    curl_easy_getinfo(x->easy, CURLINFO_RESPONSE_CODE, &status);
    const char* type = nullptr;
    curl_easy_getinfo(x->easy, CURLINFO_CONTENT_TYPE, &type);
    x->outcome->status = static_cast<int>(status);
    // curl owns the type string and frees it with the easy handle, hence the copy.
    x->outcome->contentType = type ? QByteArray(type) : QByteArray();
    x->successStatus = status >= 200 && status < 300;
    if (x->successStatus && *x->start)
        (*x->start)(x->outcome->status, x->outcome->contentType);
}

size_t onHeader(char* bytes, size_t size, size_t count, void* context)
{
    auto* x = static_cast<Exchange*>(context);
    x->anyByte = true;
    x->lastArrival = Clock::now();
    const QByteArray line(bytes, static_cast<int>(size * count));
    if (line.startsWith("HTTP/"))
        x->outcome->retryAfter.clear(); // a new answer's head (after 100 Continue, say)
    else if (line.toLower().startsWith("retry-after:"))
        x->outcome->retryAfter = line.mid(12).trimmed();
    return size * count;
}

size_t onBody(char* bytes, size_t size, size_t count, void* context)
{
    auto* x = static_cast<Exchange*>(context);
    const size_t length = size * count;
    x->anyByte = true;
    x->firstByte = true;
    x->lastArrival = Clock::now();
    // Returning 0 for a non-empty chunk makes curl stop with CURLE_WRITE_ERROR; attempt then tells
    // a cancel from a stopped sink by the token and sinkStopped.
    if (x->token->isCancelled())
        return 0;
    readStatus(x);
    if (!x->successStatus) {
        QByteArray& body = x->outcome->errorBody;
        // With 16000 bytes held, a chunk of 1000 adds just 384. The rest is still reported as
        // consumed, so the transfer ends normally and the status decides the failure.
        if (static_cast<size_t>(body.size()) < errorBodyLimit)
            body.append(bytes, static_cast<int>(std::min(length, errorBodyLimit - body.size())));
        return length;
    }
    x->outcome->bodySeen = true;
    if (!(*x->sink)(bytes, length)) {
        x->outcome->sinkStopped = true;
        return 0;
    }
    return length;
}

// Meant for the cancelling thread: curl_multi_wakeup may be called while another thread is inside
// curl_multi_poll, and a wakeup sent just before the poll makes that poll return at once.
void wake(void* multi)
{
    curl_multi_wakeup(static_cast<CURLM*>(multi));
}

KMirvaneFailure failure(const char* code, const QString& message)
{
    return {QLatin1String(code), message, 0};
}

bool isResetBeforeAnswer(CURLcode code)
{
    return code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR || code == CURLE_GOT_NOTHING;
}

// One attempt. True when it may be repeated (reset before the first byte).
bool attempt(const KMirvaneTransfer::Request& request, KMirvaneCancelToken& token,
             const KMirvaneTransfer::Start& start, const KMirvaneTransfer::Sink& sink,
             KMirvaneTransfer::Outcome& outcome)
{
    // The count survives the reset; all else from an earlier attempt is dropped, so a stale status
    // or error body cannot leak into this one.
    const int attempts = outcome.attempts;
    outcome = KMirvaneTransfer::Outcome();
    outcome.attempts = attempts + 1;
    CURL* easy = curl_easy_init();
    CURLM* multi = curl_multi_init();
    if (!easy || !multi) {
        if (easy)
            curl_easy_cleanup(easy);
        if (multi)
            curl_multi_cleanup(multi);
        outcome.failure = failure(KMirvaneError::BackendUnreachable,
                                  QStringLiteral("cannot set up an HTTP transfer"));
        return false;
    }

    Exchange x;
    x.easy = easy;
    x.token = &token;
    x.start = &start;
    x.sink = &sink;
    x.outcome = &outcome;

    char errorText[CURL_ERROR_SIZE] = {};
    curl_slist* headers = nullptr;
    for (const QByteArray& h : request.headers)
        headers = curl_slist_append(headers, h.constData());
    // An empty Expect header stops curl from sending "Expect: 100-continue" with larger bodies and
    // waiting for the interim answer.
    headers = curl_slist_append(headers, "Expect:");

    curl_easy_setopt(easy, CURLOPT_URL, request.url.constData());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connectTimeoutMs));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &x);
    if (request.method == "GET") {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
        if (request.method != "POST")
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.constData());
        if (request.hasBody) {
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
            // curl keeps this pointer instead of copying the bytes, so request.body must stay
            // unchanged until the transfer is over.
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.constData());
        } else if (request.method == "POST") {
            // An explicit empty body; without it curl would ask the read callback, by default
            // stdin, for the data.
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, 0L);
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
        }
    }

    curl_multi_add_handle(multi, easy);
    token.setWaker(&wake, multi);

    const Clock::time_point begun = Clock::now();
    CURLcode result = CURLE_OK;
    bool done = false;
    bool cancelled = false;
    bool timedOut = false;
    QString timeoutText;
    while (!done) {
        // Checked before each round, since a wakeup ends the poll without saying why.
        if (token.isCancelled()) {
            cancelled = true;
            break;
        }
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg == CURLMSG_DONE) {
                result = message->data.result;
                done = true;
            }
        }
        if (done || running == 0) {
            done = true;
            break;
        }
        const Clock::time_point now = Clock::now();
        Clock::time_point deadline;
        if (!x.firstByte) {
            deadline = begun + std::chrono::milliseconds(request.firstByteTimeoutMs);
            timeoutText = QStringLiteral("no answer within %1 ms").arg(request.firstByteTimeoutMs);
        } else {
            deadline = x.lastArrival + std::chrono::milliseconds(request.idleTimeoutMs);
            timeoutText = QStringLiteral("the answer stalled for %1 ms").arg(request.idleTimeoutMs);
        }
        if (now >= deadline) {
            timedOut = true;
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        // The cast rounds down, so one is added: with 0.4 ms left the poll waits 1 ms instead of
        // spinning on 0. A long wait is cut into steps of at most 1000 ms.
        const int waitMs = static_cast<int>(std::min<long long>(left.count() + 1, 1000));
        curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
    }

    token.setWaker(nullptr, nullptr);
    curl_multi_remove_handle(multi, easy);
    // A 204, for example, never reaches onBody; its status and content type are read here, before
    // the easy handle goes.
    if (!x.started && result == CURLE_OK && done)
        readStatus(&x);
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
    curl_slist_free_all(headers);

    // A cancel seen in onBody shows up as a write error, one seen in the loop sets the flag; both
    // give the same failure.
    if (cancelled || (result == CURLE_WRITE_ERROR && token.isCancelled())) {
        outcome.failure =
            failure(KMirvaneError::Cancelled, QStringLiteral("the request was cancelled"));
        return false;
    }
    if (timedOut) {
        outcome.failure = failure(KMirvaneError::Timeout, timeoutText);
        return false;
    }
    // The exchange ended as the sink wished, so the failure stays null although result is
    // CURLE_WRITE_ERROR.
    if (outcome.sinkStopped)
        return false;
    const QString reason = QString::fromUtf8(*errorText ? errorText : curl_easy_strerror(result));
    switch (result) {
    case CURLE_OK:
        if (outcome.status < 200 || outcome.status >= 300) {
            outcome.failure = {
                QLatin1String(KMirvaneError::HttpStatus),
                QStringLiteral("the service answered with HTTP status %1").arg(outcome.status),
                outcome.status};
        }
        return false;
    case CURLE_OPERATION_TIMEDOUT:
        outcome.failure = failure(KMirvaneError::Timeout, reason);
        return false;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
        outcome.failure = failure(KMirvaneError::BackendUnreachable, reason);
        return false;
    default:
        break;
    }
    // Without a single byte of the answer the error counts as unreachable, and the three reset
    // codes let run try again; after some bytes it is a lost connection and final.
    if (!x.anyByte) {
        outcome.failure = failure(KMirvaneError::BackendUnreachable, reason);
        return isResetBeforeAnswer(result);
    }
    outcome.failure =
        failure(KMirvaneError::ConnectionLost,
                QStringLiteral("the connection broke during the answer: %1").arg(reason));
    return false;
}

bool isRateLimited(const KMirvaneTransfer::Outcome& outcome)
{
    return outcome.failure.code == QLatin1String(KMirvaneError::HttpStatus) && !outcome.bodySeen
        && (outcome.status == 429 || outcome.status == 503);
}

// The wait a Retry-After value asks for: seconds, or an HTTP date; 1 s when it says nothing
// readable. Never more than maxMs.
int retryDelayMs(const QByteArray& value, int maxMs)
{
    qint64 ms = 1000;
    bool isNumber = false;
    const qint64 seconds = value.toLongLong(&isNumber);
    if (isNumber && seconds >= 0) {
        // The comparison comes before the multiplication so that a huge number cannot overflow.
        // With maxMs 10000, "5" gives 5000, while "30" exceeds 11 and gives 10000.
        ms = seconds > maxMs / 1000 + 1 ? qint64(maxMs) : seconds * 1000;
    } else {
        QString text = QString::fromLatin1(value);
        // Qt's RFC 2822 parser expects a numeric offset where HTTP dates end in GMT. A date
        // already past gives 0; an unreadable value leaves the 1000 ms.
        text.replace(QLatin1String(" GMT"), QLatin1String(" +0000"));
        const QDateTime when = QDateTime::fromString(text, Qt::RFC2822Date);
        if (when.isValid())
            ms = std::max<qint64>(0, QDateTime::currentDateTimeUtc().msecsTo(when));
    }
    return static_cast<int>(std::min<qint64>(ms, maxMs));
}

// Waits ms unless the token is cancelled first; false when it was.
bool waitUnlessCancelled(KMirvaneCancelToken& token, int ms)
{
    // A multi handle without transfers serves as a sleep that wake can interrupt; if none can be
    // made, the wait is skipped.
    CURLM* multi = curl_multi_init();
    if (!multi)
        return !token.isCancelled();
    token.setWaker(&wake, multi);
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (token.isCancelled())
            break;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0)
            break;
        curl_multi_poll(multi, nullptr, 0,
                        static_cast<int>(std::min<long long>(left.count(), 1000)), nullptr);
    }
    token.setWaker(nullptr, nullptr);
    curl_multi_cleanup(multi);
    return !token.isCancelled();
}

} // namespace

void KMirvaneTransfer::initialise()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// With rateLimitRetries 2 there are at most four attempts: the first, one after a reset and two
// after rate limits. The two allowances are counted separately and neither is refilled.
KMirvaneTransfer::Outcome KMirvaneTransfer::run(const Request& request, KMirvaneCancelToken& token,
                                                const Start& start, const Sink& sink)
{
    initialise();
    Outcome outcome;
    bool resetRetried = false;
    int rateLimited = 0;
    for (;;) {
        const bool reset = attempt(request, token, start, sink, outcome);
        if (token.isCancelled())
            break;
        if (reset && !resetRetried) {
            resetRetried = true;
            continue;
        }
        if (!isRateLimited(outcome) || rateLimited >= request.rateLimitRetries)
            break;
        ++rateLimited;
        if (!waitUnlessCancelled(token,
                                 retryDelayMs(outcome.retryAfter, request.retryAfterMaxMs))) {
            // Replaces the HTTP status failure of the last attempt, which would otherwise hide the
            // cancel.
            outcome.failure =
                failure(KMirvaneError::Cancelled, QStringLiteral("the request was cancelled"));
            break;
        }
    }
    return outcome;
}
