#include "kmirvaneactions.h"

#include "kmirvaneactions_p.h"
#include "kmirvanecanceltoken.h"
#include "kmirvanepassthrough.h"
#include "kmirvanereply.h"
#include "kmirvanestore.h"

#include <QRegularExpression>
#include <QVariantList>

using Private = KMirvaneActionsPrivate;

const Private::Route Private::routes[] = {
    {"session", "get_chat_session", &Private::getSession},
    {"session", "close_session", &Private::closeSession},
    {"session", "get_user_sess_list", &Private::listSessions},
    {"chat_completion", "send_completion_msg", &Private::chat},
    {"chat_completion", "stop_completion_msg", nullptr},
    {"chat_completion", "paper_formatting", &Private::chat},
    {"chat_completion", "commit_task", &Private::chat},
    {"chat_completion", "send_completion_sht_msg", &Private::chat},
    {"chat_completion", "get_sess_msg_history", &Private::listHistory},
    {"chat_completion", "create_msg_history", &Private::createHistory},
    {"chat_completion", "delete_msg_history", &Private::deleteHistory},
    {"chat_completion", "chat_msg_comment", &Private::feedback},
    {"chat_completion", "chat_sht_feedback", &Private::feedback},
    {"chat_file_completion", "chat_file_create_msg", &Private::createFileSession},
    {"chat_file_completion", "chat_file_chatpdf_msg", &Private::chat},
    {"chat_file_completion", "chat_file_chatdoc_msg", &Private::chat},
    {"chat_file_completion", "chat_file_chatarticle_msg", &Private::chat},
    {"chat_file_completion", "chat_file_chatimage_msg", &Private::chat},
    {"chat_sht_completion", "chat_sht_create_msg", &Private::chat},
    {"chat_sht_completion", "chat_sht_insight_msg", &Private::chat},
    {"instruction_center", "instruction_create", &Private::instructionCreate},
    {"instruction_center", "instruction_edit", &Private::instructionEdit},
    {"instruction_center", "instruction_delete", &Private::instructionDelete},
    {"instruction_center", "instruction_details", &Private::instructionDetails},
    {"instruction_center", "instruction_list", &Private::instructionList},
    {"instruction_center", "instruction_category", &Private::instructionCategory},
    {"instruction_center", "instruction_manager_list", &Private::instructionManagerList},
    {"instruction_center", "instruction_manager_update", &Private::instructionManagerUpdate},
    {"instruction_center", "instruction_composition", &Private::instructionComposition},
    {"instruction_center", "instruction_operation", &Private::instructionOperation},
    {"instruction_center", "instruction_apply", &Private::instructionApply},
    {"command", "get_preset_q_list", &Private::presetQuestions},
    {"command", "get_prompt_tpl_list", &Private::promptTemplates},
    {"command", "get_guess_tpl_list", &Private::guessTemplates},
    {"command", "get_guide_content", &Private::guideContent},
    {"command", "sht_data_structured", &Private::structureTable},
    {"chat_image_completion", "chat_image_generate_create", &Private::imageUnsupported},
    {"chat_image_completion", "chat_image_generate_query", &Private::imageUnsupported},
    {"chat_image_completion", "chat_image_theme_config", &Private::imageThemes},
};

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

QString text(const QJsonObject& data, const char* key)
{
    return data.value(QLatin1String(key)).toString();
}

// A whole, positive id given as a number or as a text of digits.
bool readId(const QJsonValue& value, qint64* id)
{
    if (value.isDouble()) {
        const double d = value.toDouble();
        if (d >= 1 && d <= 9007199254740991.0 && d == static_cast<double>(static_cast<qint64>(d))) {
            *id = static_cast<qint64>(d);
            return true;
        }
        return false;
    }
    bool ok = false;
    const qint64 n = value.toString().toLongLong(&ok);
    if (ok && n >= 1) {
        *id = n;
        return true;
    }
    return false;
}

