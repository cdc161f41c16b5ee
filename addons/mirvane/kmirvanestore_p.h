#ifndef KMIRVANESTORE_P_H
#define KMIRVANESTORE_P_H

#include "kmirvaneerror.h"

#include <QJsonArray>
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

    QString m_file;
    std::mutex m_mutex;
    sqlite3* m_db = nullptr;
};

#endif // KMIRVANESTORE_P_H
