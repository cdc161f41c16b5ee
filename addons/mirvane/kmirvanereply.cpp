/*
 * Turns the outcome of one request into pieces for its stream callback and closes that stream
 * exactly once. A piece passes through deliver(), which adds the request id, to deliverWithId(),
 * which sets m_done on the last one and runs the callback; finishMembers() writes the id into the
 * text itself and skips deliver(). Once m_done is set, later calls to send(), finish(),
 * finishMembers() and fail() deliver nothing. The cancel token picks the ending: an answer or an
 * error goes out as the final piece only after the token's finish() returned true, otherwise the
 * cancelled piece takes its place.
 */
#include "kmirvanereply.h"

#include "kmirvanecanceltoken.h"
#include "kmirvanelog.h"

#include <QJsonDocument>
#include <QJsonValue>

namespace {

// text as a JSON string (quotes and escapes), UTF-8, appended to out.
void appendJsonString(QByteArray& out, const QString& text)
{
    static const char hex[] = "0123456789abcdef";
    out += '"';
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if (u == '"' || u == '\\') {
            out += '\\';
            out += static_cast<char>(u);
        } else if (u >= 0x20 && u < 0x80) {
            out += static_cast<char>(u);
        } else {
            // Controls and everything past ASCII as \uXXXX: a surrogate pair stays a pair.
            out += "\\u";
            out += hex[u >> 12];
            out += hex[(u >> 8) & 0xf];
            out += hex[(u >> 4) & 0xf];
            out += hex[u & 0xf];
        }
    }
    out += '"';
}

} // namespace

KMirvaneReply::KMirvaneReply(IMirvaneClient::StreamCallback stream, QString requestId,
                             KMirvaneCancelToken& token)
    : m_stream(std::move(stream))
    , m_requestId(std::move(requestId))
    , m_token(&token)
{
}

KMirvaneReply::~KMirvaneReply()
{
    // The callback can still run from here, so whatever it uses must be alive when the reply is
    // destroyed.
    if (!m_done)
        fail(KMirvaneError::BadResponse, QStringLiteral("the request ended without an answer"));
}

bool KMirvaneReply::isCancelled() const
{
    return m_token->isCancelled();
}

bool KMirvaneReply::send(QJsonObject piece)
{
    if (m_done)
        return false;
    if (m_token->isCancelled()) {
        deliverCancelled();
        return false;
    }
    deliver(std::move(piece), false);
    return true;
}

void KMirvaneReply::finish(QJsonObject piece)
{
    if (m_done)
        return;
    if (!m_token->finish()) {
        deliverCancelled();
        return;
    }
    deliver(std::move(piece), true);
}

void KMirvaneReply::finishMembers(const QByteArray& members)
{
    if (m_done)
        return;
    if (!m_token->finish()) {
        deliverCancelled();
        return;
    }
    QByteArray text;
    // The fixed text takes 18 bytes: two braces, the comma, 13 for the key with its colon and two
    // quotes. The rest is room for an escape; a longer id only makes the array grow.
    text.reserve(members.size() + m_requestId.size() + 24);
    text += '{';
    text += members;
    if (!members.isEmpty())
        text += ',';
    text += "\"request_id\":";
    appendJsonString(text, m_requestId);
    text += '}';
    // The members must form valid JSON once wrapped in braces: text that does not parse gives an
    // empty object here, without even the request id.
    deliverWithId(QJsonDocument::fromJson(text).object(), true);
}

void KMirvaneReply::fail(const KMirvaneFailure& failure)
{
    if (m_done)
        return;
    // A failure that already carries the cancelled code does not ask the token to finish; both
    // cases mark the token cancelled and end alike.
    if (failure.code == QLatin1String(KMirvaneError::Cancelled) || !m_token->finish()) {
        qCInfo(lcMirvane).noquote() << QStringLiteral("request \"%1\" cancelled").arg(m_requestId);
        m_token->cancel();
        deliverCancelled();
        return;
    }
    // The detail of a failure; the module logs the one warning per failed request.
    qCInfo(lcMirvane).noquote() << QStringLiteral("request \"%1\" failed: %2, HTTP status %3: %4")
                                       .arg(m_requestId, failure.code,
                                            failure.httpStatus ? QString::number(failure.httpStatus)
                                                               : QStringLiteral("none"),
                                            failure.message);
    QJsonObject error{{QStringLiteral("code"), failure.code},
                      {QStringLiteral("message"), failure.message}};
    if (failure.httpStatus)
        error.insert(QStringLiteral("status"), failure.httpStatus);
    deliver(QJsonObject{{QStringLiteral("error"), error}}, true);
}

void KMirvaneReply::fail(const char* code, const QString& message)
{
    fail(KMirvaneFailure{QString::fromLatin1(code), message, 0});
}

void KMirvaneReply::deliverCancelled()
{
    const QJsonObject error{
        {QStringLiteral("code"), QLatin1String(KMirvaneError::Cancelled)},
        {QStringLiteral("message"), QStringLiteral("the request was cancelled")}};
    deliver(QJsonObject{{QStringLiteral("error"), error}}, true);
}

void KMirvaneReply::deliver(QJsonObject piece, bool last)
{
    piece.insert(QStringLiteral("request_id"), m_requestId);
    deliverWithId(piece, last);
}

void KMirvaneReply::deliverWithId(const QJsonObject& piece, bool last)
{
    // Set before the callback runs, so a callback that leads back into this reply finds it closed
    // and cannot send a second final piece.
    if (last)
        m_done = true;
    if (m_stream)
        m_stream(QJsonValue(piece), last);
}
