// KMirvaneStore: the instruction calls. The session and message calls are in
// kmirvanestore.cpp.

#include "kmirvanestore.h"

#include "kmirvanestore_p.h"

using Private = KMirvaneStorePrivate;

// Keeps the instructions table: adds, edits, lists and removes rows and hands them back as JSON.
// Each call holds the store's mutex to its end, and as that mutex is not recursive, the calls must
// share work through d's helpers and not call one another. Calls that change one row read it again
// afterwards, so the caller sees what was stored, column defaults included. Changes of several
// statements run in one transaction and are rolled back as a whole on failure.
bool KMirvaneStore::createInstruction(const QJsonObject& fields, QJsonObject* instruction,
                                      KMirvaneFailure* failure)
{
    STORE_OPEN;
    const qint64 t = Private::now();
    QString category = fields.value(QLatin1String("category")).toString();
    // A category that is missing, not a string or empty ends up as "general".
    if (category.isEmpty())
        category = QStringLiteral("general");
    // The new row goes last: with positions 1 to 5 in the table it gets 6, and in an empty table
    // COALESCE turns the NULL maximum into 0, giving 1. A missing title or content is stored as
    // empty text.
    if (!d->exec("INSERT INTO instructions (title, content, category, description, position,"
                 " created_at, updated_at) VALUES (?, ?, ?, ?,"
                 " (SELECT COALESCE(MAX(position), 0) + 1 FROM instructions), ?, ?)",
                 {fields.value(QLatin1String("title")).toString(),
                  fields.value(QLatin1String("content")).toString(), category,
                  fields.value(QLatin1String("description")).toString(), t, t},
                 nullptr, failure))
        return false;
    return d->readInstruction(d->lastInsertId(), instruction, failure);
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
    // An UPDATE for an unknown id succeeds and changes nothing, so the row is looked up first to
    // report not_found.
    if (!d->readInstruction(id, &existing, failure))
        return false;
    if (!d->begin(failure))
        return false;
    const qint64 t = Private::now();
    for (const auto& column : columns) {
        const QJsonValue v = fields.value(QLatin1String(column.field));
        // A field that is absent or not a string keeps its stored value, while an empty string is
        // written. If no field qualifies, updated_at stays as it was.
        if (!v.isString())
            continue;
        if (!d->exec(column.sql, {v.toString(), t, id}, nullptr, failure)) {
            d->rollback();
            return false;
        }
    }
    if (!d->commit(failure))
        return false;
    return d->readInstruction(id, instruction, failure);
}

bool KMirvaneStore::deleteInstruction(qint64 id, KMirvaneFailure* failure)
{
    STORE_OPEN;
    if (!d->exec("DELETE FROM instructions WHERE id = ?", {id}, nullptr, failure))
        return false;
    // Deleting an unknown id is no error to SQLite; only the row count shows it. A built-in
    // instruction can go too, and the seeded row in meta keeps createSchema() from adding it
    // again.
    if (d->changes() == 0) {
        *failure = Private::notFound(QStringLiteral("no instruction %1").arg(id));
        return false;
    }
    return true;
}

bool KMirvaneStore::instruction(qint64 id, QJsonObject* instruction, KMirvaneFailure* failure)
{
    STORE_OPEN;
    return d->readInstruction(id, instruction, failure);
}

