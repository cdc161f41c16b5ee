#ifndef KMIRVANEOFFLINEBACKEND_H
#define KMIRVANEOFFLINEBACKEND_H

#include "kmirvanechatbackend.h"

// The default backend: a deterministic local responder that needs no network. It says that it
// is offline, repeats the start of the question, and streams that answer in several pieces.
// Stateless; any thread.
class KMirvaneOfflineBackend : public KMirvaneChatBackend
{
public:
    QString name() const override;
    Result complete(const KMirvaneChatRequest& request, KMirvaneCancelToken& token,
                    const DeltaSink& onDelta) override;

    // The whole answer for a question, as complete() streams it.
    static QString answerFor(const QString& question);
};

#endif // KMIRVANEOFFLINEBACKEND_H
