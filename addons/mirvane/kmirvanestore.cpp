// KMirvaneStore: the session and message calls. The instruction calls are in
// kmirvanestoreinstructions.cpp, the connection and the schema in kmirvanestore_p.cpp and
// kmirvanestoreschema.cpp.

#include "kmirvanestore.h"

#include "kmirvanestore_p.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonValue>
#include <QUuid>

using Private = KMirvaneStorePrivate;

KMirvaneStore::KMirvaneStore(const QString& file)
    : d(std::make_unique<KMirvaneStorePrivate>(file))
{
}

// Defined here and not in the header, because the unique_ptr needs the complete
// KMirvaneStorePrivate to delete it, and the header only declares that class.
KMirvaneStore::~KMirvaneStore() = default;

QString KMirvaneStore::defaultFile()
{
    QString base = qEnvironmentVariable("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is ignored like an unset one, otherwise the database would depend
    // on the working directory. With /data the file is /data/mirvane/mirvane.db; with data it is
    // the one below the home directory.
    if (base.isEmpty() || QDir::isRelativePath(base))
        base = QDir::homePath() + QStringLiteral("/.local/share");
    return base + QStringLiteral("/mirvane/mirvane.db");
}

namespace {

// The stored value of one setting: NULL for absent, null or empty, else text (the sampling
// fields as compact JSON).
QVariant settingValue(const QJsonValue& value)
{
    if (value.isObject())
        return value.toObject().isEmpty()
            ? QVariant()
            : QVariant(
                QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact)));
    // toString() gives an empty text for anything that is not a string, so a number or a bool also
    // ends up as NULL.
    return value.toString().isEmpty() ? QVariant() : QVariant(value.toString());
}

// Rows read newest first (to take the newest N), handed out oldest first.
QJsonArray oldestFirst(const QJsonArray& newestFirst)
{
    QJsonArray rows;
    for (int i = newestFirst.size() - 1; i >= 0; --i)
        rows.append(newestFirst.at(i));
    return rows;
}

} // namespace

bool KMirvaneStore::createSession(const QString& title, const QJsonObject& settings,
                                  QJsonObject* session, KMirvaneFailure* failure)
{
    STORE_OPEN;
    // The id is made here and not by SQLite, so it is known for reading the new row back. That
    // read gives the caller the session as it was stored.
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const qint64 t = Private::now();
    return d->exec("INSERT INTO sessions (id, title, created_at, updated_at, model, system_prompt,"
                   " parameters) VALUES (?, ?, ?, ?, ?, ?, ?)",
                   {id, title, t, t, settingValue(settings.value(QLatin1String("model"))),
                    settingValue(settings.value(QLatin1String("system_prompt"))),
                    settingValue(settings.value(QLatin1String("parameters")))},
                   nullptr, failure)
        && d->readSession(id, session, failure);
}

bool KMirvaneStore::updateSession(const QString& id, const QJsonObject& settings,
                                  QJsonObject* session, KMirvaneFailure* failure)
{
    STORE_OPEN;
    // One fixed statement per column: only values are bound.
    static const struct
    {
        const char* field;
        const char* sql;
    } columns[] = {
        {"model", "UPDATE sessions SET model = ?, updated_at = ? WHERE id = ?"},
        {"system_prompt", "UPDATE sessions SET system_prompt = ?, updated_at = ? WHERE id = ?"},
        {"parameters", "UPDATE sessions SET parameters = ?, updated_at = ? WHERE id = ?"},
    };
    // An UPDATE that matches no row still succeeds, so an unknown id has to be caught before the
    // transaction starts.
    if (!d->sessionExists(id, failure) || !d->begin(failure))
        return false;
    // One time for all columns changed by this call.
    const qint64 t = Private::now();
    for (const auto& column : columns) {
        // An absent key leaves its column alone, while a key with an empty value is written as
        // NULL: {"model": ""} runs the first statement only and clears the model. The transaction
        // makes several columns change together or not at all.
        if (!settings.contains(QLatin1String(column.field)))
            continue;
        if (!d->exec(column.sql, {settingValue(settings.value(QLatin1String(column.field))), t, id},
                     nullptr, failure)) {
            d->rollback();
            return false;
        }
    }
    return d->commit(failure) && d->readSession(id, session, failure);
}

bool KMirvaneStore::closeSession(const QString& id, QJsonObject* session, KMirvaneFailure* failure)
{
    STORE_OPEN;
    if (!d->exec("UPDATE sessions SET closed = 1, updated_at = ? WHERE id = ?",
                 {Private::now(), id}, nullptr, failure))
        return false;
    // The update alone cannot tell an unknown id, as it succeeds without changing a row; the
    // outcome for such an id rests on this read.
    return d->readSession(id, session, failure);
}

