/*
 * Sends one chat request to a provider over HTTP and turns the answer, streamed or whole, into a
 * Result. complete() wraps exchange(), which builds the headers and the JSON body, then runs the
 * transfer with two callbacks: start picks the reading mode from the content type, and sink feeds
 * the bytes to the event parser or to a buffer. ChunkReader reads each JSON chunk into the shared
 * Result, and its finish() must run before the tool calls appear there. After the transfer, a
 * fixed order of checks decides which failure, if there is one, is reported.
 */
#include "kmirvaneopenaibackend.h"

#include "kmirvanecanceltoken.h"
#include "keventstreamparser.h"
#include "kmirvanehttperror.h"
#include "kmirvanetransfer.h"

#include <QJsonDocument>
#include <QMap>

namespace {

// Serves twice: as the length of the quote in a message, and as the number of bytes the sink keeps
// for that quote.
constexpr int quotedBytes = 200;

KMirvaneFailure badResponse(const QString& message)
{
    return {QLatin1String(KMirvaneError::BadResponse), message, 0};
}

// The first bytes of an answer, trimmed, for a message that says what came instead of a chat
// completion.
QString firstBytes(const QByteArray& bytes)
{
    // The cut counts bytes, not characters: a text body of 500 bytes is quoted as its first 200
    // plus "...". The dots appear just when the trimmed body is longer than the trimmed head.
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
    return badResponse(
        QStringLiteral("the service's answer is not a chat completion: %1").arg(firstBytes(head)));
}

// Reads the chunks of one answer (the streamed events' data, or a whole non-streamed answer)
// into its result: content and reasoning text, the tool calls assembled from their deltas, the
// finish reason, model and usage. A chunk with a choice is the mark of a chat completion; other
// JSON objects (a catch-all server's status answer, a proxy's notice) carry no answer, and an
// answer made only of them is not a chat completion.
class ChunkReader
{
public:
    explicit ChunkReader(KMirvaneChatBackend::Result& result)
        : m_result(result)
    {
    }

    // Reads one chunk; content and reasoning receive its new text. False when the chunk cannot
    // be read or reports an error; failure says why.
    bool read(const QByteArray& json, QString* content, QString* reasoning,
              KMirvaneFailure* failure)
    {
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(json, &error);
        // A text that does not parse gives a null document, so this one test refuses both broken
        // JSON and a top-level array.
        if (!document.isObject()) {
            *failure =
                badResponse(QStringLiteral("the service sent an event that is not a JSON object"));
            return false;
        }
        const QJsonObject chunk = document.object();
        const QJsonValue serviceError = chunk.value(QLatin1String("error"));
        // "error": null counts as no error, so a chunk that carries the field empty is still read.
        if (!serviceError.isUndefined() && !serviceError.isNull()) {
            // The error may be an object with a "message" or a plain string. toObject() on a
            // string gives an empty object, so the text is then empty and the string itself is
            // taken.
            QString text = serviceError.toObject().value(QLatin1String("message")).toString();
            if (text.isEmpty())
                text = serviceError.toString();
            *failure = badResponse(
                QStringLiteral("the service reported an error: %1").arg(text.left(300)));
            return false;
        }
        const QJsonValue choices = chunk.value(QLatin1String("choices"));
        if (!choices.isUndefined() && !choices.isArray()) {
            *failure =
                badResponse(QStringLiteral("the service sent \"choices\" that is not a list"));
            return false;
        }
        // Usage is read before the test for a choice, because a chunk may carry usage with an
        // empty "choices" list. A later usage object replaces an earlier one.
        if (chunk.value(QLatin1String("usage")).isObject())
            m_result.usage = chunk.value(QLatin1String("usage")).toObject();
        // first() on an empty array gives an undefined value, so a missing list and an empty one
        // both end here as a readable chunk without text, and m_isChat is left as it was.
        const QJsonValue first = choices.toArray().first();
        if (!first.isObject())
            return true;
        m_isChat = true;
        if (chunk.value(QLatin1String("model")).isString())
            m_result.model = chunk.value(QLatin1String("model")).toString();
        const QJsonObject choice = first.toObject();
        // A streamed chunk holds its piece in "delta", a whole answer holds everything in
        // "message". The rest of the method reads both alike, apart from the tool calls.
        const bool streamed = choice.value(QLatin1String("delta")).isObject();
        const QJsonObject part = streamed ? choice.value(QLatin1String("delta")).toObject()
                                          : choice.value(QLatin1String("message")).toObject();
        *content = part.value(QLatin1String("content")).toString();
        *reasoning = part.value(QLatin1String("reasoning_content")).toString();
        // Services name the reasoning text differently; "reasoning" is read only when
        // "reasoning_content" is missing or empty.
        if (reasoning->isEmpty())
            *reasoning = part.value(QLatin1String("reasoning")).toString();
        m_result.content += *content;
        m_result.reasoning += *reasoning;
        const QJsonArray calls = part.value(QLatin1String("tool_calls")).toArray();
        for (int i = 0; i < calls.size(); ++i) {
            // Streamed calls are fragments that must be merged with earlier ones. The calls of a
            // whole answer are complete, so each is stored as it stands under its position in the
            // list.
            if (streamed)
                addCallDelta(calls.at(i).toObject(), i);
            else
                m_calls.insert(i, calls.at(i).toObject());
        }
        // Chunks in the middle of a stream carry null here; testing for a string keeps null from
        // wiping a reason already read.
        if (choice.value(QLatin1String("finish_reason")).isString())
            m_result.finishReason = choice.value(QLatin1String("finish_reason")).toString();
        return true;
    }