bool KMirvaneStore::listInstructions(const QString& category, const QString& query, bool all,
                                     QJsonArray* instructions, KMirvaneFailure* failure)
{
    STORE_OPEN;
    QString pattern = query;
    // Makes the query match literally under LIKE. The backslash must be first, or the ones added
    // for % and _ would be doubled: 50%_a becomes 50\%\_a, and then %50\%\_a% with the wildcards
    // around it.
    pattern.replace(QLatin1Char('\\'), QLatin1String("\\\\"))
        .replace(QLatin1Char('%'), QLatin1String("\\%"))
        .replace(QLatin1Char('_'), QLatin1String("\\_"));
    pattern = QLatin1Char('%') + pattern + QLatin1Char('%');
    QJsonArray rows;
    // The numbered parameters let one value be used twice: ?1 is the category, ?2 the query as
    // typed, ?3 its pattern and ?4 all. An empty category or query switches its own condition off,
    // and all set to true lets disabled instructions in. Keep the parentheses, since AND binds
    // tighter than OR. Pinned rows come first, and id settles equal positions.
    if (!d->exec((QByteArray(Private::instructionColumns)
                  + " WHERE (?1 = '' OR category = ?1)"
                    " AND (?2 = '' OR title LIKE ?3 ESCAPE '\\' OR content LIKE ?3 ESCAPE '\\')"
                    " AND (?4 OR enabled = 1)"
                    " ORDER BY pinned DESC, position, id")
                     .constData(),
                 {category, query, pattern, all}, &rows, failure))
        return false;
    *instructions = Private::withFlags(rows);
    return true;
}

bool KMirvaneStore::instructionCategories(QJsonArray* categories, KMirvaneFailure* failure)
{
    STORE_OPEN;
    // The column aliases become the JSON keys. Disabled instructions are counted too, and a
    // category disappears with its last instruction.
    return d->exec("SELECT category AS name, COUNT(*) AS count FROM instructions"
                   " GROUP BY category ORDER BY category",
                   {}, categories, failure);
}

bool KMirvaneStore::updateInstructionManager(const QJsonArray& items, int* updated,
                                             KMirvaneFailure* failure)
{
    STORE_OPEN;
    // One fixed statement per column: only values are bound. A flag is taken only as a
    // boolean, the position only as a number.
    static const struct
    {
        const char* field;
        bool flag;
        const char* sql;
    } columns[] = {
        {"enabled", true, "UPDATE instructions SET enabled = ?, updated_at = ? WHERE id = ?"},
        {"pinned", true, "UPDATE instructions SET pinned = ?, updated_at = ? WHERE id = ?"},
        {"position", false, "UPDATE instructions SET position = ?, updated_at = ? WHERE id = ?"},
    };
    // One transaction covers all items, so an unknown id or a failed statement undoes the items
    // before it as well.
    if (!d->begin(failure))
        return false;
    const qint64 t = Private::now();
    int count = 0;
    for (const QJsonValue& v : items) {
        const QJsonObject item = v.toObject();
        // A missing or non-numeric id reads as 0. AUTOINCREMENT hands out ids from 1, so the
        // lookup below then reports not_found.
        const qint64 id = static_cast<qint64>(item.value(QLatin1String("id")).toDouble());
        QJsonObject exists;
        if (!d->readRow("SELECT 1 FROM instructions WHERE id = ?", {id},
                        QStringLiteral("no instruction %1").arg(id), &exists, failure)) {
            d->rollback();
            return false;
        }
        for (const auto& column : columns) {
            const QJsonValue v = item.value(QLatin1String(column.field));
            // With {"pinned": 1, "position": 3} only the position is written, because 1 is a
            // number and not a boolean.
            if (column.flag ? !v.isBool() : !v.isDouble())
                continue;
            // The cast drops a fraction, so a position of 2.7 is stored as 2.
            const QVariant value =
                column.flag ? QVariant(v.toBool()) : QVariant(static_cast<qint64>(v.toDouble()));
            if (!d->exec(column.sql, {value, t, id}, nullptr, failure)) {
                d->rollback();
                return false;
            }
        }
        // Counts items, not changed rows: an item without a usable field counts, and an id listed
        // twice counts twice.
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
    // Unlike the edits above, these statements leave updated_at alone. Repeating one has no
    // further effect, except for "use", which adds 1 each time.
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
        // One statement is atomic by itself, so no begin() is needed. An unknown id changes
        // nothing here and is reported as not_found by readInstruction().
        if (!d->exec(op.sql, {id}, nullptr, failure))
            return false;
        return d->readInstruction(id, instruction, failure);
    }
    *failure = Private::badData(QStringLiteral("unknown operation \"%1\"").arg(operation));
    return false;
}
