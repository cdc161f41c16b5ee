/*
 * Forwards a request to the configured service and relays its answer to the reply piece by piece.
 * run() checks the configuration, path, method and key before it opens a connection, and each
 * refusal ends the reply with fail(). The content type then selects how the sink cuts the bytes:
 * events, lines or one JSON document. Streamed pieces pass through push(), which holds the newest
 * one back so that the last can go to finish(), or out through send() ahead of a failure.
 */
#include "kmirvanepassthrough.h"

#include "kmirvanecanceltoken.h"
#include "keventstreamparser.h"
#include "kmirvanehttperror.h"
#include "kmirvanereply.h"
#include "kndjsonparser.h"
#include "kmirvanetransfer.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <optional>

namespace {

enum class Kind { EventStream, Ndjson, Json };

// Prefix tests make parameters such as a charset irrelevant. An unknown or missing type is treated
// as JSON, and run() reports it if the body does not parse.
Kind kindOf(const QByteArray& contentType)
{
    const QByteArray type = contentType.toLower();
    if (type.startsWith("text/event-stream"))
        return Kind::EventStream;
    if (type.startsWith("application/x-ndjson") || type.startsWith("application/ndjson")
        || type.startsWith("application/jsonl") || type.startsWith("application/x-jsonlines"))
        return Kind::Ndjson;
    return Kind::Json;
}

// One event or line as a piece: a JSON object stays as it is, anything else is wrapped.
QJsonObject pieceOf(const QByteArray& text, const QString& eventType)
{
    // An object passes through, [1,2] becomes {"data":[1,2]}, and text that does not parse, such
    // as hello, becomes {"data":"hello"}.
    const QJsonDocument document = QJsonDocument::fromJson(text);
    QJsonObject piece;
    if (document.isObject()) {
        piece = document.object();
    } else if (!document.isNull()) {
        piece.insert(QStringLiteral("data"),
                     document.isArray() ? QJsonValue(document.array())
                                        : QJsonValue(QString::fromUtf8(text)));
    } else {
        piece.insert(QStringLiteral("data"), QString::fromUtf8(text));
    }
    // "message" is the default type of server-sent events and says nothing, so it is left out.
    // Another type is written to "event", replacing a key of that name in the service's own
    // object.
    if (!eventType.isEmpty() && eventType != QLatin1String("message"))
        piece.insert(QStringLiteral("event"), eventType);
    return piece;
}

const char* const methods[] = {"GET", "POST", "PUT", "PATCH", "DELETE"};

} // namespace

// Judges a path that run() appends directly to the base URL. The reason is written only on
// refusal.
bool KMirvanePassThrough::isSafePath(const QString& path, QString* reason)
{
    const auto no = [reason](const QString& why) {
        *reason = why;
        return false;
    };
    // Without the leading slash the text could run on into the host or port: a base ending in
    // ":80" plus "80/x" would address port 8080.
    if (!path.startsWith(QLatin1Char('/')))
        return no(QStringLiteral("\"api_path\" must start with \"/\""));
    if (path.contains(QLatin1String("//")))
        return no(QStringLiteral("\"api_path\" may not hold \"//\""));
    if (path.contains(QLatin1Char('@')))
        return no(QStringLiteral("\"api_path\" may not hold \"@\""));
    if (path.contains(QLatin1Char('\\')))
        return no(QStringLiteral("\"api_path\" may not hold \"\\\""));
    // A server that decodes the path before it routes would see these as "/" and "\".
    if (path.contains(QLatin1String("%2f"), Qt::CaseInsensitive)
        || path.contains(QLatin1String("%5c"), Qt::CaseInsensitive))
        return no(
            QStringLiteral("\"api_path\" may not hold an encoded \"/\" or \"\\\" (%2f, %5c)"));
    if (path.contains(QLatin1String("://")))
        return no(QStringLiteral("\"api_path\" may not hold a scheme"));
    for (const QChar c : path) {
        // Values below 0x21 cover the blank and the control characters, line breaks among them;
        // isSpace() adds Unicode blanks such as U+00A0.
        if (c.unicode() < 0x21 || c.unicode() == 0x7f || c.isSpace())
            return no(QStringLiteral("\"api_path\" may not hold blanks or control characters"));
    }
    // Only the path part is searched for "..", so "/a?x=../b" passes this check, while "/a/../b"
    // gives the segments "", "a", "..", "b" and is refused.
    const QString pathOnly = path.section(QLatin1Char('?'), 0, 0).section(QLatin1Char('#'), 0, 0);
    const QStringList segments = pathOnly.split(QLatin1Char('/'));
    for (const QString& segment : segments) {
        // Whole segments are compared, so a name such as "a..b" is allowed. The other three forms
        // are ".." with one or both dots percent-encoded.
        if (segment == QLatin1String("..")
            || segment.compare(QLatin1String("%2e%2e"), Qt::CaseInsensitive) == 0
            || segment.compare(QLatin1String(".%2e"), Qt::CaseInsensitive) == 0
            || segment.compare(QLatin1String("%2e."), Qt::CaseInsensitive) == 0)
            return no(QStringLiteral("\"api_path\" may not hold a \"..\" segment"));
    }
    if (path.contains(QLatin1Char('#')))
        return no(QStringLiteral("\"api_path\" may not hold \"#\""));
    return true;
}

