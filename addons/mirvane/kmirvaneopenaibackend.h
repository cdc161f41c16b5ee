#ifndef KMIRVANEOPENAIBACKEND_H
#define KMIRVANEOPENAIBACKEND_H

#include "kmirvanechatbackend.h"
#include "kmirvaneconfig.h"

// The backend for one provider that speaks the chat completions API: POST
// {base_url}/v1/chat/completions with "stream": true, read as server-sent events. Each
// choices[0].delta becomes a delta (its content, and its reasoning text when the service sends
// one), the tool calls of the deltas are assembled by their index, "[DONE]" ends the answer,
// and the usage object of the last chunk (when the service sends one) goes into the result. An
// answer without a choice is not a chat completion (bad_response). The request's model (or the
// provider's) and its sampling fields go into the body; a 429 or 503 before the answer is
// tried again up to twice, after the wait its Retry-After asks for. The API key is read from
// the environment variable that the provider names, at each request, and goes only into the
// Authorization header; a key that holds a control character is bad_config, and the key (and
// any "Bearer ..." token) is cut out of every failure message. Holds only its provider; any
// thread.
class KMirvaneOpenAiBackend : public KMirvaneChatBackend
{
public:
    explicit KMirvaneOpenAiBackend(KMirvaneProvider provider);

    QString name() const override;
    Result complete(const KMirvaneChatRequest& request, KMirvaneCancelToken& token,
                    const DeltaSink& onDelta) override;

private:
    // complete() without the redaction of its failure's message; apiKey receives the key sent.
    Result exchange(const KMirvaneChatRequest& request, KMirvaneCancelToken& token,
                    const DeltaSink& onDelta, QByteArray* apiKey);

    const KMirvaneProvider m_provider;
};

#endif // KMIRVANEOPENAIBACKEND_H
