/*
 * Answers the session, history and feedback actions by checking the request's data, making the
 * store call and passing the result to the reply. Each function reads its fields through
 * KMirvaneCall and returns at once when a check fails, so no store call is made with unchecked
 * fields. Store results go through call.answer(), or through call.checkStore() followed by
 * reply.finish() when the answer has several members or more work follows. The functions keep no
 * state between calls; what lasts is in the store.
 */
#include "kmirvanesessionactions.h"

#include "kmirvanecall.h"
#include "kmirvanestore.h"

#include <QJsonArray>
#include <QVariantList>

namespace KMirvaneSessionActions {

// One action with three outcomes: without a session id it creates a session, with an id and
// settings it updates that session, and with an id alone it only reads it.
void getSession(const KMirvaneCall& call)
{
    QString id;
    QString title;
    QString model;
    QString systemPrompt;
    QJsonObject parameters;
    QStringList cleared;
    if (!call.optionalText("session_id", &id) || !call.optionalText("title", &title)
        || !call.readModel(true, &model) || !call.optionalText("system_prompt", &systemPrompt)
        || !call.readSampling(&parameters, &cleared))
        return;
    // The session's own settings: a given key replaces the stored value, null or "" clears it.
    QJsonObject settings;
    // Presence of the key decides, not its value: a null or empty model must still reach the store
    // to clear the column, while an absent key must leave it alone.
    if (call.data.contains(QLatin1String("model")))
        settings.insert(QStringLiteral("model"), model.trimmed());
    if (call.data.contains(QLatin1String("system_prompt")))
        settings.insert(QStringLiteral("system_prompt"), systemPrompt);

    KMirvaneFailure failure;
    QJsonObject session;
    if (id.isEmpty()) {
        if (title.trimmed().isEmpty())
            title = QStringLiteral("New chat");
        // Inserted even when empty; the store writes an empty object as NULL.
        settings.insert(QStringLiteral("parameters"), parameters);
        call.answer(call.store.createSession(title, settings, &session, &failure), failure,
                    "session", session);
        return;
    }
    if (!call.checkStore(call.store.session(id, &session, &failure), failure))
        return;
    if (!parameters.isEmpty() || !cleared.isEmpty()) {
        // The store replaces the whole parameters column, so the change is merged into the stored
        // object first. With {a: 1, b: 2} stored, a cleared and b given as 3, the session keeps
        // {b: 3}. If nothing is left, the empty object makes the store clear the column.
        QJsonObject kept = session.value(QLatin1String("parameters")).toObject();
        for (const QString& key : qAsConst(cleared))
            kept.remove(key);
        for (auto it = parameters.begin(); it != parameters.end(); ++it)
            kept.insert(it.key(), it.value());
        settings.insert(QStringLiteral("parameters"), kept);
    }
    // Without changes the session just read is the answer, and skipping the update keeps its
    // updated_at, and so its place in the session list.
    if (settings.isEmpty())
        call.reply.finish({{QStringLiteral("session"), session}});
    else
        call.answer(call.store.updateSession(id, settings, &session, &failure), failure, "session",
                    session);
}

void closeSession(const KMirvaneCall& call)
{
    QString id;
    if (!call.needText("session_id", &id))
        return;
    KMirvaneFailure failure;
    QJsonObject session;
    call.answer(call.store.closeSession(id, &session, &failure), failure, "session", session);
}

void listSessions(const KMirvaneCall& call)
{
    int limit = 0;
    int offset = 0;
    // The offset counts sessions, not pages: limit 50 with offset 100 gives the 101st to the
    // 150th.
    if (!call.optionalCount("limit", 50, 1, 500, &limit)
        || !call.optionalCount("offset", 0, 0, 1000000, &offset))
        return;
    // Only a JSON true includes closed sessions; an absent key, 1 or "true" all read as false.
    const bool includeClosed = call.data.value(QLatin1String("include_closed")).toBool();
    KMirvaneFailure failure;
    QJsonArray sessions;
    call.answer(call.store.listSessions(includeClosed, limit, offset, &sessions, &failure), failure,
                "sessions", sessions);
}

// History ------------------------------------------------------------------------------------

void listHistory(const KMirvaneCall& call)
{
    QString id;
    int limit = 0;
    if (!call.needText("session_id", &id) || !call.optionalCount("limit", 100, 1, 1000, &limit))
        return;
    // Stays 0 when the key is absent or null, which the store takes as no upper bound. To page
    // back, a client passes the smallest id of the page it has, since only smaller ids are
    // returned.
    qint64 before = 0;
    const QJsonValue beforeValue = call.data.value(QLatin1String("before_id"));
    if (!beforeValue.isUndefined() && !beforeValue.isNull()
        && !KMirvaneCall::readId(beforeValue, &before)) {
        call.reply.fail(KMirvaneError::BadData,
                        QStringLiteral("\"before_id\" must be a positive whole number"));
        return;
    }
    KMirvaneFailure failure;
    QJsonArray messages;
    if (call.checkStore(call.store.listMessages(id, limit, before, &messages, &failure), failure))
        call.reply.finish(
            {{QStringLiteral("session_id"), id}, {QStringLiteral("messages"), messages}});
}

void createHistory(const KMirvaneCall& call)
{
    QString id;
    if (!call.needText("session_id", &id))
        return;
    QJsonArray messages;
    // A "messages" array wins over the short form, where "role" and "content" stand directly in
    // the data and make a list of one.
    if (call.data.value(QLatin1String("messages")).isArray())
        messages = call.data.value(QLatin1String("messages")).toArray();
    else if (call.data.contains(QLatin1String("content")))
        messages.append(
            QJsonObject{{QStringLiteral("role"), call.data.value(QLatin1String("role"))},
                        {QStringLiteral("content"), call.data.value(QLatin1String("content"))}});
    if (messages.isEmpty()) {
        call.reply.fail(KMirvaneError::BadData,
                        QStringLiteral("\"messages\" must list at least one message"));
        return;
    }
    // The whole list is checked before the store is called, so one bad entry means that none is
    // added. An entry that is not an object reads as an empty one and fails on its role; an empty
    // content text is accepted.
    for (const QJsonValue& v : messages) {
        const QJsonObject m = v.toObject();
        const QString role = m.value(QLatin1String("role")).toString();
        if (role != QLatin1String("user") && role != QLatin1String("assistant")
            && role != QLatin1String("system")) {
            call.reply.fail(
                KMirvaneError::BadData,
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
        checked.append(
            QJsonObject{{QStringLiteral("role"), v.toObject().value(QLatin1String("role"))},
                        {QStringLiteral("content"), v.toObject().value(QLatin1String("content"))}});
    KMirvaneFailure failure;
    QJsonArray ids;
    if (call.checkStore(call.store.addMessages(id, checked, call.reply.requestId(), &ids, &failure),
                        failure))
        call.reply.finish(
            {{QStringLiteral("session_id"), id}, {QStringLiteral("message_ids"), ids}});
}

void deleteHistory(const KMirvaneCall& call)
{
    QString id;
    if (!call.needText("session_id", &id))
        return;
    QVariantList ids;
    const QJsonValue list = call.data.value(QLatin1String("message_ids"));
    if (!list.isUndefined() && !list.isNull()) {
        // An empty list must be refused here, because to the store empty ids mean the whole
        // history. Only leaving the key out, or null, asks for that.
        if (!list.isArray() || list.toArray().isEmpty()) {
            call.reply.fail(KMirvaneError::BadData,
                            QStringLiteral("\"message_ids\" must be a non-empty list of ids"));
            return;
        }
        for (const QJsonValue& v : list.toArray()) {
            qint64 n = 0;
            if (!KMirvaneCall::readId(v, &n)) {
                call.reply.fail(KMirvaneError::BadData,
                                QStringLiteral("\"message_ids\" must hold positive whole numbers"));
                return;
            }
            ids << n;
        }
    }
    KMirvaneFailure failure;
    int deleted = 0;
    if (call.checkStore(call.store.deleteMessages(id, ids, &deleted, &failure), failure))
        call.reply.finish(
            {{QStringLiteral("session_id"), id}, {QStringLiteral("deleted"), deleted}});
}

void feedback(const KMirvaneCall& call)
{
    qint64 id = 0;
    if (!call.needId("message_id", &id))
        return;
    const QString value = call.text("feedback");
    // The empty text is allowed as a value because it takes an earlier like or dislike back.
    if (value != QLatin1String("like") && value != QLatin1String("dislike") && !value.isEmpty()) {
        call.reply.fail(KMirvaneError::BadData,
                        QStringLiteral("\"feedback\" must be \"like\", \"dislike\" or \"\""));
        return;
    }
    KMirvaneFailure failure;
    QJsonObject message;
    call.answer(call.store.setFeedback(id, value, call.text("comment"), &message, &failure),
                failure, "message", message);
}

} // namespace KMirvaneSessionActions