void KMirvanePassThrough::run(const KMirvaneConfig& config, const QJsonObject& request,
                              const QJsonObject& data, KMirvaneReply& reply)
{
    if (config.serviceBaseUrl.isEmpty()) {
        reply.fail(
            KMirvaneError::BadConfig,
            QStringLiteral("the request asks for HTTP but no \"service_base_url\" is configured"));
        return;
    }
    // A missing or non-string value reads as an empty string, which fails the test for the leading
    // "/".
    const QString path = request.value(QLatin1String("api_path")).toString();
    QString reason;
    if (!isSafePath(path, &reason)) {
        reply.fail(KMirvaneError::BadData, reason);
        return;
    }
    // POST stands when the method is absent, null or an empty string. Other strings are compared
    // in upper case, so "get" works, and a value of another type is refused further down.
    QByteArray method = "POST";
    const QJsonValue methodValue = request.value(QLatin1String("api_method"));
    if (methodValue.isString() && !methodValue.toString().isEmpty()) {
        method = methodValue.toString().toUpper().toLatin1();
        bool known = false;
        for (const char* m : methods)
            known = known || method == m;
        if (!known) {
            reply.fail(KMirvaneError::BadData,
                       QStringLiteral("\"api_method\" must be GET, POST, PUT, PATCH or DELETE"));
            return;
        }
    } else if (!methodValue.isUndefined() && !methodValue.isNull() && !methodValue.isString()) {
        reply.fail(KMirvaneError::BadData, QStringLiteral("\"api_method\" must be a string"));
        return;
    }

    KMirvaneTransfer::Request http;
    http.url = (config.serviceBaseUrl + path).toUtf8();
    http.method = method;
    // Only GET goes without a body; DELETE carries the data as well.
    http.hasBody = method != "GET";
    http.body = QJsonDocument(data).toJson(QJsonDocument::Compact);
    http.connectTimeoutMs = config.connectTimeoutMs;
    http.firstByteTimeoutMs = config.firstByteTimeoutMs;
    http.idleTimeoutMs = config.idleTimeoutMs;
    http.headers << "Content-Type: application/json"
                 << "Accept: text/event-stream, application/x-ndjson, application/json";
    // Copies an optional field of the request into a header. A value with a line break would start
    // another header, so it is left out without failing the request.
    const auto header = [&](const char* name, const char* key) {
        const QString value = request.value(QLatin1String(key)).toString();
        if (!value.isEmpty() && !value.contains(QLatin1Char('\r'))
            && !value.contains(QLatin1Char('\n')))
            http.headers << QByteArray(name) + ": " + value.toUtf8();
    };
    header("X-Request-Id", "request_id");
    header("X-Api-Version", "api_ver");
    QByteArray serviceKey;
    if (!config.serviceApiKeyEnv.isEmpty()) {
        const QByteArray key = qgetenv(config.serviceApiKeyEnv.toLocal8Bit().constData());
        if (key.isEmpty()) {
            reply.fail(KMirvaneError::BadConfig,
                       QStringLiteral("the environment variable %1 that should hold the service's "
                                      "key is not set")
                           .arg(config.serviceApiKeyEnv));
            return;
        }
        if (!KMirvaneHttpError::isHeaderValue(key)) {
            reply.fail(KMirvaneError::BadConfig,
                       QStringLiteral("the service's key in the environment variable %1 holds a "
                                      "line break or another control character")
                           .arg(config.serviceApiKeyEnv));
            return;
        }
        http.headers << "Authorization: Bearer " + key;
        // Kept so that the key can be cut out of a failure message after the transfer.
        serviceKey = key;
    }

    Kind kind = Kind::Json;
    KEventStreamParser events;
    KNdjsonParser lines;
    QByteArray whole;
    std::optional<QJsonObject> held; // the newest piece, sent once its successor is known
    KMirvaneFailure readFailure;
    bool done = false;

    // Sends the previous piece and holds the new one: for A, B, C, A goes out when B arrives, B
    // when C arrives, and C is left for finish(). False means that the reply took no more, which
    // stops the transfer.
    const auto push = [&](QJsonObject piece) {
        if (held && !reply.send(*held))
            return false;
        held = std::move(piece);
        return true;
    };
    const auto pushLines = [&](const std::vector<std::string>& out) {
        for (const std::string& line : out) {
            if (!push(pieceOf(QByteArray::fromStdString(line), QString())))
                return false;
        }
        return true;
    };
    const auto start = [&](int, const QByteArray& contentType) { kind = kindOf(contentType); };
    // Returns false so that the sink can note the failure and stop the transfer in one statement.
    const auto unreadable = [&](const QString& what) {
        readFailure = {QLatin1String(KMirvaneError::BadResponse), what, 0};
        return false;
    };
    const auto sink = [&](const char* bytes, std::size_t size) {
        switch (kind) {
        case Kind::EventStream: {
            std::vector<KEventStreamParser::Event> out;
            if (!events.feed(bytes, size, out))
                return unreadable(QStringLiteral("the service sent an event that is too large"));
            for (const KEventStreamParser::Event& e : out) {
                // The end mark is not passed on; the piece before it is still in held and becomes
                // the final one.
                if (e.data == "[DONE]") {
                    done = true;
                    return false;
                }
                if (!push(
                        pieceOf(QByteArray::fromStdString(e.data), QString::fromStdString(e.type))))
                    return false;
            }
            return true;
        }
        case Kind::Ndjson: {
            std::vector<std::string> out;
            if (!lines.feed(bytes, size, out))
                return unreadable(QStringLiteral("the service sent a line that is too long"));
            return pushLines(out);
        }
        case Kind::Json:
            // A JSON document can be parsed only when complete, so it is collected, and the
            // transfer stops once more than 16 MiB have come in.
            whole.append(bytes, static_cast<int>(size));
            return whole.size() <= (16 << 20);
        }
        return false;
    };

    const KMirvaneTransfer::Outcome outcome =
        KMirvaneTransfer::run(http, reply.token(), start, sink);
    // Comes before the other checks, so a cancelled request is reported as cancelled and its held
    // piece is dropped.
    if (reply.isCancelled()) {
        reply.fail(KMirvaneError::Cancelled, QString());
        return;
    }
    // The transfer's failure comes first; either way the held piece goes out before it.
    KMirvaneFailure failure = outcome.failure.isNull() ? readFailure : outcome.failure;
    if (!outcome.failure.isNull() && failure.code == QLatin1String(KMirvaneError::HttpStatus))
        failure.message = KMirvaneHttpError::describe(outcome.status, outcome.errorBody);
    if (!failure.isNull()) {
        failure.message = KMirvaneHttpError::redact(failure.message, serviceKey);
        if (held)
            reply.send(*held);
        reply.fail(failure);
        return;
    }
    // A reply that is already closed must get neither the held piece nor a finish().
    if (!reply.isOpen())
        return;
    // The last line may come without a line break and still sit in the parser. It goes through
    // push() so that the piece held before it is sent first.
    if (kind == Kind::Ndjson && !done) {
        std::vector<std::string> out;
        lines.finish(out);
        pushLines(out);
    }
    if (kind == Kind::Json) {
        const QJsonDocument document = QJsonDocument::fromJson(whole);
        // An empty body is a valid answer and becomes an empty object; it is tested first because
        // it would not parse as JSON.
        if (whole.trimmed().isEmpty()) {
            held = QJsonObject();
        } else if (document.isNull()) {
            reply.fail(KMirvaneError::BadResponse,
                       QStringLiteral("the service's answer is not JSON"));
            return;
        } else {
            held = pieceOf(whole, QString());
        }
    }
    // A stream without a single piece still has to end the reply, so an empty object stands in.
    if (!held)
        held = QJsonObject();
    reply.finish(*held);
}