bool needId(const KMirvaneCall& call, const char* key, qint64* id)
{
    if (readId(call.data.value(QLatin1String(key)), id))
        return true;
    call.reply.fail(KMirvaneError::BadData,
                    QStringLiteral("\"%1\" must be a positive whole number").arg(QLatin1String(key)));
    return false;
}

bool needText(const KMirvaneCall& call, const char* key, QString* value)
{
    const QJsonValue v = call.data.value(QLatin1String(key));
    if (v.isString() && !v.toString().trimmed().isEmpty()) {
        *value = v.toString();
        return true;
    }
    call.reply.fail(KMirvaneError::BadData,
                    QStringLiteral("\"%1\" must be a non-empty text").arg(QLatin1String(key)));
    return false;
}

// An optional whole number within [min, max]; absent gives fallback.
bool optionalCount(const KMirvaneCall& call, const char* key, int fallback, int min, int max,
                   int* value)
{
    const QJsonValue v = call.data.value(QLatin1String(key));
    if (v.isUndefined() || v.isNull()) {
        *value = fallback;
        return true;
    }
    const double d = v.toDouble(-1);
    if (v.isDouble() && d >= min && d <= max && d == static_cast<int>(d)) {
        *value = static_cast<int>(d);
        return true;
    }
    call.reply.fail(KMirvaneError::BadData, QStringLiteral("\"%1\" must be a whole number from %2 to %3")
                                                .arg(QLatin1String(key)).arg(min).arg(max));
    return false;
}

bool checkStore(const KMirvaneCall& call, bool ok, const KMirvaneFailure& failure)
{
    if (!ok)
        call.reply.fail(failure);
    return ok;
}

// Finishes with {key: value} when the store call succeeded, else fails with its failure. value
// and failure are bound by reference, so they are read only after the store call filled them.
template <typename Value>
void answer(const KMirvaneCall& call, bool ok, const KMirvaneFailure& failure, const char* key,
            const Value& value)
{
    if (checkStore(call, ok, failure))
        call.reply.finish({{QString::fromLatin1(key), value}});
}

// The stored instruction that "id" names; fails the call when there is none.
bool instructionById(const KMirvaneCall& call, KMirvaneStore* store, qint64* id,
                     QJsonObject* instruction)
{
    KMirvaneFailure failure;
    return needId(call, "id", id)
        && checkStore(call, store->instruction(*id, instruction, &failure), failure);
}

// Fills {{name}} placeholders (blanks inside the braces allowed) from data's "variables"; its
// "input" fills {{input}}, or is appended when the template has no such placeholder.
QString compose(const QString& content, const QJsonObject& data, QStringList* missing)
{
    static const QRegularExpression placeholder(QStringLiteral("\\{\\{\\s*([A-Za-z0-9_]+)\\s*\\}\\}"));
    QJsonObject variables = data.value(QLatin1String("variables")).toObject();
    const QString input = text(data, "input");
    if (!input.isEmpty() && !variables.contains(QLatin1String("input")))
        variables.insert(QStringLiteral("input"), input);
    QString out;
    int last = 0;
    bool usedInput = false;
    auto it = placeholder.globalMatch(content);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        out += content.mid(last, m.capturedStart() - last);
        const QString name = m.captured(1);
        const QJsonValue value = variables.value(name);
        if (value.isString() || value.isDouble()) {
            out += value.isString() ? value.toString() : QString::number(value.toDouble());
            usedInput = usedInput || name == QLatin1String("input");
        } else {
            out += m.captured(0);
            if (!missing->contains(name))
                missing->append(name);
        }
        last = m.capturedEnd();
    }
    out += content.mid(last);
    if (!input.isEmpty() && !usedInput && !content.contains(QLatin1String("{{input")))
        out += QStringLiteral("\n\n") + input;
    return out;
}

QString tableText(const QJsonValue& table)
{
    if (table.isString())
        return table.toString();
    if (!table.isArray())
        return {};
    QStringList rows;
    for (const QJsonValue& row : table.toArray()) {
        QStringList cells;
        for (const QJsonValue& cell : row.toArray())
            cells << (cell.isString() ? cell.toString() : cell.toVariant().toString());
        rows << cells.join(QLatin1Char('\t'));
    }
    return rows.join(QLatin1Char('\n'));
}

} // namespace

