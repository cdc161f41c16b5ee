#include "kmirvanestore.h"

#include "kmirvanestore_p.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonValue>
#include <QUuid>

#include <sqlite3.h>

namespace {

const char* const schema[] = {
    "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT)",
    "CREATE TABLE IF NOT EXISTS sessions ("
    " id TEXT PRIMARY KEY, title TEXT NOT NULL, created_at INTEGER NOT NULL,"
    " updated_at INTEGER NOT NULL, closed INTEGER NOT NULL DEFAULT 0,"
    " model TEXT, system_prompt TEXT, parameters TEXT)",
    "CREATE TABLE IF NOT EXISTS messages ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,"
    " role TEXT NOT NULL, content TEXT NOT NULL, created_at INTEGER NOT NULL,"
    " request_id TEXT, feedback TEXT, comment TEXT,"
    " pinned INTEGER NOT NULL DEFAULT 0, error TEXT)",
    "CREATE INDEX IF NOT EXISTS messages_by_session ON messages(session_id, id)",
    "CREATE TABLE IF NOT EXISTS instructions ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT, title TEXT NOT NULL, content TEXT NOT NULL,"
    " category TEXT NOT NULL, description TEXT NOT NULL DEFAULT '',"
    " builtin INTEGER NOT NULL DEFAULT 0, enabled INTEGER NOT NULL DEFAULT 1,"
    " pinned INTEGER NOT NULL DEFAULT 0, favorite INTEGER NOT NULL DEFAULT 0,"
    " position INTEGER NOT NULL DEFAULT 0, use_count INTEGER NOT NULL DEFAULT 0,"
    " created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL)",
};

// The schema version that schema[] creates, and the steps that bring an older file up to it.
// Each step runs once, in order, inside open()'s transaction.
constexpr int schemaVersion = 2;

struct Upgrade
{
    int toVersion;
    const char* sql;
};

const Upgrade upgrades[] = {
    // Version 2: sessions keep their own model, system prompt and sampling fields; messages are
    // marked pinned (a file chat's document, sent with every request) or failed (a question
    // whose answer failed, kept in the history but never sent again).
    {2, "ALTER TABLE sessions ADD COLUMN model TEXT"},
    {2, "ALTER TABLE sessions ADD COLUMN system_prompt TEXT"},
    {2, "ALTER TABLE sessions ADD COLUMN parameters TEXT"},
    {2, "ALTER TABLE messages ADD COLUMN pinned INTEGER NOT NULL DEFAULT 0"},
    {2, "ALTER TABLE messages ADD COLUMN error TEXT"},
    // The document of a file chat made before version 2 is its session's first message.
    {2, "UPDATE messages SET pinned = 1 WHERE role = 'system'"
        " AND content LIKE 'The document \"%' AND id ="
        " (SELECT MIN(id) FROM messages AS first WHERE first.session_id = messages.session_id)"},
};

struct BuiltIn
{
    const char* title;
    const char* category;
    const char* description;
    const char* content;
};

const BuiltIn builtIns[] = {
    {"Summarise", "writing", "A short summary of a text",
     "Summarise the following text in a few sentences:\n\n{{input}}"},
    {"Polish", "writing", "Better wording, grammar and clarity, same meaning",
     "Improve the wording, grammar and clarity of the following text without changing its "
     "meaning:\n\n{{input}}"},
    {"Translate", "language", "Translation into a language of your choice",
     "Translate the following text into {{language}}:\n\n{{input}}"},
    {"Explain", "learning", "An explanation in simple terms",
     "Explain the following in simple terms:\n\n{{input}}"},
    {"Spreadsheet formula", "spreadsheet", "A formula for a task described in words",
     "Write a spreadsheet formula that does the following, and explain it briefly:\n\n{{input}}"},
};

const char* const sessionColumns =
    "SELECT id AS session_id, title, created_at, updated_at, closed, model, system_prompt,"
    " parameters,"
    " (SELECT COUNT(*) FROM messages WHERE session_id = sessions.id) AS message_count"
    " FROM sessions";
const char* const messageColumns =
    "SELECT id AS message_id, session_id, role, content, created_at, request_id, feedback,"
    " comment, pinned, error IS NOT NULL AS failed, error FROM messages";
const char* const instructionColumns =
    "SELECT id, title, content, category, description, builtin, enabled, pinned, favorite,"
    " position, use_count, created_at, updated_at FROM instructions";

qint64 now()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// SQLite keeps flags as whole numbers; the pieces show them as JSON booleans.
QJsonObject withFlags(QJsonObject row)
{
    for (const char* key : {"closed", "builtin", "enabled", "pinned", "favorite", "failed"}) {
        const QString name = QLatin1String(key);
        if (row.contains(name))
            row.insert(name, row.value(name).toDouble() != 0);
    }
    // A session's sampling fields are kept as JSON text.
    const QJsonValue parameters = row.value(QLatin1String("parameters"));
    if (!parameters.isUndefined())
        row.insert(QStringLiteral("parameters"),
                   QJsonDocument::fromJson(parameters.toString().toUtf8()).object());
    return row;
}

QJsonArray withFlags(const QJsonArray& rows)
{
    QJsonArray out;
    for (const QJsonValue& row : rows)
        out.append(withFlags(row.toObject()));
    return out;
}

KMirvaneFailure notFound(const QString& what)
{
    return {QLatin1String(KMirvaneError::NotFound), what, 0};
}

KMirvaneFailure badData(const QString& what)
{
    return {QLatin1String(KMirvaneError::BadData), what, 0};
}

} // namespace

