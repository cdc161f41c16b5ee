// KMirvaneStorePrivate: the connection to the store's file, its statements and transactions,
// and the row helpers the store's calls share. The schema is in kmirvanestoreschema.cpp.

#include "kmirvanestore_p.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonValue>

#include <sqlite3.h>

// Serves the store's calls from one SQLite connection that is opened on first use, and turns
// result rows into JSON objects. open() sets the connection up, then creates or upgrades the
// schema in a single transaction. Statements other than ROLLBACK run through exec(), and the read
// helpers pass its rows through withFlags() before handing them on. An SQLite error ends in
// fail(), which may drop the connection, so a null m_db means "not connected" and a caller must
// stop at the first false it gets.
const char* const KMirvaneStorePrivate::sessionColumns =
    "SELECT id AS session_id, title, created_at, updated_at, closed, model, system_prompt,"
    " parameters,"
    " (SELECT COUNT(*) FROM messages WHERE session_id = sessions.id) AS message_count"
    " FROM sessions";
// The messages table has no failed column: it is worked out as 0 or 1 from error, and withFlags()
// then makes it a boolean.
const char* const KMirvaneStorePrivate::messageColumns =
    "SELECT id AS message_id, session_id, role, content, created_at, request_id, feedback,"
    " comment, pinned, error IS NOT NULL AS failed, error FROM messages";
const char* const KMirvaneStorePrivate::instructionColumns =
    "SELECT id, title, content, category, description, builtin, enabled, pinned, favorite,"
    " position, use_count, created_at, updated_at FROM instructions";

qint64 KMirvaneStorePrivate::now()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// SQLite keeps flags as whole numbers; the pieces show them as JSON booleans.
QJsonObject KMirvaneStorePrivate::withFlags(QJsonObject row)
{
    for (const char* key : {"closed", "builtin", "enabled", "pinned", "favorite", "failed"}) {
        const QString name = QLatin1String(key);
        // Only keys that the row has are converted, so a row from any of the column lists, or from
        // a shorter SELECT, can be passed in. A NULL flag reads as 0 and becomes false.
        if (row.contains(name))
            row.insert(name, row.value(name).toDouble() != 0);
    }
    // A session's sampling fields are kept as JSON text.
    const QJsonValue parameters = row.value(QLatin1String("parameters"));
    // Undefined means that the query did not select the column, as for messages and instructions.
    // An SQL NULL arrives as JSON null instead, and so becomes an empty object, as does text that
    // is not a JSON object.
    if (!parameters.isUndefined())
        row.insert(QStringLiteral("parameters"),
                   QJsonDocument::fromJson(parameters.toString().toUtf8()).object());
    return row;
}

QJsonArray KMirvaneStorePrivate::withFlags(const QJsonArray& rows)
{
    QJsonArray out;
    for (const QJsonValue& row : rows)
        out.append(withFlags(row.toObject()));
    return out;
}

KMirvaneFailure KMirvaneStorePrivate::notFound(const QString& what)
{
    return {QLatin1String(KMirvaneError::NotFound), what, 0};
}

KMirvaneFailure KMirvaneStorePrivate::badData(const QString& what)
{
    return {QLatin1String(KMirvaneError::BadData), what, 0};
}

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
    // The null set below is what lets a later open() connect again and makes a second close()
    // harmless.
    if (m_db)
        sqlite3_close_v2(m_db);
    m_db = nullptr;
}