const Private::Route* Private::find(const QString& component, const QString& action)
{
    for (const Route& route : routes) {
        if (component == QLatin1String(route.component) && action == QLatin1String(route.action))
            return &route;
    }
    return nullptr;
}

KMirvaneActions::KMirvaneActions(KMirvaneConfig config, KMirvaneStore* store)
    : d(std::make_unique<KMirvaneActionsPrivate>())
{
    d->m_config = config;
    d->m_store = store;
    d->m_watch = std::make_unique<KMirvaneConfigWatch>(std::move(config));
}

KMirvaneActions::~KMirvaneActions() = default;

bool KMirvaneActions::isKnown(const QString& component, const QString& action)
{
    return Private::find(component, action) != nullptr;
}

void KMirvaneActions::serve(const QString& component, const QString& action,
                            const QJsonObject& request, const QJsonObject& data,
                            KMirvaneReply& reply)
{
    const QJsonValue apiPath = request.value(QLatin1String("api_path"));
    if (request.value(QLatin1String("use_http")) == QJsonValue(true) && apiPath.isString()
        && !apiPath.toString().isEmpty()) {
        KMirvanePassThrough::run(d->m_watch->current()->config, request, data, reply);
        return;
    }
    const Private::Route* route = Private::find(component, action);
    if (!route || !route->handler) {
        reply.fail(KMirvaneError::UnknownAction,
                   QStringLiteral("the component \"%1\" has no action \"%2\"").arg(component, action));
        return;
    }
    (d.get()->*route->handler)(KMirvaneCall{action, data, reply});
}

std::shared_ptr<KMirvaneChatBackend> Private::backendFor(const KMirvaneChatRequest& request,
                                                        KMirvaneFailure* failure)
{
    const std::shared_ptr<const KMirvaneConfigWatch::Snapshot> snapshot = m_watch->current();
    const KMirvaneConfig& config = snapshot->config;
    if (!config.error.isEmpty()) {
        *failure = {QLatin1String(KMirvaneError::BadConfig), config.error, 0};
        return {};
    }
    const KMirvaneProvider* provider = config.provider(request.provider);
    if (!provider) {
        QStringList names;
        for (const KMirvaneProvider& p : config.providers)
            names << p.name;
        *failure = {QLatin1String(KMirvaneError::BadData),
                    QStringLiteral("\"provider\" names no configured provider: \"%1\" (there are: %2)")
                        .arg(request.provider, names.join(QStringLiteral(", "))),
                    0};
        return {};
    }
    if (!request.model.isEmpty() && !provider->allowsModel(request.model)) {
        *failure = {QLatin1String(KMirvaneError::BadData),
                    QStringLiteral("\"model\" is not one of the models of the provider \"%1\": \"%2\"")
                        .arg(provider->name, request.model),
                    0};
        return {};
    }
    return snapshot->backends.at(provider->name);
}

QString Private::backendName()
{
    KMirvaneFailure ignored;
    const std::shared_ptr<KMirvaneChatBackend> backend = backendFor({}, &ignored);
    return backend ? backend->name() : QStringLiteral("offline");
}

// Sessions -----------------------------------------------------------------------------------

void Private::getSession(const KMirvaneCall& call)
{
    KMirvaneFailure failure;
    QJsonObject session;
    const QString id = text(call.data, "session_id");
    QString title = text(call.data, "title");
    if (title.trimmed().isEmpty())
        title = QStringLiteral("New chat");
    const bool ok = id.isEmpty() ? m_store->createSession(title, &session, &failure)
                                 : m_store->session(id, &session, &failure);
    answer(call, ok, failure, "session", session);
}

void Private::closeSession(const KMirvaneCall& call)
{
    QString id;
    if (!needText(call, "session_id", &id))
        return;
    KMirvaneFailure failure;
    QJsonObject session;
    answer(call, m_store->closeSession(id, &session, &failure), failure, "session", session);
}