KMirvaneStorePrivate::KMirvaneStorePrivate(QString file)
    : m_file(std::move(file))
{
}

KMirvaneStorePrivate::~KMirvaneStorePrivate()
{
    close();
}

void KMirvaneStorePrivate::close()
{
    if (m_db)
        sqlite3_close_v2(m_db);
    m_db = nullptr;
}

bool KMirvaneStorePrivate::fail(KMirvaneFailure* failure, const QString& what)
{
    const int code = m_db ? sqlite3_extended_errcode(m_db) : SQLITE_CANTOPEN;
    const QString reason = m_db ? QString::fromUtf8(sqlite3_errmsg(m_db))
                                : QStringLiteral("cannot open the database");
    *failure = {QLatin1String(KMirvaneError::StoreFailure),
                QStringLiteral("%1: %2").arg(what, reason), 0};
    switch (code & 0xff) {
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
    case SQLITE_CANTOPEN:
    case SQLITE_IOERR:
    case SQLITE_READONLY:
        close();
        break;
    default:
        break;
    }
    return false;
}

bool KMirvaneStorePrivate::open(KMirvaneFailure* failure)
{
    if (m_db)
        return true;
    const QFileInfo info(m_file);
    QDir dir = info.absoluteDir();
    if (!dir.exists() && !dir.mkpath(QStringLiteral("."))) {
        *failure = {QLatin1String(KMirvaneError::StoreFailure),
                    QStringLiteral("cannot create the store's folder %1").arg(dir.path()), 0};
        return false;
    }
    QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                          | QFileDevice::ExeOwner);
    const int rc = sqlite3_open_v2(QFile::encodeName(m_file).constData(), &m_db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE
                                       | SQLITE_OPEN_NOMUTEX,
                                   nullptr);
    if (rc != SQLITE_OK) {
        *failure = {QLatin1String(KMirvaneError::StoreFailure),
                    QStringLiteral("cannot open the store %1: %2")
                        .arg(m_file, QString::fromUtf8(sqlite3_errstr(rc))), 0};
        close();
        return false;
    }
    // Owner only, before the first write: SQLite gives the -wal and -shm files it creates the
    // database file's permissions.
    const QFileDevice::Permissions ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    QFile::setPermissions(m_file, ownerOnly);
    sqlite3_busy_timeout(m_db, 5000);
    sqlite3_extended_result_codes(m_db, 1);

    // rollback() does nothing outside a transaction and close() nothing once fail() closed.
    QJsonArray ignored;
    if (!exec("PRAGMA journal_mode=WAL", {}, &ignored, failure)
        || !exec("PRAGMA foreign_keys=ON", {}, nullptr, failure)
        || !exec("PRAGMA synchronous=NORMAL", {}, nullptr, failure) || !begin(failure)
        || !createSchema(failure) || !commit(failure)) {
        rollback();
        close();
        return false;
    }
    // A store made before its file was owner-only may have left wider -wal and -shm files.
    for (const char* suffix : {"-wal", "-shm"}) {
        const QString side = m_file + QLatin1String(suffix);
        if (QFile::exists(side))
            QFile::setPermissions(side, ownerOnly);
    }
    return true;
}

