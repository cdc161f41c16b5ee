#include "kmirvaneopenaibackend.h"

#include "kmirvanecanceltoken.h"
#include "keventstreamparser.h"
#include "kmirvanehttperror.h"
#include "kmirvanetransfer.h"

#include <QJsonDocument>

namespace {

constexpr int quotedBytes = 200;

KMirvaneFailure badResponse(const QString& message)
{
    return {QLatin1String(KMirvaneError::BadResponse), message, 0};
}

// The first bytes of an answer, trimmed, for a message that says what came instead of a chat
// completion.
QString firstBytes(const QByteArray& bytes)
{
    QByteArray head = bytes.left(quotedBytes).trimmed();
    if (head.isEmpty())
        return QStringLiteral("(an empty body)");
    QString text = QString::fromUtf8(head);
    if (bytes.trimmed().size() > head.size())
        text += QStringLiteral("...");
    return text;
}

KMirvaneFailure notChatCompletion(const QByteArray& head)
{
    return badResponse(QStringLiteral("the service's answer is not a chat completion: %1")
                           .arg(firstBytes(head)));
}

// Reads one chunk (a streamed event's data or a whole non-streamed answer) into result. False
// when the chunk cannot be read or reports an error; failure says why. *isChat is set when the
// chunk has a choice, the mark of a chat completion: other JSON objects (a catch-all server's
// status answer, a proxy's notice) carry no answer and are left to the caller.
bool readChunk(const QByteArray& json, KMirvaneChatBackend::Result& result, QString* delta,
               bool* isChat, KMirvaneFailure* failure)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (!document.isObject()) {
        *failure = badResponse(QStringLiteral("the service sent an event that is not a JSON object"));
        return false;
    }
    const QJsonObject chunk = document.object();
    const QJsonValue serviceError = chunk.value(QLatin1String("error"));
    if (!serviceError.isUndefined() && !serviceError.isNull()) {
        QString text = serviceError.toObject().value(QLatin1String("message")).toString();
        if (text.isEmpty())
            text = serviceError.toString();
        *failure = badResponse(QStringLiteral("the service reported an error: %1")
                                   .arg(text.left(300)));
        return false;
    }
    const QJsonValue choices = chunk.value(QLatin1String("choices"));
    if (!choices.isUndefined() && !choices.isArray()) {
        *failure = badResponse(QStringLiteral("the service sent \"choices\" that is not a list"));
        return false;
    }
    if (chunk.value(QLatin1String("usage")).isObject())
        result.usage = chunk.value(QLatin1String("usage")).toObject();
    const QJsonValue first = choices.toArray().first();
    if (!first.isObject())
        return true;
    *isChat = true;
    if (chunk.value(QLatin1String("model")).isString())
        result.model = chunk.value(QLatin1String("model")).toString();
    const QJsonObject choice = first.toObject();
    const QJsonObject part = choice.value(QLatin1String("delta")).isObject()
        ? choice.value(QLatin1String("delta")).toObject()
        : choice.value(QLatin1String("message")).toObject();
    *delta = part.value(QLatin1String("content")).toString();
    if (choice.value(QLatin1String("finish_reason")).isString())
        result.finishReason = choice.value(QLatin1String("finish_reason")).toString();
    return true;
}

enum class Kind { EventStream, Json, Other };

Kind kindOf(const QByteArray& contentType)
{
    const QByteArray type = contentType.toLower().trimmed();
    if (type.startsWith("text/event-stream"))
        return Kind::EventStream;
    const QByteArray essence = type.split(';').first().trimmed();
    if (essence == "application/json" || essence.endsWith("+json"))
        return Kind::Json;
    // No content type at all: read it as events, as the request asked for them.
    return essence.isEmpty() ? Kind::EventStream : Kind::Other;
}

} // namespace

KMirvaneOpenAiBackend::KMirvaneOpenAiBackend(KMirvaneConfig config)
    : m_config(std::move(config))
{
}

QString KMirvaneOpenAiBackend::name() const
{
    return QStringLiteral("openai");
}

KMirvaneChatBackend::Result KMirvaneOpenAiBackend::complete(const KMirvaneChatRequest& chat,
                                                            KMirvaneCancelToken& token,
                                                            const DeltaSink& onDelta)
{
    QByteArray apiKey;
    Result result = exchange(chat, token, onDelta, &apiKey);
    if (!result.failure.isNull())
        result.failure.message = KMirvaneHttpError::redact(result.failure.message, apiKey);
    return result;
}

