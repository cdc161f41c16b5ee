#include "kmirvanereply.h"

#include "kmirvanecanceltoken.h"
#include "kmirvanelog.h"

#include <QJsonValue>

KMirvaneReply::KMirvaneReply(IMirvaneClient::StreamCallback stream, QString requestId,
                             std::shared_ptr<KMirvaneCancelToken> token)
    : m_stream(std::move(stream))
    , m_requestId(std::move(requestId))
    , m_token(std::move(token))
{
}

KMirvaneReply::~KMirvaneReply()
{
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

void KMirvaneReply::fail(const KMirvaneFailure& failure)
{
    if (m_done)
        return;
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
    if (last)
        m_done = true;
    piece.insert(QStringLiteral("request_id"), m_requestId);
    if (m_stream)
        m_stream(QJsonValue(piece), last);
}