bool KMirvaneStorePrivate::createSchema(KMirvaneFailure* failure)
{
    for (const char* statement : schema) {
        if (!exec(statement, {}, nullptr, failure))
            return false;
    }
    QJsonArray seeded;
    if (!exec("SELECT value FROM meta WHERE key = 'seeded'", {}, &seeded, failure))
        return false;
    if (!seeded.isEmpty())
        return upgradeSchema(failure);
    int position = 0;
    for (const BuiltIn& b : builtIns) {
        const qint64 t = now();
        if (!exec("INSERT INTO instructions (title, content, category, description, builtin,"
                  " position, created_at, updated_at) VALUES (?, ?, ?, ?, 1, ?, ?, ?)",
                  {QString::fromUtf8(b.title), QString::fromUtf8(b.content),
                   QString::fromUtf8(b.category), QString::fromUtf8(b.description), ++position, t,
                   t},
                  nullptr, failure))
            return false;
    }
    return exec("INSERT INTO meta (key, value) VALUES ('seeded', '1'), ('schema', ?)",
                {QString::number(schemaVersion)}, nullptr, failure);
}

bool KMirvaneStorePrivate::upgradeSchema(KMirvaneFailure* failure)
{
    QJsonArray rows;
    if (!exec("SELECT value FROM meta WHERE key = 'schema'", {}, &rows, failure))
        return false;
    // A file from before the version was kept is version 1.
    const int version = rows.isEmpty()
        ? 1
        : rows.first().toObject().value(QLatin1String("value")).toString().toInt();
    if (version >= schemaVersion)
        return true;
    for (const Upgrade& step : upgrades) {
        if (step.toVersion > version && !exec(step.sql, {}, nullptr, failure))
            return false;
    }
    return exec("INSERT OR REPLACE INTO meta (key, value) VALUES ('schema', ?)",
                {QString::number(schemaVersion)}, nullptr, failure);
}

bool KMirvaneStorePrivate::exec(const char* sql, const QVariantList& values, QJsonArray* rows,
                                KMirvaneFailure* failure)
{
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(m_db, sql, -1, &statement, nullptr) != SQLITE_OK)
        return fail(failure, QStringLiteral("cannot prepare a statement"));

    for (int i = 0; i < values.size(); ++i) {
        const QVariant& v = values.at(i);
        int rc = SQLITE_OK;
        switch (static_cast<int>(v.type())) {
        case QMetaType::UnknownType:
            rc = sqlite3_bind_null(statement, i + 1);
            break;
        case QMetaType::Bool:
        case QMetaType::Int:
        case QMetaType::LongLong:
        case QMetaType::UInt:
            rc = sqlite3_bind_int64(statement, i + 1, v.toLongLong());
            break;
        case QMetaType::Double:
            rc = sqlite3_bind_double(statement, i + 1, v.toDouble());
            break;
        default: {
            const QByteArray text = v.toString().toUtf8();
            rc = sqlite3_bind_text(statement, i + 1, text.constData(), text.size(),
                                   SQLITE_TRANSIENT);
            break;
        }
        }
        if (rc != SQLITE_OK) {
            sqlite3_finalize(statement);
            return fail(failure, QStringLiteral("cannot bind a value"));
        }
    }

    for (;;) {
        const int rc = sqlite3_step(statement);
        if (rc == SQLITE_DONE)
            break;
        if (rc != SQLITE_ROW) {
            sqlite3_finalize(statement);
            return fail(failure, QStringLiteral("a statement failed"));
        }
        if (!rows)
            continue;
        QJsonObject row;
        const int columns = sqlite3_column_count(statement);
        for (int c = 0; c < columns; ++c) {
            const QString name = QString::fromUtf8(sqlite3_column_name(statement, c));
            switch (sqlite3_column_type(statement, c)) {
            case SQLITE_INTEGER:
                row.insert(name, static_cast<double>(sqlite3_column_int64(statement, c)));
                break;
            case SQLITE_FLOAT:
                row.insert(name, sqlite3_column_double(statement, c));
                break;
            case SQLITE_NULL:
                row.insert(name, QJsonValue::Null);
                break;
            default:
                row.insert(name, QString::fromUtf8(
                                     reinterpret_cast<const char*>(sqlite3_column_text(statement, c)),
                                     sqlite3_column_bytes(statement, c)));
                break;
            }
        }
        rows->append(row);
    }
    sqlite3_finalize(statement);
    return true;
}