KMirvaneChatBackend::Result KMirvaneOpenAiBackend::exchange(const KMirvaneChatRequest& chat,
                                                            KMirvaneCancelToken& token,
                                                            const DeltaSink& onDelta,
                                                            QByteArray* apiKeyOut)
{
    QByteArray& apiKey = *apiKeyOut;
    const QJsonArray& messages = chat.messages;
    const QString& image = chat.image;
    Result result;

    KMirvaneTransfer::Request request;
    request.url = (m_config.baseUrl + QStringLiteral("/v1/chat/completions")).toUtf8();
    request.connectTimeoutMs = m_config.connectTimeoutMs;
    request.firstByteTimeoutMs = m_config.firstByteTimeoutMs;
    request.idleTimeoutMs = m_config.idleTimeoutMs;
    request.headers << "Content-Type: application/json"
                    << "Accept: text/event-stream";
    if (!m_config.apiKeyEnv.isEmpty()) {
        const QByteArray key = qgetenv(m_config.apiKeyEnv.toLocal8Bit().constData());
        if (key.isEmpty()) {
            result.failure = {QLatin1String(KMirvaneError::BadConfig),
                              QStringLiteral("the environment variable %1 that should hold the "
                                             "API key is not set")
                                  .arg(m_config.apiKeyEnv),
                              0};
            return result;
        }
        if (!KMirvaneHttpError::isHeaderValue(key)) {
            result.failure = {QLatin1String(KMirvaneError::BadConfig),
                              QStringLiteral("the API key in the environment variable %1 holds a "
                                             "line break or another control character")
                                  .arg(m_config.apiKeyEnv),
                              0};
            return result;
        }
        request.headers << "Authorization: Bearer " + key;
        apiKey = key;
    }

    QJsonArray sent;
    if (!m_config.systemPrompt.isEmpty())
        sent.append(QJsonObject{{QStringLiteral("role"), QStringLiteral("system")},
                                {QStringLiteral("content"), m_config.systemPrompt}});
    for (int i = 0; i < messages.size(); ++i) {
        QJsonObject message = messages.at(i).toObject();
        if (i == messages.size() - 1 && !image.isEmpty()) {
            const QJsonArray parts{
                QJsonObject{{QStringLiteral("type"), QStringLiteral("text")},
                            {QStringLiteral("text"), message.value(QLatin1String("content"))}},
                QJsonObject{{QStringLiteral("type"), QStringLiteral("image_url")},
                            {QStringLiteral("image_url"),
                             QJsonObject{{QStringLiteral("url"), image}}}}};
            message.insert(QStringLiteral("content"), parts);
        }
        sent.append(QJsonObject{{QStringLiteral("role"), message.value(QLatin1String("role"))},
                                {QStringLiteral("content"), message.value(QLatin1String("content"))}});
    }
    QJsonObject body{{QStringLiteral("model"), m_config.model},
                     {QStringLiteral("messages"), sent},
                     {QStringLiteral("stream"), true}};
    if (m_config.includeUsage)
        body.insert(QStringLiteral("stream_options"),
                    QJsonObject{{QStringLiteral("include_usage"), true}});
    request.body = QJsonDocument(body).toJson(QJsonDocument::Compact);

    KEventStreamParser parser;
    std::vector<KEventStreamParser::Event> events;
    Kind kind = Kind::EventStream;
    QByteArray contentType;
    bool done = false;
    bool isChat = false;
    QByteArray plain; // a JSON answer, or the first bytes of an event stream for the message
    KMirvaneFailure readFailure;

    const auto start = [&](int, const QByteArray& type) {
        contentType = type;
        kind = kindOf(type);
    };
    const auto sink = [&](const char* bytes, std::size_t size) {
        if (kind != Kind::EventStream) {
            plain.append(bytes, static_cast<int>(size));
            // Of an answer that is not JSON only the start is kept, for the message.
            return kind == Kind::Json ? plain.size() <= (16 << 20) : plain.size() < quotedBytes;
        }
        if (plain.size() < quotedBytes)
            plain.append(bytes, static_cast<int>(std::min<std::size_t>(size, quotedBytes - plain.size())));
        events.clear();
        if (!parser.feed(bytes, size, events)) {
            readFailure = badResponse(QStringLiteral("the service sent an event that is too large"));
            return false;
        }
        for (const KEventStreamParser::Event& event : events) {
            if (event.data == "[DONE]") {
                done = true;
                return false;
            }
            QString delta;
            if (!readChunk(QByteArray::fromStdString(event.data), result, &delta, &isChat,
                           &readFailure))
                return false;
            if (!delta.isEmpty()) {
                if (!onDelta(delta, QString()))
                    return false;
                result.content += delta;
            }
        }
        return true;
    };

    const KMirvaneTransfer::Outcome outcome = KMirvaneTransfer::run(request, token, start, sink);
    if (!outcome.failure.isNull()) {
        result.failure = outcome.failure;
        if (outcome.failure.code == QLatin1String(KMirvaneError::HttpStatus))
            result.failure.message = KMirvaneHttpError::describe(outcome.status, outcome.errorBody);
        return result;
    }
    if (token.isCancelled()) {
        result.failure = {QLatin1String(KMirvaneError::Cancelled),
                          QStringLiteral("the request was cancelled"), 0};
        return result;
    }
    if (!readFailure.isNull()) {
        result.failure = readFailure;
        return result;
    }
    if (kind == Kind::Other) {
        result.failure = badResponse(QStringLiteral("the service answered with %1, not a chat "
                                                    "completion: %2")
                                         .arg(QString::fromLatin1(contentType), firstBytes(plain)));
        return result;
    }
    if (kind == Kind::Json) {
        QString delta;
        if (plain.trimmed().isEmpty())
            result.failure = badResponse(QStringLiteral("the service sent an empty answer"));
        else if (!readChunk(plain, result, &delta, &isChat, &result.failure))
            return result;
        else if (!isChat)
            result.failure = notChatCompletion(plain);
        else if (!delta.isEmpty() && onDelta(delta, QString()))
            result.content += delta;
        return result;
    }
    if (!isChat) {
        // Only [DONE], events without a choice, or no event at all.
        result.failure = notChatCompletion(plain);
        return result;
    }
    if (!done && result.finishReason.isEmpty())
        result.failure = {QLatin1String(KMirvaneError::ConnectionLost),
                          QStringLiteral("the answer ended before it was complete"), 0};
    return result;
}
