#ifndef KMIRVANEREPLY_H
#define KMIRVANEREPLY_H

#include "imirvaneclient.h"
#include "kmirvaneerror.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

class KMirvaneCancelToken;

// The answer side of one request: the only way pieces reach the request's stream callback.
//
// It keeps the contract that every request ends with exactly one piece whose flag is true:
// pieces after the final one are dropped, a cancelled request ends with the "cancelled" error
// piece and nothing after it, and a reply destroyed while still open ends with an error piece.
// Every piece carries the request's "request_id". Used by the one worker thread that serves
// the request, so its pieces are delivered one at a time and in order.
class KMirvaneReply
{
public:
    // token belongs to the request and outlives the reply.
    KMirvaneReply(IMirvaneClient::StreamCallback stream, QString requestId,
                  KMirvaneCancelToken& token);
    ~KMirvaneReply();

    KMirvaneReply(const KMirvaneReply&) = delete;
    KMirvaneReply& operator=(const KMirvaneReply&) = delete;

    // Delivers a piece that is not the last. False when the request is over (finished or
    // cancelled, in which case the cancelled piece has just been sent): the caller stops.
    bool send(QJsonObject piece);

    // Delivers the final piece, or the cancelled piece when the request was cancelled first.
    void finish(QJsonObject piece);

    // The same for a final piece known as the JSON text of its members (UTF-8, without the
    // braces and without "request_id", which the reply adds): the piece's text is written once
    // and parsed once, far fewer allocations than inserting the request id into a built object.
    void finishMembers(const QByteArray& members);

    // Ends the request with an error piece, and logs the failure as a warning (its code, HTTP
    // status, request id and message, which must hold no key).
    void fail(const KMirvaneFailure& failure);
    void fail(const char* code, const QString& message);

    bool isOpen() const { return !m_done; }
    bool isCancelled() const;
    const QString& requestId() const { return m_requestId; }
    KMirvaneCancelToken& token() const { return *m_token; }

private:
    void deliver(QJsonObject piece, bool last);
    void deliverWithId(const QJsonObject& piece, bool last);
    void deliverCancelled();

    IMirvaneClient::StreamCallback m_stream;
    QString m_requestId;
    KMirvaneCancelToken* m_token;
    bool m_done = false;
};

#endif // KMIRVANEREPLY_H