qint64 KMirvaneStorePrivate::lastInsertId() const
{
    return sqlite3_last_insert_rowid(m_db);
}

int KMirvaneStorePrivate::changes() const
{
    return sqlite3_changes(m_db);
}

bool KMirvaneStorePrivate::begin(KMirvaneFailure* failure)
{
    return exec("BEGIN IMMEDIATE", {}, nullptr, failure);
}

bool KMirvaneStorePrivate::commit(KMirvaneFailure* failure)
{
    if (exec("COMMIT", {}, nullptr, failure))
        return true;
    rollback();
    return false;
}

void KMirvaneStorePrivate::rollback()
{
    if (m_db && !sqlite3_get_autocommit(m_db))
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
}

KMirvaneStore::KMirvaneStore(const QString& file)
    : d(std::make_unique<KMirvaneStorePrivate>(file))
{
}

KMirvaneStore::~KMirvaneStore() = default;

QString KMirvaneStore::defaultFile()
{
    QString base = qEnvironmentVariable("XDG_DATA_HOME");
    if (base.isEmpty() || QDir::isRelativePath(base))
        base = QDir::homePath() + QStringLiteral("/.local/share");
    return base + QStringLiteral("/mirvane/mirvane.db");
}

namespace {

bool readSession(KMirvaneStorePrivate* d, const QString& id, QJsonObject* session,
                 KMirvaneFailure* failure)
{
    QJsonArray rows;
    if (!d->exec((QByteArray(sessionColumns) + " WHERE id = ?").constData(), {id}, &rows,
                 failure))
        return false;
    if (rows.isEmpty()) {
        *failure = notFound(QStringLiteral("no session %1").arg(id));
        return false;
    }
    *session = withFlags(rows.first().toObject());
    return true;
}

bool sessionExists(KMirvaneStorePrivate* d, const QString& id, KMirvaneFailure* failure)
{
    QJsonArray rows;
    if (!d->exec("SELECT 1 FROM sessions WHERE id = ?", {id}, &rows, failure))
        return false;
    if (rows.isEmpty()) {
        *failure = notFound(QStringLiteral("no session %1").arg(id));
        return false;
    }
    return true;
}

bool readInstruction(KMirvaneStorePrivate* d, qint64 id, QJsonObject* instruction,
                     KMirvaneFailure* failure)
{
    QJsonArray rows;
    if (!d->exec((QByteArray(instructionColumns) + " WHERE id = ?").constData(), {id}, &rows,
                 failure))
        return false;
    if (rows.isEmpty()) {
        *failure = notFound(QStringLiteral("no instruction %1").arg(id));
        return false;
    }
    *instruction = withFlags(rows.first().toObject());
    return true;
}

} // namespace

#define STORE_OPEN                                                                            \
    std::lock_guard<std::mutex> lock(d->m_mutex);                                             \
    if (!d->open(failure))                                                                    \
    return false

namespace {

// The stored value of one setting: NULL for absent, null or empty, else text (the sampling
// fields as compact JSON).
QVariant settingValue(const QJsonValue& value)
{
    if (value.isObject())
        return value.toObject().isEmpty()
            ? QVariant()
            : QVariant(QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact)));
    return value.toString().isEmpty() ? QVariant() : QVariant(value.toString());
}

} // namespace