void Private::listSessions(const KMirvaneCall& call)
{
    int limit = 0;
    int offset = 0;
    if (!optionalCount(call, "limit", 50, 1, 500, &limit)
        || !optionalCount(call, "offset", 0, 0, 1000000, &offset))
        return;
    const bool includeClosed = call.data.value(QLatin1String("include_closed")).toBool();
    KMirvaneFailure failure;
    QJsonArray sessions;
    answer(call, m_store->listSessions(includeClosed, limit, offset, &sessions, &failure), failure,
           "sessions", sessions);
}

// History ------------------------------------------------------------------------------------

void Private::listHistory(const KMirvaneCall& call)
{
    QString id;
    int limit = 0;
    if (!needText(call, "session_id", &id) || !optionalCount(call, "limit", 100, 1, 1000, &limit))
        return;
    qint64 before = 0;
    const QJsonValue beforeValue = call.data.value(QLatin1String("before_id"));
    if (!beforeValue.isUndefined() && !beforeValue.isNull() && !readId(beforeValue, &before)) {
        call.reply.fail(KMirvaneError::BadData,
                        QStringLiteral("\"before_id\" must be a positive whole number"));
        return;
    }
    KMirvaneFailure failure;
    QJsonArray messages;
    if (checkStore(call, m_store->listMessages(id, limit, before, &messages, &failure), failure))
        call.reply.finish({{QStringLiteral("session_id"), id}, {QStringLiteral("messages"), messages}});
}

void Private::createHistory(const KMirvaneCall& call)
{
    QString id;
    if (!needText(call, "session_id", &id))
        return;
    QJsonArray messages;
    if (call.data.value(QLatin1String("messages")).isArray())
        messages = call.data.value(QLatin1String("messages")).toArray();
    else if (call.data.contains(QLatin1String("content")))
        messages.append(QJsonObject{{QStringLiteral("role"), call.data.value(QLatin1String("role"))},
                                    {QStringLiteral("content"), call.data.value(QLatin1String("content"))}});
    if (messages.isEmpty()) {
        call.reply.fail(KMirvaneError::BadData,
                        QStringLiteral("\"messages\" must list at least one message"));
        return;
    }
    for (const QJsonValue& v : messages) {
        const QJsonObject m = v.toObject();
        const QString role = m.value(QLatin1String("role")).toString();
        if (role != QLatin1String("user") && role != QLatin1String("assistant")
            && role != QLatin1String("system")) {
            call.reply.fail(KMirvaneError::BadData,
                            QStringLiteral("each message's \"role\" must be user, assistant or system"));
            return;
        }
        if (!m.value(QLatin1String("content")).isString()) {
            call.reply.fail(KMirvaneError::BadData,
                            QStringLiteral("each message's \"content\" must be a text"));
            return;
        }
    }
    KMirvaneFailure failure;
    QJsonArray ids;
    if (checkStore(call, m_store->addMessages(id, messages, call.reply.requestId(), &ids, &failure),
                   failure))
        call.reply.finish({{QStringLiteral("session_id"), id}, {QStringLiteral("message_ids"), ids}});
}

void Private::deleteHistory(const KMirvaneCall& call)
{
    QString id;
    if (!needText(call, "session_id", &id))
        return;
    QVariantList ids;
    const QJsonValue list = call.data.value(QLatin1String("message_ids"));
    if (!list.isUndefined() && !list.isNull()) {
        if (!list.isArray() || list.toArray().isEmpty()) {
            call.reply.fail(KMirvaneError::BadData,
                            QStringLiteral("\"message_ids\" must be a non-empty list of ids"));
            return;
        }
        for (const QJsonValue& v : list.toArray()) {
            qint64 n = 0;
            if (!readId(v, &n)) {
                call.reply.fail(KMirvaneError::BadData,
                                QStringLiteral("\"message_ids\" must hold positive whole numbers"));
                return;
            }
            ids << n;
        }
    }
    KMirvaneFailure failure;
    int deleted = 0;
    if (checkStore(call, m_store->deleteMessages(id, ids, &deleted, &failure), failure))
        call.reply.finish({{QStringLiteral("session_id"), id}, {QStringLiteral("deleted"), deleted}});
}