    bool isChat() const { return m_isChat; }

    // Puts the assembled tool calls into the result, in the order of their indexes.
    void finish()
    {
        // QMap iterates in key order, so calls first seen with the indexes 2 and 0 come out as 0,
        // 2, and gaps between indexes leave no empty entries.
        QJsonArray calls;
        for (const QJsonObject& call : qAsConst(m_calls))
            calls.append(call);
        m_result.toolCalls = calls;
    }

private:
    // A streamed tool call comes in parts that share its "index": the first names its id, type
    // and function, later ones add pieces of the function's arguments.
    void addCallDelta(const QJsonObject& delta, int position)
    {
        const QJsonValue indexValue = delta.value(QLatin1String("index"));
        // Without a numeric "index" the position within this delta's own list stands in for it.
        const int index = indexValue.isDouble() ? indexValue.toInt() : position;
        QJsonObject call = m_calls.value(index);
        for (auto it = delta.begin(); it != delta.end(); ++it) {
            if (it.key() == QLatin1String("index") || it.key() == QLatin1String("function"))
                continue;
            // The first non-empty string wins, so a later fragment with an empty or repeated id
            // cannot replace it, while an id that first came empty can still be filled in. Values
            // that are not strings read as empty here and take the newest value.
            if (!call.contains(it.key()) || call.value(it.key()).toString().isEmpty())
                call.insert(it.key(), it.value());
        }
        const QJsonObject function = delta.value(QLatin1String("function")).toObject();
        if (delta.contains(QLatin1String("function"))) {
            QJsonObject assembled = call.value(QLatin1String("function")).toObject();
            const QString name = function.value(QLatin1String("name")).toString();
            if (!name.isEmpty() && assembled.value(QLatin1String("name")).toString().isEmpty())
                assembled.insert(QStringLiteral("name"), name);
            // Arguments are joined as raw text, since a fragment is seldom valid JSON by itself:
            // "{\"a\"" followed by ":1}" gives "{\"a\":1}". The key is inserted even when the
            // fragment brought no arguments.
            assembled.insert(QStringLiteral("arguments"),
                             assembled.value(QLatin1String("arguments")).toString()
                                 + function.value(QLatin1String("arguments")).toString());
            call.insert(QStringLiteral("function"), assembled);
        }
        // Fills in the type for services that leave it out. If a later fragment does name one,
        // this non-empty default stays.
        if (!call.contains(QLatin1String("type")))
            call.insert(QStringLiteral("type"), QStringLiteral("function"));
        m_calls.insert(index, call);
    }

