#include "kmirvaneactions.h"

#include "kmirvaneactions_p.h"
#include "kmirvanecanceltoken.h"
#include "kmirvanepassthrough.h"
#include "kmirvanereply.h"
#include "kmirvanestore.h"

#include <QRegularExpression>
#include <QUrl>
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

// An optional text: absent, null and "" give an empty value, any other type is bad_data.
bool optionalText(const KMirvaneCall& call, const char* key, QString* value)
{
    const QJsonValue v = call.data.value(QLatin1String(key));
    if (v.isUndefined() || v.isNull()) {
        value->clear();
        return true;
    }
    if (v.isString()) {
        *value = v.toString();
        return true;
    }
    call.reply.fail(KMirvaneError::BadData,
                    QStringLiteral("\"%1\" must be a text").arg(QLatin1String(key)));
    return false;
}

// An optional flag; absent or null is false.
bool optionalFlag(const KMirvaneCall& call, const char* key, bool* value)
{
    const QJsonValue v = call.data.value(QLatin1String(key));
    *value = v.toBool();
    if (v.isUndefined() || v.isNull() || v.isBool())
        return true;
    call.reply.fail(KMirvaneError::BadData,
                    QStringLiteral("\"%1\" must be true or false").arg(QLatin1String(key)));
    return false;
}

// The sampling fields that a request or a session may set, passed to the service as they are.
struct SamplingField
{
    enum Kind { Number, Whole, Stop };
    const char* key;
    Kind kind;
    double min;
    double max;
};

const SamplingField samplingFields[] = {
    {"temperature", SamplingField::Number, 0, 2},
    {"top_p", SamplingField::Number, 0, 1},
    {"max_tokens", SamplingField::Whole, 1, 1000000},
    {"seed", SamplingField::Whole, -9007199254740991.0, 9007199254740991.0},
    {"stop", SamplingField::Stop, 1, 4},
};

bool validSampling(const SamplingField& field, const QJsonValue& v)
{
    switch (field.kind) {
    case SamplingField::Number:
        return v.isDouble() && v.toDouble() >= field.min && v.toDouble() <= field.max;
    case SamplingField::Whole:
        return v.isDouble() && v.toDouble() >= field.min && v.toDouble() <= field.max
            && v.toDouble() == static_cast<double>(static_cast<qint64>(v.toDouble()));
    case SamplingField::Stop: {
        if (v.isString())
            return !v.toString().isEmpty();
        const QJsonArray list = v.toArray();
        if (!v.isArray() || list.size() < field.min || list.size() > field.max)
            return false;
        for (const QJsonValue& item : list) {
            if (!item.isString() || item.toString().isEmpty())
                return false;
        }
        return true;
    }
    }
    return false;
}

QString samplingRule(const SamplingField& field)
{
    switch (field.kind) {
    case SamplingField::Number:
        return QStringLiteral("\"%1\" must be a number from %2 to %3")
            .arg(QLatin1String(field.key)).arg(field.min).arg(field.max);
    case SamplingField::Whole:
        return QStringLiteral("\"%1\" must be a whole number from %2 to %3")
            .arg(QLatin1String(field.key), QString::number(field.min, 'f', 0),
                 QString::number(field.max, 'f', 0));
    case SamplingField::Stop:
        return QStringLiteral("\"stop\" must be a non-empty text or a list of 1 to 4 non-empty texts");
    }
    return {};
}

// Checks the sampling fields of the data: given ones go into parameters, those set to null
// into cleared.
bool readSampling(const KMirvaneCall& call, QJsonObject* parameters, QStringList* cleared)
{
    for (const SamplingField& field : samplingFields) {
        const QJsonValue v = call.data.value(QLatin1String(field.key));
        if (v.isUndefined())
            continue;
        if (v.isNull()) {
            cleared->append(QLatin1String(field.key));
            continue;
        }
        if (!validSampling(field, v)) {
            call.reply.fail(KMirvaneError::BadData, samplingRule(field));
            return false;
        }
        parameters->insert(QLatin1String(field.key), v);
    }
    return true;
}

