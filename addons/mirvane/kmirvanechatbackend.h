#ifndef KMIRVANECHATBACKEND_H
#define KMIRVANECHATBACKEND_H

#include "kmirvaneerror.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <functional>

class KMirvaneCancelToken;

// One chat completion to make: what the chat actions hand to a backend.
struct KMirvaneChatRequest
{
    // [{"role", "content"}], oldest first, the new user message last. A system message of the
    // session or instruction, when there is one, comes first.
    QJsonArray messages;
    QString image;        // an image URL to send with the last message, or empty
    QString provider;     // the provider the request names; empty means the default one
    QString model;        // the model the request or session names; empty means the provider's
    QString systemPrompt; // the session's system prompt; empty means the provider's configured one
    // Checked sampling fields, sent in the request body as they are: "temperature", "top_p",
    // "max_tokens", "stop", "seed".
    QJsonObject parameters;
};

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
        QJsonObject usage;    // token counts, when the service sends them
        QJsonArray toolCalls; // the tool calls of the answer, assembled from the deltas
        QString reasoning;    // the whole reasoning text, when the service sends one
    };

    // One part of the answer as it arrives: content text, reasoning text, or both (either may be
    // empty).
    using DeltaSink = std::function<bool(const QString& content, const QString& reasoning)>;

    virtual ~KMirvaneChatBackend() = default;

    // The backend's name in pieces ("offline", "openai").
    virtual QString name() const = 0;

    virtual Result complete(const KMirvaneChatRequest& request, KMirvaneCancelToken& token,
                            const DeltaSink& onDelta) = 0;
};

#endif // KMIRVANECHATBACKEND_H
