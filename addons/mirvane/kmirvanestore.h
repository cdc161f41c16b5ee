#ifndef KMIRVANESTORE_H
#define KMIRVANESTORE_H

#include "kmirvaneerror.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QVariantList>

#include <memory>

class KMirvaneStorePrivate;

// The plug-in's local store: sessions, their message history and the instructions, in one
// SQLite file (normally $XDG_DATA_HOME/mirvane/mirvane.db).
//
// The file is opened on first use, in WAL mode with a busy timeout, so several clients and
// processes can share it; one client's calls are serialised by a mutex, so the store may be
// called from any worker thread. Built-in instructions are added once, when the file is new.
// Every statement is prepared and its values bound, never spliced into SQL. A file that cannot
// be opened, is not a database or cannot be written makes the call fail with store_failure
// (the next call tries again); nothing here crashes or deletes the user's data.
//
// Every call returns false and fills failure when it fails. Ids: sessions have text ids,
// messages and instructions whole numbers.
class KMirvaneStore
{
public:
    explicit KMirvaneStore(const QString& file);
    ~KMirvaneStore();

    // The default file: $XDG_DATA_HOME/mirvane/mirvane.db, else ~/.local/share/mirvane/mirvane.db.
    static QString defaultFile();

    // settings: the session's own "model", "system_prompt" (texts) and "parameters" (the
    // sampling fields, an object), each optional and already checked.
    bool createSession(const QString& title, const QJsonObject& settings, QJsonObject* session,
                       KMirvaneFailure* failure);
    // Replaces the settings that are given; a null or empty value clears one.
    bool updateSession(const QString& id, const QJsonObject& settings, QJsonObject* session,
                       KMirvaneFailure* failure);
    bool closeSession(const QString& id, QJsonObject* session, KMirvaneFailure* failure);
    bool session(const QString& id, QJsonObject* session, KMirvaneFailure* failure);
    bool listSessions(bool includeClosed, int limit, int offset, QJsonArray* sessions,
                      KMirvaneFailure* failure);

    // Appends messages ({"role", "content", "pinned"?}) to an open session; ids receives their
    // ids. A pinned message goes with every request of its session (contextMessages()).
    bool addMessages(const QString& sessionId, const QJsonArray& messages, const QString& requestId,
                     QJsonArray* ids, KMirvaneFailure* failure);
    // Marks a question whose answer failed with the failure's code: it stays in the history but
    // is no longer part of the context.
    bool markFailed(qint64 messageId, const QString& code, KMirvaneFailure* failure);
    // What the model is shown of a session: every pinned message, and the newest limit other
    // messages older than beforeId (0: the newest) that have not failed, both oldest first.
    bool contextMessages(const QString& sessionId, int limit, qint64 beforeId, QJsonArray* pinned,
                         QJsonArray* turns, KMirvaneFailure* failure);
    // The session's newest user message, failed or not.
    bool lastQuestion(const QString& sessionId, QJsonObject* message, KMirvaneFailure* failure);
    // In one transaction: removes the assistant messages that follow the question, appends the
    // new answer and clears the question's failure mark.
    bool replaceAnswer(const QString& sessionId, qint64 questionId, const QString& answer,
                       const QString& requestId, qint64* answerId, KMirvaneFailure* failure);
    // The newest limit messages older than beforeId (0: the newest), oldest first.
    bool listMessages(const QString& sessionId, int limit, qint64 beforeId, QJsonArray* messages,
                      KMirvaneFailure* failure);
    // Deletes the given messages of the session, or all of them when ids is empty.
    bool deleteMessages(const QString& sessionId, const QVariantList& ids, int* deleted,
                        KMirvaneFailure* failure);
    bool setFeedback(qint64 messageId, const QString& feedback, const QString& comment,
                     QJsonObject* message, KMirvaneFailure* failure);

    bool createInstruction(const QJsonObject& fields, QJsonObject* instruction,
                           KMirvaneFailure* failure);
    bool editInstruction(qint64 id, const QJsonObject& fields, QJsonObject* instruction,
                         KMirvaneFailure* failure);
    bool deleteInstruction(qint64 id, KMirvaneFailure* failure);
    bool instruction(qint64 id, QJsonObject* instruction, KMirvaneFailure* failure);
    // Enabled instructions only unless all; category and query ("" for any) narrow the list.
    bool listInstructions(const QString& category, const QString& query, bool all,
                          QJsonArray* instructions, KMirvaneFailure* failure);
    bool instructionCategories(QJsonArray* categories, KMirvaneFailure* failure);
    // items: [{"id", "enabled"?, "position"?, "pinned"?}], applied all or nothing.
    bool updateInstructionManager(const QJsonArray& items, int* updated, KMirvaneFailure* failure);
    // operation: "use", "favorite", "unfavorite", "enable", "disable", "pin", "unpin".
    bool instructionOperation(qint64 id, const QString& operation, QJsonObject* instruction,
                              KMirvaneFailure* failure);

private:
    std::unique_ptr<KMirvaneStorePrivate> const d;
};

#endif // KMIRVANESTORE_H
