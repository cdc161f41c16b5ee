#ifndef KMIRVANESTORE_P_H
#define KMIRVANESTORE_P_H

#include "kmirvaneerror.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QVariantList>

#include <mutex>

struct sqlite3;

// The store's connection and the helpers around it. Every member is used with mutex held.
class KMirvaneStorePrivate
{
public:
    explicit KMirvaneStorePrivate(QString file);
    ~KMirvaneStorePrivate();

    // Opens the file and brings its schema up to date, unless it is open already.
    bool open(KMirvaneFailure* failure);
    void close();
    // Inside open()'s transaction: creates what is missing and adds the built-in instructions
    // to a new file.
    bool createSchema(KMirvaneFailure* failure);
    // Inside open()'s transaction: brings a file made by an older version up to date, keeping
    // its data.
    bool upgradeSchema(KMirvaneFailure* failure);

    // Runs one statement with its values bound in order (a QVariantList of null, bool, whole
    // numbers, doubles and texts). Each result row becomes an object keyed by column name.
    bool exec(const char* sql, const QVariantList& values, QJsonArray* rows,
              KMirvaneFailure* failure);
    qint64 lastInsertId() const;
    int changes() const;

    // A store_failure naming what failed and SQLite's reason; a damaged or vanished file also
    // closes the connection so that the next call opens it afresh.
    bool fail(KMirvaneFailure* failure, const QString& what);

    bool begin(KMirvaneFailure* failure);
    bool commit(KMirvaneFailure* failure);
    void rollback();

    // The one row that sql selects with values, its flags as booleans; not_found with missing
    // when there is none.
    bool readRow(const QByteArray& sql, const QVariantList& values, const QString& missing,
                 QJsonObject* row, KMirvaneFailure* failure);
    bool readSession(const QString& id, QJsonObject* session, KMirvaneFailure* failure);
    bool sessionExists(const QString& id, KMirvaneFailure* failure);
    // A session that can take new messages: not_found when there is none, bad_data when it is
    // closed.
    bool openSession(const QString& id, KMirvaneFailure* failure);
    // Inside a transaction: the session was changed at time; rolls back when that fails.
    bool touchSession(const QString& id, qint64 time, KMirvaneFailure* failure);
    bool readInstruction(qint64 id, QJsonObject* instruction, KMirvaneFailure* failure);

    static qint64 now();
    // SQLite keeps flags as whole numbers and a session's sampling fields as JSON text; the
    // pieces show them as JSON booleans and an object.
    static QJsonObject withFlags(QJsonObject row);
    static QJsonArray withFlags(const QJsonArray& rows);
    static KMirvaneFailure notFound(const QString& what);
    static KMirvaneFailure badData(const QString& what);

    // The columns that the pieces show of a session, a message and an instruction.
    static const char* const sessionColumns;
    static const char* const messageColumns;
    static const char* const instructionColumns;

    QString m_file;
    std::mutex m_mutex;
    sqlite3* m_db = nullptr;
};

// Begins each of the store's calls: holds the mutex to the end of the call and opens the file
// when it is not open yet.
#define STORE_OPEN                                                                                 \
    std::lock_guard<std::mutex> lock(d->m_mutex);                                                  \
    if (!d->open(failure))                                                                         \
    return false

#endif // KMIRVANESTORE_P_H