// Returns false in every case, so that a caller can report and leave with one "return fail(...)".
bool KMirvaneStorePrivate::fail(KMirvaneFailure* failure, const QString& what)
{
    // The code and the message belong to the connection, so both are read before the switch below
    // may close it.
    const int code = m_db ? sqlite3_extended_errcode(m_db) : SQLITE_CANTOPEN;
    const QString reason =
        m_db ? QString::fromUtf8(sqlite3_errmsg(m_db)) : QStringLiteral("cannot open the database");
    *failure = {QLatin1String(KMirvaneError::StoreFailure),
                QStringLiteral("%1: %2").arg(what, reason), 0};
    // Extended codes keep the primary code in their low byte: SQLITE_IOERR_READ is 266, and 266 &
    // 0xff gives 10, SQLITE_IOERR. Without the mask such variants would miss their case. Other
    // errors, such as a broken constraint or a busy file, leave the connection open.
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
    // Done for a folder that was already there as well as for a new one.
    QFile::setPermissions(dir.path(),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // SQLITE_OPEN_NOMUTEX leaves out SQLite's own lock on the connection, so m_mutex must keep two
    // threads from using it at once.
    const int rc =
        sqlite3_open_v2(QFile::encodeName(m_file).constData(), &m_db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        *failure = {QLatin1String(KMirvaneError::StoreFailure),
                    QStringLiteral("cannot open the store %1: %2")
                        .arg(m_file, QString::fromUtf8(sqlite3_errstr(rc))),
                    0};
        // sqlite3_open_v2() usually hands back a handle even when it fails, and that handle still
        // has to be closed.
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

// Rows are appended to whatever the array holds, and a failure part-way leaves those already read
// in it, so use the array only after true.
bool KMirvaneStorePrivate::exec(const char* sql, const QVariantList& values, QJsonArray* rows,
                                KMirvaneFailure* failure)
{
    sqlite3_stmt* statement = nullptr;
    // Only the first statement in sql is compiled; anything after its semicolon would be ignored
    // without an error.
    if (sqlite3_prepare_v2(m_db, sql, -1, &statement, nullptr) != SQLITE_OK)
        return fail(failure, QStringLiteral("cannot prepare a statement"));

    // SQLite numbers parameters from 1, so values.at(0) goes to the first ? or to ?1.
    for (int i = 0; i < values.size(); ++i) {
        const QVariant& v = values.at(i);
        int rc = SQLITE_OK;
        switch (static_cast<int>(v.type())) {
        // An invalid QVariant() is the way to store NULL. A null QString still has the string type
        // and is stored as empty text, which a NOT NULL column accepts.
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
            // SQLITE_TRANSIENT makes SQLite take its own copy: text is gone at the end of this
            // case, well before sqlite3_step() reads the value.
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
            // Finalized before fail(), which may close the connection; sqlite3_close_v2() would
            // keep it alive for as long as a statement was left.
            sqlite3_finalize(statement);
            return fail(failure, QStringLiteral("a statement failed"));
        }
        // Unwanted rows are still stepped over, so that the statement runs to its end.
        if (!rows)
            continue;
        QJsonObject row;
        const int columns = sqlite3_column_count(statement);
        for (int c = 0; c < columns; ++c) {
            const QString name = QString::fromUtf8(sqlite3_column_name(statement, c));
            switch (sqlite3_column_type(statement, c)) {
            case SQLITE_INTEGER:
                // JSON numbers are doubles here, exact for whole numbers up to 2^53, which leaves
                // ample room for times in milliseconds.
                row.insert(name, static_cast<double>(sqlite3_column_int64(statement, c)));
                break;
            case SQLITE_FLOAT:
                row.insert(name, sqlite3_column_double(statement, c));
                break;
            case SQLITE_NULL:
                row.insert(name, QJsonValue::Null);
                break;
            default:
                row.insert(name,
                           QString::fromUtf8(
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
    // Holds for the connection's latest insert, so read it before another one runs and under the
    // same lock.
    return sqlite3_last_insert_rowid(m_db);
}

int KMirvaneStorePrivate::changes() const
{
    // Counts the rows of the latest INSERT, UPDATE or DELETE itself, without those removed by a
    // cascade.
    return sqlite3_changes(m_db);
}

bool KMirvaneStorePrivate::begin(KMirvaneFailure* failure)
{
    // IMMEDIATE takes the write lock now, so waiting for another writer happens here and not at
    // the first write, after reads have been done.
    return exec("BEGIN IMMEDIATE", {}, nullptr, failure);
}

bool KMirvaneStorePrivate::commit(KMirvaneFailure* failure)
{
    if (exec("COMMIT", {}, nullptr, failure))
        return true;
    // A COMMIT that fails, for example because the file is busy, can leave the transaction open,
    // and the next begin() would then fail.
    rollback();
    return false;
}

void KMirvaneStorePrivate::rollback()
{
    // Autocommit is off only inside a transaction. SQLite ends one itself after some errors, and a
    // ROLLBACK would then be an error. sqlite3_exec() is used in place of exec() so that the
    // failure already reported is not overwritten.
    if (m_db && !sqlite3_get_autocommit(m_db))
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
}

bool KMirvaneStorePrivate::readRow(const QByteArray& sql, const QVariantList& values,
                                   const QString& missing, QJsonObject* row,
                                   KMirvaneFailure* failure)
{
    QJsonArray rows;
    // Only the first row is used, so sql should select by a unique key.
    if (!exec(sql.constData(), values, &rows, failure))
        return false;
    if (rows.isEmpty()) {
        *failure = notFound(missing);
        return false;
    }
    *row = withFlags(rows.first().toObject());
    return true;
}

bool KMirvaneStorePrivate::readSession(const QString& id, QJsonObject* session,
                                       KMirvaneFailure* failure)
{
    return readRow(QByteArray(sessionColumns) + " WHERE id = ?", {id},
                   QStringLiteral("no session %1").arg(id), session, failure);
}

bool KMirvaneStorePrivate::sessionExists(const QString& id, KMirvaneFailure* failure)
{
    QJsonObject row;
    return readRow("SELECT 1 FROM sessions WHERE id = ?", {id},
                   QStringLiteral("no session %1").arg(id), &row, failure);
}

bool KMirvaneStorePrivate::openSession(const QString& id, KMirvaneFailure* failure)
{
    QJsonObject row;
    if (!readRow("SELECT closed FROM sessions WHERE id = ?", {id},
                 QStringLiteral("no session %1").arg(id), &row, failure))
        return false;
    // toBool() works because readRow() has made closed a boolean. On the raw number 1 it would
    // give false, and a closed session would pass as open.
    if (row.value(QLatin1String("closed")).toBool()) {
        *failure = badData(QStringLiteral("the session %1 is closed").arg(id));
        return false;
    }
    return true;
}

bool KMirvaneStorePrivate::touchSession(const QString& id, qint64 time, KMirvaneFailure* failure)
{
    if (exec("UPDATE sessions SET updated_at = ? WHERE id = ?", {time, id}, nullptr, failure))
        return true;
    // The caller only has to return: its whole transaction is undone here, including what it wrote
    // before this call.
    rollback();
    return false;
}

bool KMirvaneStorePrivate::readInstruction(qint64 id, QJsonObject* instruction,
                                           KMirvaneFailure* failure)
{
    return readRow(QByteArray(instructionColumns) + " WHERE id = ?", {id},
                   QStringLiteral("no instruction %1").arg(id), instruction, failure);
}
