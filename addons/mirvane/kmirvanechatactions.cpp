#include "kmirvanechatactions.h"

#include "kmirvanecall.h"
#include "kmirvanecanceltoken.h"
#include "kmirvaneconfigwatch.h"
#include "kmirvanestore.h"
#include "kmirvanetableactions.h"

#include <QJsonArray>
#include <QUrl>

namespace {

// What each chat action asks of the model, sent as a system message before the history.
struct ChatKind
{
    const char* action;
    const char* instruction;
    const char* attachment; // the data field whose text is attached to the question, or null
};

const ChatKind chatKinds[] = {
    {"send_completion_msg", "", nullptr},
    {"paper_formatting",
     "Reformat the user's text as a well-structured paper: a title, headings, paragraphs and "
     "consistent citations. Keep its content and language.",
     "document"},
    {"commit_task", "Carry out the task that the user describes and answer with its result.",
     "document"},
    {"send_completion_sht_msg",
     "You help with spreadsheets: formulas, data cleaning and analysis. Answer concisely.",
     "table"},
    {"chat_sht_create_msg",
     "Create the table that the user describes, as rows of tab-separated values with a header "
     "row, followed by a short explanation.",
     "table"},
    {"chat_sht_insight_msg",
     "Give the main insights of the attached table: trends, outliers and totals.", "table"},
    {"chat_file_chatpdf_msg", "Answer questions about the document in this conversation.",
     "document"},
    {"chat_file_chatdoc_msg", "Answer questions about the document in this conversation.",
     "document"},
    {"chat_file_chatarticle_msg", "Answer questions about the article in this conversation.",
     "document"},
    {"chat_file_chatimage_msg", "Answer questions about the attached image.", nullptr},
};

// An image for the model: an http or https URL with a host, or a data URL.
bool isImageUrl(const QString& text)
{
    if (text.startsWith(QLatin1String("data:"), Qt::CaseInsensitive))
        return text.indexOf(QLatin1Char(',')) > 5;
    const QUrl url(text, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
        && !url.host().isEmpty();
}

// Applies the context_chars budget to the earlier messages (oldest first) of a request whose
// fixed parts are the rest; returns how many it left out.
int fitToBudget(int contextChars, const QString& instruction, const QString& systemPrompt,
                const QJsonArray& pinned, const QString& question, QJsonArray* turns)
{
    if (contextChars <= 0)
        return 0;
    const auto length = [](const QJsonValue& m) {
        return static_cast<qint64>(m.toObject().value(QLatin1String("content")).toString().size());
    };
    qint64 room = contextChars - instruction.size() - question.size() - systemPrompt.size();
    for (const QJsonValue& m : pinned)
        room -= length(m);
    // Newest first, as long as they fit; everything older than the first that does not fit is
    // left out with it.
    int kept = 0;
    for (int i = turns->size() - 1; i >= 0 && length(turns->at(i)) <= room; --i) {
        room -= length(turns->at(i));
        ++kept;
    }
    int first = turns->size() - kept;
    // An answer whose question was left out goes with it.
    while (first > 0 && first < turns->size()
           && turns->at(first).toObject().value(QLatin1String("role")).toString()
               == QLatin1String("assistant"))
        ++first;
    QJsonArray out;
    for (int i = first; i < turns->size(); ++i)
        out.append(turns->at(i));
    *turns = out;
    return first;
}

} // namespace

namespace KMirvaneChatActions {

void chat(const KMirvaneCall& call)
{
    const ChatKind* kind = nullptr;
    for (const ChatKind& k : chatKinds) {
        if (call.action == QLatin1String(k.action))
            kind = &k;
    }
    QString content = call.text("content");
    if (kind && kind->attachment) {
        const QJsonValue attached = call.data.value(QLatin1String(kind->attachment));
        const bool table = QLatin1String(kind->attachment) == QLatin1String("table");
        if (!attached.isUndefined() && !attached.isNull() && !attached.isString()
            && !(table && attached.isArray())) {
            call.reply.fail(
                KMirvaneError::BadData,
                table
                    ? QStringLiteral("\"table\" must be a text or a list of rows")
                    : QStringLiteral("\"%1\" must be a text").arg(QLatin1String(kind->attachment)));
            return;
        }
        const QString attachedText = QLatin1String(kind->attachment) == QLatin1String("table")
            ? KMirvaneTableActions::tableText(attached)
            : attached.toString();
        if (!attachedText.isEmpty())
            content +=
                QStringLiteral("\n\n%1:\n%2").arg(QLatin1String(kind->attachment), attachedText);
    }
    bool regenerate = false;
    if (!call.optionalFlag("regenerate", &regenerate))
        return;
    if (regenerate && call.text("session_id").isEmpty()) {
        call.reply.fail(
            KMirvaneError::BadData,
            QStringLiteral(
                "\"regenerate\" needs the \"session_id\" of the question to answer again"));
        return;
    }
    if (!regenerate && content.trimmed().isEmpty()) {
        call.reply.fail(KMirvaneError::BadData,
                        QStringLiteral("\"content\" must be a non-empty text"));
        return;
    }
    QString image;
    if (call.action == QLatin1String("chat_file_chatimage_msg")) {
        image = call.text("image_url");
        if (!isImageUrl(image)) {
            call.reply.fail(
                KMirvaneError::BadData,
                QStringLiteral("\"image_url\" must be an http or https URL or a data URL"));
            return;
        }
    }
    run(call, kind ? QString::fromUtf8(kind->instruction) : QString(), content.trimmed(), image, {},
        regenerate);
}

void run(const KMirvaneCall& call, const QString& instruction, const QString& content,
         const QString& image, const QJsonObject& extra, bool regenerate)
{
    KMirvaneReply& reply = call.reply;
    QString sessionId;
    KMirvaneChatRequest chat;
    QStringList notGiven; // a field set to null counts as not given
    if (!call.optionalText("session_id", &sessionId)
        || !call.optionalText("provider", &chat.provider) || !call.readModel(false, &chat.model)
        || !call.readSampling(&chat.parameters, &notGiven))
        return;
    if (call.data.value(QLatin1String("provider")).isString()
        && chat.provider.trimmed().isEmpty()) {
        reply.fail(KMirvaneError::BadData, QStringLiteral("\"provider\" must be a non-empty text"));
        return;
    }
    // The configuration, the provider and the request's own model are checked before anything
    // is stored; a model that comes from the session is checked again below.
    KMirvaneFailure failure;
    std::shared_ptr<KMirvaneChatBackend> backend = call.watch.current()->backendFor(chat, &failure);
    if (!backend) {
        reply.fail(failure);
        return;
    }
    const KMirvaneConfig config = call.watch.current()->config;
    QJsonObject session;
    if (sessionId.isEmpty()) {
        QString title = content.simplified().left(40);
        if (!call.checkStore(call.store.createSession(title, {}, &session, &failure), failure))
            return;
        sessionId = session.value(QLatin1String("session_id")).toString();
    } else if (!call.checkStore(call.store.session(sessionId, &session, &failure), failure)) {
        return;
    }
    if (session.value(QLatin1String("closed")).toBool()) {
        reply.fail(KMirvaneError::BadData,
                   QStringLiteral("the session %1 is closed").arg(sessionId));
        return;
    }
    // The session's own settings, each overridden by the request's.
    if (chat.model.isEmpty()) {
        chat.model = session.value(QLatin1String("model")).toString();
        if (!chat.model.isEmpty()) {
            backend = call.watch.current()->backendFor(chat, &failure);
            if (!backend) {
                reply.fail(failure);
                return;
            }
        }
    }
    chat.systemPrompt = session.value(QLatin1String("system_prompt")).toString();
    QJsonObject parameters = session.value(QLatin1String("parameters")).toObject();
    for (auto it = chat.parameters.begin(); it != chat.parameters.end(); ++it)
        parameters.insert(it.key(), it.value());
    chat.parameters = parameters;
    // The question: the given one, or the session's last one when it is answered again.
    QString question = content;
    qint64 questionId = 0;
    if (regenerate) {
        QJsonObject last;
        if (!call.checkStore(call.store.lastQuestion(sessionId, &last, &failure), failure))
            return;
        question = last.value(QLatin1String("content")).toString();
        questionId = static_cast<qint64>(last.value(QLatin1String("message_id")).toDouble());
    }
    // The context: the action's instruction, the session's pinned messages (a file chat's
    // document), the newest history_limit messages before the question whose answer did not
    // fail (as many as the budget leaves room for), the question.
    QJsonArray pinned;
    QJsonArray turns;
    if (!call.checkStore(call.store.contextMessages(sessionId, config.historyLimit, questionId,
                                                    &pinned, &turns, &failure),
                         failure))
        return;
    // The system prompt sent: the session's own, or the chosen provider's.
    const KMirvaneProvider* provider = config.provider(chat.provider);
    const QString systemPrompt = !chat.systemPrompt.isEmpty() ? chat.systemPrompt
        : provider                                            ? provider->systemPrompt
                                                              : config.systemPrompt;
    const int leftOut =
        fitToBudget(config.contextChars, instruction, systemPrompt, pinned, question, &turns);
    const auto message = [](const QJsonValue& role, const QJsonValue& text) {
        return QJsonObject{{QStringLiteral("role"), role}, {QStringLiteral("content"), text}};
    };
    QJsonArray messages;
    if (!instruction.isEmpty())
        messages.append(message(QStringLiteral("system"), instruction));
    for (const QJsonValue& v : qAsConst(pinned))
        messages.append(message(v.toObject().value(QLatin1String("role")),
                                v.toObject().value(QLatin1String("content"))));
    for (const QJsonValue& v : qAsConst(turns))
        messages.append(message(v.toObject().value(QLatin1String("role")),
                                v.toObject().value(QLatin1String("content"))));
    const QJsonObject userMessage = message(QStringLiteral("user"), question);
    messages.append(userMessage);
    if (!regenerate) {
        QJsonArray userIds;
        if (!call.checkStore(call.store.addMessages(sessionId, {userMessage}, reply.requestId(),
                                                    &userIds, &failure),
                             failure))
            return;
        questionId = static_cast<qint64>(userIds.first().toDouble());
    }

    int index = 0;
    const auto onDelta = [&](const QString& delta, const QString& reasoning) {
        QJsonObject piece{{QStringLiteral("session_id"), sessionId},
                          {QStringLiteral("delta"), delta},
                          {QStringLiteral("index"), index++}};
        if (!reasoning.isEmpty())
            piece.insert(QStringLiteral("reasoning"), reasoning);
        return reply.send(piece);
    };
    chat.messages = messages;
    chat.image = image;
    KMirvaneChatBackend::Result result = backend->complete(chat, reply.token(), onDelta);
    // The turn is claimed as finished before its answer is stored: a stop that comes later
    // finds nothing to cancel, so an answer is either stored and sent, or cancelled and not
    // stored.
    if (!reply.token().finish())
        result.failure = {QLatin1String(KMirvaneError::Cancelled), QString(), 0};
    qint64 answerId = 0;
    if (result.failure.isNull() && regenerate) {
        call.store.replaceAnswer(sessionId, questionId, result.content, reply.requestId(),
                                 &answerId, &result.failure);
    } else if (result.failure.isNull()) {
        QJsonArray answerIds;
        if (call.store.addMessages(sessionId,
                                   {message(QStringLiteral("assistant"), result.content)},
                                   reply.requestId(), &answerIds, &result.failure))
            answerId = static_cast<qint64>(answerIds.first().toDouble());
    }
    if (!result.failure.isNull()) {
        // A new question stays in the history, marked failed, and is not sent again; when even
        // the mark cannot be written the request's own failure is still the one reported. A
        // question answered again keeps its earlier answer and mark.
        KMirvaneFailure ignored;
        if (!regenerate)
            call.store.markFailed(questionId, result.failure.code, &ignored);
        reply.fail(result.failure);
        return;
    }
    QJsonObject last = extra;
    last.insert(QStringLiteral("session_id"), sessionId);
    last.insert(QStringLiteral("message_id"), static_cast<double>(answerId));
    last.insert(QStringLiteral("user_message_id"), static_cast<double>(questionId));
    last.insert(QStringLiteral("content"), result.content);
    last.insert(QStringLiteral("finish_reason"), result.finishReason);
    last.insert(QStringLiteral("turns_left_out"), leftOut);
    last.insert(QStringLiteral("model"), result.model);
    last.insert(QStringLiteral("backend"), backend->name());
    if (!result.usage.isEmpty())
        last.insert(QStringLiteral("usage"), result.usage);
    if (!result.toolCalls.isEmpty())
        last.insert(QStringLiteral("tool_calls"), result.toolCalls);
    if (!result.reasoning.isEmpty())
        last.insert(QStringLiteral("reasoning"), result.reasoning);
    last.insert(QStringLiteral("done"), true);
    reply.finish(last);
}

void imageUnsupported(const KMirvaneCall& call)
{
    call.reply.fail(KMirvaneError::Unsupported,
                    QStringLiteral("image generation is not available with the %1 backend")
                        .arg(call.watch.current()->backendName()));
}

void imageThemes(const KMirvaneCall& call)
{
    QJsonArray themes;
    for (const char* name : {"photo", "illustration", "watercolour", "sketch", "flat icon"})
        themes.append(QJsonObject{{QStringLiteral("name"), QLatin1String(name)}});
    call.reply.finish(
        {{QStringLiteral("themes"), themes}, {QStringLiteral("generation_available"), false}});
}

} // namespace KMirvaneChatActions