void Private::feedback(const KMirvaneCall& call)
{
    qint64 id = 0;
    if (!needId(call, "message_id", &id))
        return;
    const QString value = text(call.data, "feedback");
    if (value != QLatin1String("like") && value != QLatin1String("dislike") && !value.isEmpty()) {
        call.reply.fail(KMirvaneError::BadData,
                        QStringLiteral("\"feedback\" must be \"like\", \"dislike\" or \"\""));
        return;
    }
    KMirvaneFailure failure;
    QJsonObject message;
    answer(call, m_store->setFeedback(id, value, text(call.data, "comment"), &message, &failure),
           failure, "message", message);
}

// Chat ---------------------------------------------------------------------------------------

void Private::chat(const KMirvaneCall& call)
{
    const ChatKind* kind = nullptr;
    for (const ChatKind& k : chatKinds) {
        if (call.action == QLatin1String(k.action))
            kind = &k;
    }
    QString content = text(call.data, "content");
    if (kind && kind->attachment) {
        const QJsonValue attached = call.data.value(QLatin1String(kind->attachment));
        const QString attachedText = QLatin1String(kind->attachment) == QLatin1String("table")
            ? tableText(attached)
            : attached.toString();
        if (!attachedText.isEmpty())
            content += QStringLiteral("\n\n%1:\n%2").arg(QLatin1String(kind->attachment), attachedText);
    }
    if (content.trimmed().isEmpty()) {
        call.reply.fail(KMirvaneError::BadData, QStringLiteral("\"content\" must be a non-empty text"));
        return;
    }
    QString image;
    if (call.action == QLatin1String("chat_file_chatimage_msg")) {
        image = text(call.data, "image_url");
        if (image.isEmpty()) {
            call.reply.fail(KMirvaneError::BadData,
                            QStringLiteral("\"image_url\" must name the image"));
            return;
        }
    }
    runChat(call, kind ? QString::fromUtf8(kind->instruction) : QString(), content.trimmed(), image,
            {});
}

