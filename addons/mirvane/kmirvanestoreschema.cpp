// KMirvaneStorePrivate: the store's schema, the steps that bring an older file up to it and
// the built-in instructions a new file gets. The connection itself is in kmirvanestore_p.cpp.

#include "kmirvanestore_p.h"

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
    {2,
     "UPDATE messages SET pinned = 1 WHERE role = 'system'"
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

} // namespace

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
