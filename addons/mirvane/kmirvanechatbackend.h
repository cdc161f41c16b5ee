#ifndef KMIRVANECHATBACKEND_H
#define KMIRVANECHATBACKEND_H

#include "kmirvaneerror.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <functional>

class KMirvaneCancelToken;

// What answers the chat actions: the offline responder or a chat completions service.
//
// complete() runs on a worker thread, for one request, until the answer is complete, has
// failed or is cancelled. It hands each part of the answer to onDelta as it arrives, in order;
// onDelta returns false when the request is over (cancelled), and the backend then stops at
// once. The caller stores the history and sends the final piece.
class KMirvaneChatBackend
{
public:
    struct Result
    {
        KMirvaneFailure failure; // null on success
        QString content;         // the whole answer
        QString finishReason;
        QString model;
        QJsonObject usage;       // token counts, when the service sends them
    };

    using DeltaSink = std::function<bool(const QString& delta)>;

    virtual ~KMirvaneChatBackend() = default;

    // The backend's name in pieces ("offline", "openai").
    virtual QString name() const = 0;

    // messages: [{"role", "content"}], oldest first, the new user message last; image is an
    // image URL to send with the last message, or empty.
    virtual Result complete(const QJsonArray& messages, const QString& image,
                            KMirvaneCancelToken& token, const DeltaSink& onDelta) = 0;
};

#endif // KMIRVANECHATBACKEND_H