bool KMirvaneStore::session(const QString& id, QJsonObject* session, KMirvaneFailure* failure)
{
    STORE_OPEN;
    return d->readSession(id, session, failure);
}

bool KMirvaneStore::listSessions(bool includeClosed, int limit, int offset, QJsonArray* sessions,
                                 KMirvaneFailure* failure)
{
    STORE_OPEN;
    QJsonArray rows;
    // A true includeClosed makes the condition hold for every row. The rowid settles the order of
    // sessions with the same updated_at, so that they do not swap places between two pages.
    if (!d->exec((QByteArray(Private::sessionColumns)
                  + " WHERE (? OR closed = 0) ORDER BY updated_at DESC, rowid DESC"
                    " LIMIT ? OFFSET ?")
                     .constData(),
                 {includeClosed, limit, offset}, &rows, failure))
        return false;
    *sessions = Private::withFlags(rows);
    return true;
}

bool KMirvaneStore::addMessages(const QString& sessionId, const QJsonArray& messages,
                                const QString& requestId, QJsonArray* ids, KMirvaneFailure* failure)
{
    STORE_OPEN;
    // Adding needs an open session, whereas reading and deleting messages only ask that the
    // session exists.
    if (!d->openSession(sessionId, failure) || !d->begin(failure))
        return false;
    // The whole batch shares one time, so the order within it shows in the ids and not in
    // created_at.
    const qint64 t = Private::now();
    QJsonArray added;
    for (const QJsonValue& m : messages) {
        const QJsonObject message = m.toObject();
        if (!d->exec("INSERT INTO messages (session_id, role, content, created_at, request_id,"
                     " pinned) VALUES (?, ?, ?, ?, ?, ?)",
                     {sessionId, message.value(QLatin1String("role")).toString(),
                      message.value(QLatin1String("content")).toString(), t,
                      requestId.isEmpty() ? QVariant() : QVariant(requestId),
                      message.value(QLatin1String("pinned")).toBool()},
                     nullptr, failure)) {
            d->rollback();
            return false;
        }
        // Read right after its own insert, before the next one replaces it. JSON numbers are
        // doubles here, exact for whole numbers up to 2^53.
        added.append(static_cast<double>(d->lastInsertId()));
    }
    if (!d->touchSession(sessionId, t, failure))
        return false;
    if (!d->commit(failure))
        return false;
    *ids = added;
    return true;
}

bool KMirvaneStore::listMessages(const QString& sessionId, int limit, qint64 beforeId,
                                 QJsonArray* messages, KMirvaneFailure* failure)
{
    STORE_OPEN;
    if (!d->sessionExists(sessionId, failure))
        return false;
    QJsonArray rows;
    // beforeId is bound twice, once for the test that switches the bound off and once for the
    // bound itself. For a session with ids 1 to 10, beforeId 8 and limit 3 read 7, 6, 5, and
    // oldestFirst() hands out 5, 6, 7.
    if (!d->exec((QByteArray(Private::messageColumns)
                  + " WHERE session_id = ? AND (? = 0 OR id < ?) ORDER BY id DESC LIMIT ?")
                     .constData(),
                 {sessionId, beforeId, beforeId, limit}, &rows, failure))
        return false;
    *messages = Private::withFlags(oldestFirst(rows));
    return true;
}

bool KMirvaneStore::markFailed(qint64 messageId, const QString& code, KMirvaneFailure* failure)
{
    STORE_OPEN;
    // An id without a row changes nothing and still returns true. The mark is what
    // contextMessages() filters on, and replaceAnswer() removes it again.
    return d->exec("UPDATE messages SET error = ? WHERE id = ?", {code, messageId}, nullptr,
                   failure);
}

bool KMirvaneStore::contextMessages(const QString& sessionId, int limit, qint64 beforeId,
                                    QJsonArray* pinned, QJsonArray* turns, KMirvaneFailure* failure)
{
    STORE_OPEN;
    if (!d->sessionExists(sessionId, failure))
        return false;
    QJsonArray pins;
    QJsonArray rows;
    // Pinned messages are taken without regard to limit, beforeId or a failure mark, so limit
    // counts the other messages alone. With unpinned ids 1 to 6, of which 4 failed, beforeId 6 and
    // limit 2 read 5 and 3, and turns receives 3, 5. Both outputs are set only after both queries
    // succeeded.
    if (!d->exec("SELECT id AS message_id, role, content FROM messages"
                 " WHERE session_id = ? AND pinned = 1 ORDER BY id",
                 {sessionId}, &pins, failure)
        || !d->exec("SELECT id AS message_id, role, content FROM messages"
                    " WHERE session_id = ? AND pinned = 0 AND error IS NULL AND (? = 0 OR id < ?)"
                    " ORDER BY id DESC LIMIT ?",
                    {sessionId, beforeId, beforeId, limit}, &rows, failure))
        return false;
    *pinned = pins;
    *turns = oldestFirst(rows);
    return true;
}