bool KMirvaneStore::createSession(const QString& title, const QJsonObject& settings,
                                  QJsonObject* session, KMirvaneFailure* failure)
{
    STORE_OPEN;
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const qint64 t = now();
    return d->exec("INSERT INTO sessions (id, title, created_at, updated_at, model, system_prompt,"
                   " parameters) VALUES (?, ?, ?, ?, ?, ?, ?)",
                   {id, title, t, t, settingValue(settings.value(QLatin1String("model"))),
                    settingValue(settings.value(QLatin1String("system_prompt"))),
                    settingValue(settings.value(QLatin1String("parameters")))},
                   nullptr, failure)
        && readSession(d.get(), id, session, failure);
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
    if (!sessionExists(d.get(), id, failure) || !d->begin(failure))
        return false;
    const qint64 t = now();
    for (const auto& column : columns) {
        if (!settings.contains(QLatin1String(column.field)))
            continue;
        if (!d->exec(column.sql, {settingValue(settings.value(QLatin1String(column.field))), t, id},
                     nullptr, failure)) {
            d->rollback();
            return false;
        }
    }
    return d->commit(failure) && readSession(d.get(), id, session, failure);
}

bool KMirvaneStore::closeSession(const QString& id, QJsonObject* session, KMirvaneFailure* failure)
{
    STORE_OPEN;
    if (!d->exec("UPDATE sessions SET closed = 1, updated_at = ? WHERE id = ?", {now(), id},
                 nullptr, failure))
        return false;
    return readSession(d.get(), id, session, failure);
}

bool KMirvaneStore::session(const QString& id, QJsonObject* session, KMirvaneFailure* failure)
{
    STORE_OPEN;
    return readSession(d.get(), id, session, failure);
}

bool KMirvaneStore::listSessions(bool includeClosed, int limit, int offset, QJsonArray* sessions,
                                 KMirvaneFailure* failure)
{
    STORE_OPEN;
    QJsonArray rows;
    if (!d->exec((QByteArray(sessionColumns)
                  + " WHERE (? OR closed = 0) ORDER BY updated_at DESC, rowid DESC"
                    " LIMIT ? OFFSET ?")
                     .constData(),
                 {includeClosed, limit, offset}, &rows, failure))
        return false;
    *sessions = withFlags(rows);
    return true;
}

bool KMirvaneStore::addMessages(const QString& sessionId, const QJsonArray& messages,
                                const QString& requestId, QJsonArray* ids,
                                KMirvaneFailure* failure)
{
    STORE_OPEN;
    QJsonArray rows;
    if (!d->exec("SELECT closed FROM sessions WHERE id = ?", {sessionId}, &rows, failure))
        return false;
    if (rows.isEmpty()) {
        *failure = notFound(QStringLiteral("no session %1").arg(sessionId));
        return false;
    }
    if (rows.first().toObject().value(QLatin1String("closed")).toDouble() != 0) {
        *failure = badData(QStringLiteral("the session %1 is closed").arg(sessionId));
        return false;
    }
    if (!d->begin(failure))
        return false;
    const qint64 t = now();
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
        added.append(static_cast<double>(d->lastInsertId()));
    }
    if (!d->exec("UPDATE sessions SET updated_at = ? WHERE id = ?", {t, sessionId}, nullptr,
                 failure)) {
        d->rollback();
        return false;
    }
    if (!d->commit(failure))
        return false;
    *ids = added;
    return true;
}

bool KMirvaneStore::listMessages(const QString& sessionId, int limit, qint64 beforeId,
                                 QJsonArray* messages, KMirvaneFailure* failure)
{
    STORE_OPEN;
    if (!sessionExists(d.get(), sessionId, failure))
        return false;
    QJsonArray rows;
    if (!d->exec((QByteArray(messageColumns)
                  + " WHERE session_id = ? AND (? = 0 OR id < ?) ORDER BY id DESC LIMIT ?")
                     .constData(),
                 {sessionId, beforeId, beforeId, limit}, &rows, failure))
        return false;
    QJsonArray oldestFirst;
    for (int i = rows.size() - 1; i >= 0; --i)
        oldestFirst.append(rows.at(i));
    *messages = withFlags(oldestFirst);
    return true;
}