void Private::runChat(const KMirvaneCall& call, const QString& instruction, const QString& content,
                      const QString& image, const QJsonObject& extra)
{
    KMirvaneReply& reply = call.reply;
    KMirvaneChatRequest chat;
    // The request's provider, model and sampling fields, as the data gives them.
    chat.provider = text(call.data, "provider");
    chat.model = text(call.data, "model");
    for (const char* key : {"temperature", "top_p", "max_tokens", "stop", "seed"}) {
        if (call.data.contains(QLatin1String(key)))
            chat.parameters.insert(QLatin1String(key), call.data.value(QLatin1String(key)));
    }
    KMirvaneFailure failure;
    const std::shared_ptr<KMirvaneChatBackend> backend = backendFor(chat, &failure);
    if (!backend) {
        reply.fail(failure);
        return;
    }
    QString sessionId = text(call.data, "session_id");
    if (sessionId.isEmpty()) {
        QJsonObject session;
        QString title = content.simplified().left(40);
        if (!checkStore(call, m_store->createSession(title, &session, &failure), failure))
            return;
        sessionId = session.value(QLatin1String("session_id")).toString();
    }
    QJsonArray history;
    if (!checkStore(call, m_store->listMessages(sessionId, std::max(m_config.historyLimit, 1), 0,
                                                &history, &failure),
                    failure))
        return;
    QJsonArray messages;
    if (!instruction.isEmpty())
        messages.append(QJsonObject{{QStringLiteral("role"), QStringLiteral("system")},
                                    {QStringLiteral("content"), instruction}});
    if (m_config.historyLimit > 0) {
        for (const QJsonValue& v : history) {
            const QJsonObject m = v.toObject();
            messages.append(QJsonObject{{QStringLiteral("role"), m.value(QLatin1String("role"))},
                                        {QStringLiteral("content"), m.value(QLatin1String("content"))}});
        }
    }
    const QJsonObject userMessage{{QStringLiteral("role"), QStringLiteral("user")},
                                  {QStringLiteral("content"), content}};
    messages.append(userMessage);
    QJsonArray userIds;
    if (!checkStore(call, m_store->addMessages(sessionId, {userMessage}, reply.requestId(), &userIds,
                                               &failure),
                    failure))
        return;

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
    if (reply.isCancelled()) {
        reply.fail(KMirvaneError::Cancelled, QString());
        return;
    }
    if (!result.failure.isNull()) {
        reply.fail(result.failure);
        return;
    }
    QJsonArray answerIds;
    if (!checkStore(call,
                    m_store->addMessages(sessionId,
                                         {QJsonObject{{QStringLiteral("role"), QStringLiteral("assistant")},
                                                      {QStringLiteral("content"), result.content}}},
                                         reply.requestId(), &answerIds, &failure),
                    failure))
        return;
    QJsonObject last = extra;
    last.insert(QStringLiteral("session_id"), sessionId);
    last.insert(QStringLiteral("message_id"), answerIds.first());
    last.insert(QStringLiteral("user_message_id"), userIds.first());
    last.insert(QStringLiteral("content"), result.content);
    last.insert(QStringLiteral("finish_reason"), result.finishReason);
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

void Private::createFileSession(const KMirvaneCall& call)
{
    QString fileName;
    QString content;
    if (!needText(call, "file_name", &fileName) || !needText(call, "content", &content))
        return;
    KMirvaneFailure failure;
    QJsonObject session;
    QJsonArray ids;
    if (!checkStore(call, m_store->createSession(fileName, &session, &failure), failure))
        return;
    const QString sessionId = session.value(QLatin1String("session_id")).toString();
    const QJsonObject document{{QStringLiteral("role"), QStringLiteral("system")},
                               {QStringLiteral("content"),
                                QStringLiteral("The document \"%1\":\n\n%2").arg(fileName, content)}};
    if (checkStore(call, m_store->addMessages(sessionId, {document}, call.reply.requestId(), &ids, &failure),
                   failure))
        call.reply.finish({{QStringLiteral("session_id"), sessionId},
                           {QStringLiteral("file_name"), fileName},
                           {QStringLiteral("characters"), content.size()},
                           {QStringLiteral("message_id"), ids.first()}});
}

void Private::imageUnsupported(const KMirvaneCall& call)
{
    call.reply.fail(KMirvaneError::Unsupported,
                    QStringLiteral("image generation is not available with the %1 backend")
                        .arg(backendName()));
}

void Private::imageThemes(const KMirvaneCall& call)
{
    QJsonArray themes;
    for (const char* name : {"photo", "illustration", "watercolour", "sketch", "flat icon"})
        themes.append(QJsonObject{{QStringLiteral("name"), QLatin1String(name)}});
    call.reply.finish({{QStringLiteral("themes"), themes},
                       {QStringLiteral("generation_available"), false}});
}

// Instructions -------------------------------------------------------------------------------

void Private::instructionCreate(const KMirvaneCall& call)
{
    QString title;
    QString content;
    if (!needText(call, "title", &title) || !needText(call, "content", &content))
        return;
    KMirvaneFailure failure;
    QJsonObject instruction;
    answer(call, m_store->createInstruction(call.data, &instruction, &failure), failure,
           "instruction", instruction);
}

void Private::instructionEdit(const KMirvaneCall& call)
{
    qint64 id = 0;
    if (!needId(call, "id", &id))
        return;
    bool any = false;
    for (const char* key : {"title", "content", "category", "description"}) {
        const QJsonValue v = call.data.value(QLatin1String(key));
        if (v.isUndefined())
            continue;
        if (!v.isString() || (QLatin1String(key) != QLatin1String("description") && v.toString().trimmed().isEmpty())) {
            call.reply.fail(KMirvaneError::BadData,
                            QStringLiteral("\"%1\" must be a non-empty text").arg(QLatin1String(key)));
            return;
        }
        any = true;
    }
    if (!any) {
        call.reply.fail(KMirvaneError::BadData,
                        QStringLiteral("give at least one of title, content, category, description"));
        return;
    }
    KMirvaneFailure failure;
    QJsonObject instruction;
    answer(call, m_store->editInstruction(id, call.data, &instruction, &failure), failure,
           "instruction", instruction);
}

void Private::instructionDelete(const KMirvaneCall& call)
{
    qint64 id = 0;
    if (!needId(call, "id", &id))
        return;
    KMirvaneFailure failure;
    if (checkStore(call, m_store->deleteInstruction(id, &failure), failure))
        call.reply.finish({{QStringLiteral("id"), static_cast<double>(id)}, {QStringLiteral("deleted"), true}});
}

void Private::instructionDetails(const KMirvaneCall& call)
{
    qint64 id = 0;
    QJsonObject instruction;
    if (instructionById(call, m_store, &id, &instruction))
        call.reply.finish({{QStringLiteral("instruction"), instruction}});
}

void Private::instructionList(const KMirvaneCall& call)
{
    KMirvaneFailure failure;
    QJsonArray list;
    answer(call,
           m_store->listInstructions(text(call.data, "category"), text(call.data, "query"),
                                     call.data.value(QLatin1String("all")).toBool(), &list,
                                     &failure),
           failure, "instructions", list);
}

void Private::instructionCategory(const KMirvaneCall& call)
{
    KMirvaneFailure failure;
    QJsonArray categories;
    answer(call, m_store->instructionCategories(&categories, &failure), failure, "categories",
           categories);
}

void Private::instructionManagerList(const KMirvaneCall& call)
{
    KMirvaneFailure failure;
    QJsonArray list;
    answer(call, m_store->listInstructions(QString(), QString(), true, &list, &failure), failure,
           "instructions", list);
}

void Private::instructionManagerUpdate(const KMirvaneCall& call)
{
    const QJsonValue items = call.data.value(QLatin1String("items"));
    if (!items.isArray() || items.toArray().isEmpty()) {
        call.reply.fail(KMirvaneError::BadData, QStringLiteral("\"items\" must be a non-empty list"));
        return;
    }
    QJsonArray checked;
    for (const QJsonValue& v : items.toArray()) {
        QJsonObject item = v.toObject();
        qint64 id = 0;
        if (!readId(item.value(QLatin1String("id")), &id)) {
            call.reply.fail(KMirvaneError::BadData,
                            QStringLiteral("each item needs an \"id\" that is a positive whole number"));
            return;
        }
        item.insert(QStringLiteral("id"), static_cast<double>(id));
        checked.append(item);
    }
    KMirvaneFailure failure;
    int updated = 0;
    answer(call, m_store->updateInstructionManager(checked, &updated, &failure), failure, "updated",
           updated);
}

void Private::instructionComposition(const KMirvaneCall& call)
{
    QString content = text(call.data, "content");
    qint64 id = 0;
    if (content.isEmpty()) {
        QJsonObject instruction;
        if (!instructionById(call, m_store, &id, &instruction))
            return;
        content = instruction.value(QLatin1String("content")).toString();
    }
    QStringList missing;
    const QString prompt = compose(content, call.data, &missing);
    QJsonObject piece{{QStringLiteral("prompt"), prompt},
                      {QStringLiteral("missing"), QJsonArray::fromStringList(missing)}};
    if (id)
        piece.insert(QStringLiteral("id"), static_cast<double>(id));
    call.reply.finish(piece);
}

void Private::instructionOperation(const KMirvaneCall& call)
{
    qint64 id = 0;
    QString operation;
    if (!needId(call, "id", &id) || !needText(call, "operation", &operation))
        return;
    KMirvaneFailure failure;
    QJsonObject instruction;
    answer(call, m_store->instructionOperation(id, operation, &instruction, &failure), failure,
           "instruction", instruction);
}

void Private::instructionApply(const KMirvaneCall& call)
{
    qint64 id = 0;
    QJsonObject instruction;
    if (!instructionById(call, m_store, &id, &instruction))
        return;
    QStringList missing;
    const QString prompt = compose(instruction.value(QLatin1String("content")).toString(),
                                   call.data, &missing);
    if (!missing.isEmpty()) {
        call.reply.fail(KMirvaneError::BadData,
                        QStringLiteral("the instruction needs values for: %1")
                            .arg(missing.join(QStringLiteral(", "))));
        return;
    }
    KMirvaneFailure failure;
    QJsonObject used;
    if (!checkStore(call, m_store->instructionOperation(id, QStringLiteral("use"), &used, &failure),
                    failure))
        return;
    runChat(call, QString(), prompt, QString(),
            {{QStringLiteral("instruction_id"), static_cast<double>(id)},
             {QStringLiteral("prompt"), prompt}});
}

// Commands -----------------------------------------------------------------------------------

void Private::presetQuestions(const KMirvaneCall& call)
{
    QJsonArray questions;
    for (const char* q : {"Summarise this document", "Make this paragraph more concise",
                          "Write a formula that totals a column", "Translate the selection into English",
                          "Suggest a title for this text"})
        questions.append(QString::fromUtf8(q));
    call.reply.finish({{QStringLiteral("questions"), questions}});
}

void Private::promptTemplates(const KMirvaneCall& call)
{
    KMirvaneFailure failure;
    QJsonArray list;
    answer(call,
           m_store->listInstructions(text(call.data, "category"), QString(), false, &list, &failure),
           failure, "templates", list);
}

void Private::guessTemplates(const KMirvaneCall& call)
{
    const QString content = text(call.data, "content").simplified().left(80);
    QJsonArray suggestions;
    const struct
    {
        const char* title;
        const char* prompt;
    } guesses[] = {
        {"Summarise", "Summarise: %1"},
        {"Explain", "Explain in simple terms: %1"},
        {"Continue", "Continue writing after: %1"},
    };
    for (const auto& g : guesses)
        suggestions.append(QJsonObject{{QStringLiteral("title"), QLatin1String(g.title)},
                                       {QStringLiteral("prompt"), QString::fromUtf8(g.prompt).arg(content)}});
    call.reply.finish({{QStringLiteral("suggestions"), suggestions}});
}

void Private::guideContent(const KMirvaneCall& call)
{
    const QJsonArray examples{QStringLiteral("Summarise the selected text"),
                              QStringLiteral("Write a formula that adds up column B"),
                              QStringLiteral("Polish this paragraph")};
    call.reply.finish({{QStringLiteral("guide"),
                        QJsonObject{{QStringLiteral("title"), QStringLiteral("Ask the assistant")},
                                    {QStringLiteral("text"),
                                     QStringLiteral("Type a question or pick an instruction; the "
                                                    "answer streams in as it is written.")},
                                    {QStringLiteral("examples"), examples}}},
                       {QStringLiteral("backend"), backendName()}});
}

void Private::structureTable(const KMirvaneCall& call)
{
    QString source;
    if (!needText(call, "text", &source))
        return;
    QStringList lines = source.split(QRegularExpression(QStringLiteral("\r\n|\r|\n")));
    while (!lines.isEmpty() && lines.last().trimmed().isEmpty())
        lines.removeLast();
    // The delimiter is whichever candidate occurs most often in the first line.
    QChar delimiter = QLatin1Char('\t');
    int best = 0;
    for (const QChar c : {QLatin1Char('\t'), QLatin1Char(','), QLatin1Char(';'), QLatin1Char('|')}) {
        const int n = lines.first().count(c);
        if (n > best) {
            best = n;
            delimiter = c;
        }
    }
    const auto cells = [delimiter](const QString& line) {
        QJsonArray out;
        for (const QString& cell : line.split(delimiter))
            out.append(cell.trimmed());
        return out;
    };
    const QJsonArray columns = cells(lines.first());
    QJsonArray rows;
    for (int i = 1; i < lines.size(); ++i) {
        if (!lines.at(i).trimmed().isEmpty())
            rows.append(cells(lines.at(i)));
    }
    call.reply.finish({{QStringLiteral("columns"), columns},
                       {QStringLiteral("rows"), rows},
                       {QStringLiteral("delimiter"), QString(delimiter)}});
}