    // A reference to the caller's result, which must outlive the reader. Text, model and usage go
    // into it at once, but the tool calls wait in m_calls until finish().
    KMirvaneChatBackend::Result& m_result;
    QMap<int, QJsonObject> m_calls;
    bool m_isChat = false;
};

enum class Kind { EventStream, Json, Other };

Kind kindOf(const QByteArray& contentType)
{
    const QByteArray type = contentType.toLower().trimmed();
    if (type.startsWith("text/event-stream"))
        return Kind::EventStream;
    // Parameters are cut off before the comparison: "application/json; charset=utf-8" becomes
    // "application/json". The suffix test also takes types such as "application/problem+json".
    const QByteArray essence = type.split(';').first().trimmed();
    if (essence == "application/json" || essence.endsWith("+json"))
        return Kind::Json;
    // No content type at all: read it as events, as the request asked for them.
    return essence.isEmpty() ? Kind::EventStream : Kind::Other;
}

} // namespace

KMirvaneOpenAiBackend::KMirvaneOpenAiBackend(KMirvaneProvider provider)
    : m_provider(std::move(provider))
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
    // exchange() has many ways out, so the redaction is done once here. The key stays empty when
    // the provider names no variable or when its key was refused.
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
    // The path is appended as it is, so baseUrl must end neither in "/" nor in "/v1", or that part
    // would be doubled.
    request.url = (m_provider.baseUrl + QStringLiteral("/v1/chat/completions")).toUtf8();
    request.connectTimeoutMs = m_provider.connectTimeoutMs;
    request.firstByteTimeoutMs = m_provider.firstByteTimeoutMs;
    request.idleTimeoutMs = m_provider.idleTimeoutMs;
    request.rateLimitRetries = 2;
    request.retryAfterMaxMs = m_provider.retryAfterMaxMs;
    request.headers << "Content-Type: application/json"
                    << "Accept: text/event-stream";
    request.headers << m_provider.headers;
    if (!m_provider.apiKeyEnv.isEmpty()) {
        const QByteArray key = qgetenv(m_provider.apiKeyEnv.toLocal8Bit().constData());
        // The texts keep a %1 for the variable's name, which is filled in below; the key itself is
        // not put into the message. A line break in the key would end the Authorization header and
        // start another one.
        const char* const problem = key.isEmpty()
            ? "the environment variable %1 that should hold the API key is not set"
            : !KMirvaneHttpError::isHeaderValue(key)
            ? "the API key in the environment variable %1 holds a line break or another control "
              "character"
            : nullptr;
        if (problem) {
            result.failure = {QLatin1String(KMirvaneError::BadConfig),
                              QString::fromLatin1(problem).arg(m_provider.apiKeyEnv), 0};
            return result;
        }
        request.headers << "Authorization: Bearer " + key;
        apiKey = key;
    }

    QJsonArray sent;
    // The request's own system prompt replaces the provider's rather than adding to it. With both
    // empty no system message is sent.
    const QString systemPrompt =
        chat.systemPrompt.isEmpty() ? m_provider.systemPrompt : chat.systemPrompt;
    if (!systemPrompt.isEmpty())
        sent.append(QJsonObject{{QStringLiteral("role"), QStringLiteral("system")},
                                {QStringLiteral("content"), systemPrompt}});
    for (int i = 0; i < messages.size(); ++i) {
        QJsonObject message = messages.at(i).toObject();
        // The image belongs to the last message only. Its plain content becomes a list of two
        // parts, the text and an image_url.
        if (i == messages.size() - 1 && !image.isEmpty()) {
            const QJsonArray parts{
                QJsonObject{{QStringLiteral("type"), QStringLiteral("text")},
                            {QStringLiteral("text"), message.value(QLatin1String("content"))}},
                QJsonObject{
                    {QStringLiteral("type"), QStringLiteral("image_url")},
                    {QStringLiteral("image_url"), QJsonObject{{QStringLiteral("url"), image}}}}};
            message.insert(QStringLiteral("content"), parts);
        }
        // Each message is rebuilt from role and content alone, so other fields that the caller
        // stored with it do not reach the service.
        sent.append(
            QJsonObject{{QStringLiteral("role"), message.value(QLatin1String("role"))},
                        {QStringLiteral("content"), message.value(QLatin1String("content"))}});
    }
    // The sampling fields first, so that none of them can replace what the plug-in itself sets.
    QJsonObject body = chat.parameters;
    // insert() replaces a key that is already there, so a "model" or "stream" among the sampling
    // fields loses to the value set here and below.
    body.insert(QStringLiteral("model"), chat.model.isEmpty() ? m_provider.model : chat.model);
    body.insert(QStringLiteral("messages"), sent);
    body.insert(QStringLiteral("stream"), true);
    if (m_provider.includeUsage)
        body.insert(QStringLiteral("stream_options"),
                    QJsonObject{{QStringLiteral("include_usage"), true}});
    request.body = QJsonDocument(body).toJson(QJsonDocument::Compact);

    KEventStreamParser parser;
    std::vector<KEventStreamParser::Event> events;
    ChunkReader reader(result);
    Kind kind = Kind::EventStream;
    QByteArray contentType;
    bool done = false;
    QByteArray plain; // a JSON answer, or the first bytes of an event stream for the message
    KMirvaneFailure readFailure;

    // Has to run before the first bytes reach the sink, which chooses its branch by kind.
    const auto start = [&](int, const QByteArray& type) {
        contentType = type;
        kind = kindOf(type);
    };
    const auto sink = [&](const char* bytes, std::size_t size) {
        // Nothing is parsed here; the buffer is judged after the transfer. Returning false stops
        // the transfer, and the size is tested after the append, so the buffer can pass its limit
        // by part of one block.
        if (kind != Kind::EventStream) {
            plain.append(bytes, static_cast<int>(size));
            // Of an answer that is not JSON only the start is kept, for the message.
            return kind == Kind::Json ? plain.size() <= (16 << 20) : plain.size() < quotedBytes;
        }
        // Keeps the start of the stream and no more: with 150 bytes stored, a block of 80 adds
        // only 50.
        if (plain.size() < quotedBytes)
            plain.append(bytes,
                         static_cast<int>(std::min<std::size_t>(size, quotedBytes - plain.size())));
        events.clear();
        if (!parser.feed(bytes, size, events)) {
            readFailure =
                badResponse(QStringLiteral("the service sent an event that is too large"));
            return false;
        }
        for (const KEventStreamParser::Event& event : events) {
            // The end mark is not JSON, so it must be caught before reader.read(). The flag done
            // tells this wanted stop from the other reasons for returning false.
            if (event.data == "[DONE]") {
                done = true;
                return false;
            }
            QString content;
            QString reasoning;
            if (!reader.read(QByteArray::fromStdString(event.data), &content, &reasoning,
                             &readFailure))
                return false;
            // Chunks without text, such as one that only sets a role or carries tool calls, are
            // read into the result but not passed on.
            if ((!content.isEmpty() || !reasoning.isEmpty()) && !onDelta(content, reasoning))
                return false;
        }
        return true;
    };

    const KMirvaneTransfer::Outcome outcome = KMirvaneTransfer::run(request, token, start, sink);
    // The transfer's own failure outranks what the sink noted. For an HTTP status the general
    // message is replaced by one made from the status and the error body.
    if (!outcome.failure.isNull()) {
        result.failure = outcome.failure;
        if (outcome.failure.code == QLatin1String(KMirvaneError::HttpStatus))
            result.failure.message = KMirvaneHttpError::describe(outcome.status, outcome.errorBody);
        return result;
    }
    // Tested before the content, because a cancelled stream is usually cut short and would
    // otherwise be reported as a bad or lost answer.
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
    // A service may ignore "stream": true and answer in one piece. The same reader handles it, and
    // the text goes to onDelta as a single delta.
    if (kind == Kind::Json) {
        QString content;
        QString reasoning;
        if (plain.trimmed().isEmpty())
            result.failure = badResponse(QStringLiteral("the service sent an empty answer"));
        else if (!reader.read(plain, &content, &reasoning, &result.failure))
            return result;
        else if (!reader.isChat())
            result.failure = notChatCompletion(plain);
        else if (!content.isEmpty() || !reasoning.isEmpty())
            onDelta(content, reasoning);
        reader.finish();
        return result;
    }
    if (!reader.isChat()) {
        // Only [DONE], events without a choice, or no event at all.
        result.failure = notChatCompletion(plain);
        return result;
    }
    reader.finish();
    // Either sign of completion is enough, [DONE] or a finish reason, since not each service sends
    // both. Without them the failure is set, but the text and tool calls received so far stay in
    // the result.
    if (!done && result.finishReason.isEmpty())
        result.failure = {QLatin1String(KMirvaneError::ConnectionLost),
                          QStringLiteral("the answer ended before it was complete"), 0};
    return result;
}