// A model named by the data: absent or null give an empty name, anything but a non-empty text
// is bad_data (a session clears its model with "" instead).
bool readModel(const KMirvaneCall& call, bool emptyAllowed, QString* model)
{
    if (!optionalText(call, "model", model))
        return false;
    if (!emptyAllowed && call.data.value(QLatin1String("model")).isString()
        && model->trimmed().isEmpty()) {
        call.reply.fail(KMirvaneError::BadData, QStringLiteral("\"model\" must be a non-empty text"));
        return false;
    }
    return true;
}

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
    QString id;
    QString title;
    QString model;
    QString systemPrompt;
    QJsonObject parameters;
    QStringList cleared;
    if (!optionalText(call, "session_id", &id) || !optionalText(call, "title", &title)
        || !readModel(call, true, &model) || !optionalText(call, "system_prompt", &systemPrompt)
        || !readSampling(call, &parameters, &cleared))
        return;
    // The session's own settings: a given key replaces the stored value, null or "" clears it.
    QJsonObject settings;
    if (call.data.contains(QLatin1String("model")))
        settings.insert(QStringLiteral("model"), model.trimmed());
    if (call.data.contains(QLatin1String("system_prompt")))
        settings.insert(QStringLiteral("system_prompt"), systemPrompt);

    KMirvaneFailure failure;
    QJsonObject session;
    if (id.isEmpty()) {
        if (title.trimmed().isEmpty())
            title = QStringLiteral("New chat");
        settings.insert(QStringLiteral("parameters"), parameters);
        answer(call, m_store->createSession(title, settings, &session, &failure), failure,
               "session", session);
        return;
    }
    if (!checkStore(call, m_store->session(id, &session, &failure), failure))
        return;
    if (!parameters.isEmpty() || !cleared.isEmpty()) {
        QJsonObject kept = session.value(QLatin1String("parameters")).toObject();
        for (const QString& key : qAsConst(cleared))
            kept.remove(key);
        for (auto it = parameters.begin(); it != parameters.end(); ++it)
            kept.insert(it.key(), it.value());
        settings.insert(QStringLiteral("parameters"), kept);
    }
    if (settings.isEmpty())
        call.reply.finish({{QStringLiteral("session"), session}});
    else
        answer(call, m_store->updateSession(id, settings, &session, &failure), failure, "session",
               session);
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
    // Only role and content are taken: a pinned message is made by chat_file_create_msg alone.
    QJsonArray checked;
    for (const QJsonValue& v : qAsConst(messages))
        checked.append(QJsonObject{{QStringLiteral("role"), v.toObject().value(QLatin1String("role"))},
                                   {QStringLiteral("content"), v.toObject().value(QLatin1String("content"))}});
    KMirvaneFailure failure;
    QJsonArray ids;
    if (checkStore(call, m_store->addMessages(id, checked, call.reply.requestId(), &ids, &failure),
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
        const bool table = QLatin1String(kind->attachment) == QLatin1String("table");
        if (!attached.isUndefined() && !attached.isNull() && !attached.isString()
            && !(table && attached.isArray())) {
            call.reply.fail(KMirvaneError::BadData,
                            table ? QStringLiteral("\"table\" must be a text or a list of rows")
                                  : QStringLiteral("\"%1\" must be a text").arg(QLatin1String(kind->attachment)));
            return;
        }
        const QString attachedText = QLatin1String(kind->attachment) == QLatin1String("table")
            ? tableText(attached)
            : attached.toString();
        if (!attachedText.isEmpty())
            content += QStringLiteral("\n\n%1:\n%2").arg(QLatin1String(kind->attachment), attachedText);
    }
    bool regenerate = false;
    if (!optionalFlag(call, "regenerate", &regenerate))
        return;
    if (regenerate && text(call.data, "session_id").isEmpty()) {
        call.reply.fail(KMirvaneError::BadData,
                        QStringLiteral("\"regenerate\" needs the \"session_id\" of the question to answer again"));
        return;
    }
    if (!regenerate && content.trimmed().isEmpty()) {
        call.reply.fail(KMirvaneError::BadData, QStringLiteral("\"content\" must be a non-empty text"));
        return;
    }
    QString image;
    if (call.action == QLatin1String("chat_file_chatimage_msg")) {
        image = text(call.data, "image_url");
        if (!isImageUrl(image)) {
            call.reply.fail(KMirvaneError::BadData,
                            QStringLiteral("\"image_url\" must be an http or https URL or a data URL"));
            return;
        }
    }
    runChat(call, kind ? QString::fromUtf8(kind->instruction) : QString(), content.trimmed(), image,
            {}, regenerate);
}

int Private::fitToBudget(int contextChars, const QString& instruction, const QString& systemPrompt,
                         const QJsonArray& pinned, const QString& question, QJsonArray* turns) const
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

