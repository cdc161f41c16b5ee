#ifndef KMIRVANEOPENAIBACKEND_H
#define KMIRVANEOPENAIBACKEND_H

#include "kmirvanechatbackend.h"
#include "kmirvaneconfig.h"

// The backend for a service that speaks the chat completions API: POST
// {base_url}/v1/chat/completions with "stream": true, read as server-sent events. Each
// choices[0].delta.content becomes a delta, "[DONE]" ends the answer, and the usage object of
// the last chunk (when the service sends one) goes into the result. The API key is read from
// the environment variable that the configuration names, at each request, and goes only into
// the Authorization header; a key that holds a control character is bad_config, and the key
// (and any "Bearer ..." token) is cut out of every failure message. Holds only its
// configuration; any thread.
class KMirvaneOpenAiBackend : public KMirvaneChatBackend
{
public:
    explicit KMirvaneOpenAiBackend(KMirvaneConfig config);

    QString name() const override;
    Result complete(const KMirvaneChatRequest& request, KMirvaneCancelToken& token,
                    const DeltaSink& onDelta) override;

private:
    // complete() without the redaction of its failure's message; apiKey receives the key sent.
    Result exchange(const KMirvaneChatRequest& request, KMirvaneCancelToken& token,
                    const DeltaSink& onDelta, QByteArray* apiKey);

    KMirvaneConfig m_config;
};

#endif // KMIRVANEOPENAIBACKEND_H