bool KMirvaneStore::markFailed(qint64 messageId, const QString& code, KMirvaneFailure* failure)
{
    STORE_OPEN;
    return d->exec("UPDATE messages SET error = ? WHERE id = ?", {code, messageId}, nullptr,
                   failure);
}

bool KMirvaneStore::contextMessages(const QString& sessionId, int limit, qint64 beforeId,
                                    QJsonArray* pinned, QJsonArray* turns,
                                    KMirvaneFailure* failure)
{
    STORE_OPEN;
    if (!sessionExists(d.get(), sessionId, failure))
        return false;
    QJsonArray pins;
    QJsonArray rows;
    if (!d->exec("SELECT id AS message_id, role, content FROM messages"
                 " WHERE session_id = ? AND pinned = 1 ORDER BY id",
                 {sessionId}, &pins, failure)
        || !d->exec("SELECT id AS message_id, role, content FROM messages"
                    " WHERE session_id = ? AND pinned = 0 AND error IS NULL AND (? = 0 OR id < ?)"
                    " ORDER BY id DESC LIMIT ?",
                    {sessionId, beforeId, beforeId, limit}, &rows, failure))
        return false;
    QJsonArray oldestFirst;
    for (int i = rows.size() - 1; i >= 0; --i)
        oldestFirst.append(rows.at(i));
    *pinned = pins;
    *turns = oldestFirst;
    return true;
}

bool KMirvaneStore::lastQuestion(const QString& sessionId, QJsonObject* message,
                                 KMirvaneFailure* failure)
{
    STORE_OPEN;
    if (!sessionExists(d.get(), sessionId, failure))
        return false;
    QJsonArray rows;
    if (!d->exec((QByteArray(messageColumns)
                  + " WHERE session_id = ? AND role = 'user' AND pinned = 0 ORDER BY id DESC LIMIT 1")
                     .constData(),
                 {sessionId}, &rows, failure))
        return false;
    if (rows.isEmpty()) {
        *failure = badData(QStringLiteral("the session %1 has no question to answer again").arg(sessionId));
        return false;
    }
    *message = withFlags(rows.first().toObject());
    return true;
}

bool KMirvaneStore::replaceAnswer(const QString& sessionId, qint64 questionId,
                                  const QString& answer, const QString& requestId,
                                  qint64* answerId, KMirvaneFailure* failure)
{
    STORE_OPEN;
    QJsonArray rows;
    if (!d->exec("SELECT closed FROM sessions WHERE id = ?", {sessionId}, &rows, failure))
        return false;
    if (rows.isEmpty()) {
        *failure = notFound(QStringLiteral("no session %1").arg(sessionId));
        return false;
    }
    if (rows.first().toObject().value(QLatin1String("closed")).toDouble() != 0) {
        *failure = badData(QStringLiteral("the session %1 is closed").arg(sessionId));
        return false;
    }
    if (!d->begin(failure))
        return false;
    const qint64 t = now();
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
    const qint64 id = d->lastInsertId();
    if (!d->exec("UPDATE sessions SET updated_at = ? WHERE id = ?", {t, sessionId}, nullptr,
                 failure)) {
        d->rollback();
        return false;
    }
    if (!d->commit(failure))
        return false;
    *answerId = id;
    return true;
}