void Private::runChat(const KMirvaneCall& call, const QString& instruction, const QString& content,
                      const QString& image, const QJsonObject& extra, bool regenerate)
{
    KMirvaneReply& reply = call.reply;
    QString sessionId;
    KMirvaneChatRequest chat;
    QStringList notGiven; // a field set to null counts as not given
    if (!optionalText(call, "session_id", &sessionId) || !optionalText(call, "provider", &chat.provider)
        || !readModel(call, false, &chat.model) || !readSampling(call, &chat.parameters, &notGiven))
        return;
    if (call.data.value(QLatin1String("provider")).isString() && chat.provider.trimmed().isEmpty()) {
        reply.fail(KMirvaneError::BadData, QStringLiteral("\"provider\" must be a non-empty text"));
        return;
    }
    // The configuration, the provider and the request's own model are checked before anything
    // is stored; a model that comes from the session is checked again below.
    KMirvaneFailure failure;
    std::shared_ptr<KMirvaneChatBackend> backend = backendFor(chat, &failure);
    if (!backend) {
        reply.fail(failure);
        return;
    }
    const KMirvaneConfig config = m_watch->current()->config;
    QJsonObject session;
    if (sessionId.isEmpty()) {
        QString title = content.simplified().left(40);
        if (!checkStore(call, m_store->createSession(title, {}, &session, &failure), failure))
            return;
        sessionId = session.value(QLatin1String("session_id")).toString();
    } else if (!checkStore(call, m_store->session(sessionId, &session, &failure), failure)) {
        return;
    }
    if (session.value(QLatin1String("closed")).toBool()) {
        reply.fail(KMirvaneError::BadData, QStringLiteral("the session %1 is closed").arg(sessionId));
        return;
    }
    // The session's own settings, each overridden by the request's.
    if (chat.model.isEmpty()) {
        chat.model = session.value(QLatin1String("model")).toString();
        if (!chat.model.isEmpty()) {
            backend = backendFor(chat, &failure);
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
        if (!checkStore(call, m_store->lastQuestion(sessionId, &last, &failure), failure))
            return;
        question = last.value(QLatin1String("content")).toString();
        questionId = static_cast<qint64>(last.value(QLatin1String("message_id")).toDouble());
    }
    // The context: the action's instruction, the session's pinned messages (a file chat's
    // document), the newest history_limit messages before the question whose answer did not
    // fail (as many as the budget leaves room for), the question.
    QJsonArray pinned;
    QJsonArray turns;
    if (!checkStore(call, m_store->contextMessages(sessionId, config.historyLimit, questionId,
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
        if (!checkStore(call, m_store->addMessages(sessionId, {userMessage}, reply.requestId(),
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
        m_store->replaceAnswer(sessionId, questionId, result.content, reply.requestId(), &answerId,
                               &result.failure);
    } else if (result.failure.isNull()) {
        QJsonArray answerIds;
        if (m_store->addMessages(sessionId, {message(QStringLiteral("assistant"), result.content)},
                                 reply.requestId(), &answerIds, &result.failure))
            answerId = static_cast<qint64>(answerIds.first().toDouble());
    }
    if (!result.failure.isNull()) {
        // A new question stays in the history, marked failed, and is not sent again; when even
        // the mark cannot be written the request's own failure is still the one reported. A
        // question answered again keeps its earlier answer and mark.
        KMirvaneFailure ignored;
        if (!regenerate)
            m_store->markFailed(questionId, result.failure.code, &ignored);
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

void Private::createFileSession(const KMirvaneCall& call)
{
    QString fileName;
    QString content;
    if (!needText(call, "file_name", &fileName) || !needText(call, "content", &content))
        return;
    KMirvaneFailure failure;
    QJsonObject session;
    QJsonArray ids;
    if (!checkStore(call, m_store->createSession(fileName, {}, &session, &failure), failure))
        return;
    const QString sessionId = session.value(QLatin1String("session_id")).toString();
    // Pinned: it goes with every request of the session, whatever the history limit and the
    // context budget leave out.
    const QJsonObject document{{QStringLiteral("role"), QStringLiteral("system")},
                               {QStringLiteral("content"),
                                QStringLiteral("The document \"%1\":\n\n%2").arg(fileName, content)},
                               {QStringLiteral("pinned"), true}};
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
             {QStringLiteral("prompt"), prompt}},
            false);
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