bool KMirvaneStore::lastQuestion(const QString& sessionId, QJsonObject* message,
                                 KMirvaneFailure* failure)
{
    STORE_OPEN;
    if (!d->sessionExists(sessionId, failure))
        return false;
    QJsonArray rows;
    // Pinned user messages are passed over, since they accompany every request and are not a
    // question of their own. Failed questions are kept in, so that one can be answered again.
    if (!d->exec(
            (QByteArray(Private::messageColumns)
             + " WHERE session_id = ? AND role = 'user' AND pinned = 0 ORDER BY id DESC LIMIT 1")
                .constData(),
            {sessionId}, &rows, failure))
        return false;
    // The query itself succeeded, so the failure must be filled in here for a session that has no
    // such message.
    if (rows.isEmpty()) {
        *failure = Private::badData(
            QStringLiteral("the session %1 has no question to answer again").arg(sessionId));
        return false;
    }
    *message = Private::withFlags(rows.first().toObject());
    return true;
}

bool KMirvaneStore::replaceAnswer(const QString& sessionId, qint64 questionId,
                                  const QString& answer, const QString& requestId, qint64* answerId,
                                  KMirvaneFailure* failure)
{
    STORE_OPEN;
    if (!d->openSession(sessionId, failure) || !d->begin(failure))
        return false;
    const qint64 t = Private::now();
    // The delete has to come before the insert: the new answer is an assistant message after the
    // question too and would be removed with the old ones. For question 10 with answers 11 and 12,
    // both go and the new one is added; user messages after the question stay. The first statement
    // that fails stops the chain, and the rollback brings the old answers back.
    const bool ok =
        d->exec("DELETE FROM messages WHERE session_id = ? AND role = 'assistant' AND id > ?",
                {sessionId, questionId}, nullptr, failure)
        && d->exec("UPDATE messages SET error = NULL WHERE id = ?", {questionId}, nullptr, failure)
        && d->exec("INSERT INTO messages (session_id, role, content, created_at, request_id)"
                   " VALUES (?, 'assistant', ?, ?, ?)",
                   {sessionId, answer, t, requestId.isEmpty() ? QVariant() : QVariant(requestId)},
                   nullptr, failure);
    if (!ok) {
        d->rollback();
        return false;
    }
    // Taken while the answer is still the last row inserted; answerId itself is written only after
    // the commit.
    const qint64 id = d->lastInsertId();
    if (!d->touchSession(sessionId, t, failure))
        return false;
    if (!d->commit(failure))
        return false;
    *answerId = id;
    return true;
}

bool KMirvaneStore::deleteMessages(const QString& sessionId, const QVariantList& ids, int* deleted,
                                   KMirvaneFailure* failure)
{
    STORE_OPEN;
    if (!d->sessionExists(sessionId, failure))
        return false;
    // Empty ids clear the whole history, pinned messages included, so a caller must not pass an
    // empty list to mean nothing. One statement needs no transaction of its own.
    if (ids.isEmpty()) {
        if (!d->exec("DELETE FROM messages WHERE session_id = ?", {sessionId}, nullptr, failure))
            return false;
        *deleted = d->changes();
        return true;
    }
    if (!d->begin(failure))
        return false;
    int count = 0;
    // The session is part of the condition, so an id from another session deletes nothing. Such
    // ids, unknown ones and repeats are no error and add 0 to the count: for 5, 5, 9, with 9 in
    // another session, deleted is 1.
    for (const QVariant& id : ids) {
        if (!d->exec("DELETE FROM messages WHERE session_id = ? AND id = ?", {sessionId, id},
                     nullptr, failure)) {
            d->rollback();
            return false;
        }
        // Counts the rows of the statement just run, so it must be read before the next delete.
        count += d->changes();
    }
    if (!d->commit(failure))
        return false;
    *deleted = count;
    return true;
}

bool KMirvaneStore::setFeedback(qint64 messageId, const QString& feedback, const QString& comment,
                                QJsonObject* message, KMirvaneFailure* failure)
{
    STORE_OPEN;
    // Both columns are written each time: an empty feedback or comment replaces the earlier one
    // with NULL.
    if (!d->exec("UPDATE messages SET feedback = ?, comment = ? WHERE id = ?",
                 {feedback.isEmpty() ? QVariant() : QVariant(feedback),
                  comment.isEmpty() ? QVariant() : QVariant(comment), messageId},
                 nullptr, failure))
        return false;
    // An unknown id passes the update without changing a row and is reported here, as the read
    // finds no message.
    return d->readRow(QByteArray(Private::messageColumns) + " WHERE id = ?", {messageId},
                      QStringLiteral("no message %1").arg(messageId), message, failure);
}