bool KMirvaneStore::deleteMessages(const QString& sessionId, const QVariantList& ids, int* deleted,
                                   KMirvaneFailure* failure)
{
    STORE_OPEN;
    if (!sessionExists(d.get(), sessionId, failure))
        return false;
    if (ids.isEmpty()) {
        if (!d->exec("DELETE FROM messages WHERE session_id = ?", {sessionId}, nullptr, failure))
            return false;
        *deleted = d->changes();
        return true;
    }
    if (!d->begin(failure))
        return false;
    int count = 0;
    for (const QVariant& id : ids) {
        if (!d->exec("DELETE FROM messages WHERE session_id = ? AND id = ?", {sessionId, id},
                     nullptr, failure)) {
            d->rollback();
            return false;
        }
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
    if (!d->exec("UPDATE messages SET feedback = ?, comment = ? WHERE id = ?",
                 {feedback.isEmpty() ? QVariant() : QVariant(feedback),
                  comment.isEmpty() ? QVariant() : QVariant(comment), messageId},
                 nullptr, failure))
        return false;
    QJsonArray rows;
    if (!d->exec((QByteArray(messageColumns) + " WHERE id = ?").constData(), {messageId}, &rows,
                 failure))
        return false;
    if (rows.isEmpty()) {
        *failure = notFound(QStringLiteral("no message %1").arg(messageId));
        return false;
    }
    *message = withFlags(rows.first().toObject());
    return true;
}

bool KMirvaneStore::createInstruction(const QJsonObject& fields, QJsonObject* instruction,
                                      KMirvaneFailure* failure)
{
    STORE_OPEN;
    const qint64 t = now();
    QString category = fields.value(QLatin1String("category")).toString();
    if (category.isEmpty())
        category = QStringLiteral("general");
    if (!d->exec("INSERT INTO instructions (title, content, category, description, position,"
                 " created_at, updated_at) VALUES (?, ?, ?, ?,"
                 " (SELECT COALESCE(MAX(position), 0) + 1 FROM instructions), ?, ?)",
                 {fields.value(QLatin1String("title")).toString(),
                  fields.value(QLatin1String("content")).toString(), category,
                  fields.value(QLatin1String("description")).toString(), t, t},
                 nullptr, failure))
        return false;
    return readInstruction(d.get(), d->lastInsertId(), instruction, failure);
}

bool KMirvaneStore::editInstruction(qint64 id, const QJsonObject& fields, QJsonObject* instruction,
                                    KMirvaneFailure* failure)
{
    STORE_OPEN;
    // One fixed statement per column: only values are bound, no SQL is put together.
    static const struct
    {
        const char* field;
        const char* sql;
    } columns[] = {
        {"title", "UPDATE instructions SET title = ?, updated_at = ? WHERE id = ?"},
        {"content", "UPDATE instructions SET content = ?, updated_at = ? WHERE id = ?"},
        {"category", "UPDATE instructions SET category = ?, updated_at = ? WHERE id = ?"},
        {"description", "UPDATE instructions SET description = ?, updated_at = ? WHERE id = ?"},
    };
    QJsonObject existing;
    if (!readInstruction(d.get(), id, &existing, failure))
        return false;
    if (!d->begin(failure))
        return false;
    const qint64 t = now();
    for (const auto& column : columns) {
        const QJsonValue v = fields.value(QLatin1String(column.field));
        if (!v.isString())
            continue;
        if (!d->exec(column.sql, {v.toString(), t, id}, nullptr, failure)) {
            d->rollback();
            return false;
        }
    }
    if (!d->commit(failure))
        return false;
    return readInstruction(d.get(), id, instruction, failure);
}

bool KMirvaneStore::deleteInstruction(qint64 id, KMirvaneFailure* failure)
{
    STORE_OPEN;
    if (!d->exec("DELETE FROM instructions WHERE id = ?", {id}, nullptr, failure))
        return false;
    if (d->changes() == 0) {
        *failure = notFound(QStringLiteral("no instruction %1").arg(id));
        return false;
    }
    return true;
}

bool KMirvaneStore::instruction(qint64 id, QJsonObject* instruction, KMirvaneFailure* failure)
{
    STORE_OPEN;
    return readInstruction(d.get(), id, instruction, failure);
}

bool KMirvaneStore::listInstructions(const QString& category, const QString& query, bool all,
                                     QJsonArray* instructions, KMirvaneFailure* failure)
{
    STORE_OPEN;
    QString pattern = query;
    pattern.replace(QLatin1Char('\\'), QLatin1String("\\\\"))
        .replace(QLatin1Char('%'), QLatin1String("\\%"))
        .replace(QLatin1Char('_'), QLatin1String("\\_"));
    pattern = QLatin1Char('%') + pattern + QLatin1Char('%');
    QJsonArray rows;
    if (!d->exec((QByteArray(instructionColumns)
                  + " WHERE (?1 = '' OR category = ?1)"
                    " AND (?2 = '' OR title LIKE ?3 ESCAPE '\\' OR content LIKE ?3 ESCAPE '\\')"
                    " AND (?4 OR enabled = 1)"
                    " ORDER BY pinned DESC, position, id")
                     .constData(),
                 {category, query, pattern, all}, &rows, failure))
        return false;
    *instructions = withFlags(rows);
    return true;
}

bool KMirvaneStore::instructionCategories(QJsonArray* categories, KMirvaneFailure* failure)
{
    STORE_OPEN;
    return d->exec("SELECT category AS name, COUNT(*) AS count FROM instructions"
                   " GROUP BY category ORDER BY category",
                   {}, categories, failure);
}

bool KMirvaneStore::updateInstructionManager(const QJsonArray& items, int* updated,
                                             KMirvaneFailure* failure)
{
    STORE_OPEN;
    if (!d->begin(failure))
        return false;
    const qint64 t = now();
    int count = 0;
    for (const QJsonValue& v : items) {
        const QJsonObject item = v.toObject();
        const qint64 id = static_cast<qint64>(item.value(QLatin1String("id")).toDouble());
        QJsonArray rows;
        if (!d->exec("SELECT 1 FROM instructions WHERE id = ?", {id}, &rows, failure)) {
            d->rollback();
            return false;
        }
        if (rows.isEmpty()) {
            d->rollback();
            *failure = notFound(QStringLiteral("no instruction %1").arg(id));
            return false;
        }
        const QJsonValue enabled = item.value(QLatin1String("enabled"));
        const QJsonValue pinned = item.value(QLatin1String("pinned"));
        const QJsonValue position = item.value(QLatin1String("position"));
        bool ok = true;
        if (enabled.isBool())
            ok = ok && d->exec("UPDATE instructions SET enabled = ?, updated_at = ? WHERE id = ?",
                               {enabled.toBool(), t, id}, nullptr, failure);
        if (pinned.isBool())
            ok = ok && d->exec("UPDATE instructions SET pinned = ?, updated_at = ? WHERE id = ?",
                               {pinned.toBool(), t, id}, nullptr, failure);
        if (position.isDouble())
            ok = ok && d->exec("UPDATE instructions SET position = ?, updated_at = ? WHERE id = ?",
                               {static_cast<qint64>(position.toDouble()), t, id}, nullptr, failure);
        if (!ok) {
            d->rollback();
            return false;
        }
        ++count;
    }
    if (!d->commit(failure))
        return false;
    *updated = count;
    return true;
}

bool KMirvaneStore::instructionOperation(qint64 id, const QString& operation,
                                         QJsonObject* instruction, KMirvaneFailure* failure)
{
    STORE_OPEN;
    static const struct
    {
        const char* name;
        const char* sql;
    } operations[] = {
        {"use", "UPDATE instructions SET use_count = use_count + 1 WHERE id = ?"},
        {"favorite", "UPDATE instructions SET favorite = 1 WHERE id = ?"},
        {"unfavorite", "UPDATE instructions SET favorite = 0 WHERE id = ?"},
        {"enable", "UPDATE instructions SET enabled = 1 WHERE id = ?"},
        {"disable", "UPDATE instructions SET enabled = 0 WHERE id = ?"},
        {"pin", "UPDATE instructions SET pinned = 1 WHERE id = ?"},
        {"unpin", "UPDATE instructions SET pinned = 0 WHERE id = ?"},
    };
    for (const auto& op : operations) {
        if (operation != QLatin1String(op.name))
            continue;
        if (!d->exec(op.sql, {id}, nullptr, failure))
            return false;
        return readInstruction(d.get(), id, instruction, failure);
    }
    *failure = badData(QStringLiteral("unknown operation \"%1\"").arg(operation));
    return false;
}
