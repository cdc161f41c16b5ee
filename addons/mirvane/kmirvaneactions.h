#ifndef KMIRVANEACTIONS_H
#define KMIRVANEACTIONS_H

#include "kmirvaneconfig.h"

#include <QJsonObject>
#include <QString>

#include <memory>

class KMirvaneActionsPrivate;
class KMirvaneChatBackend;
class KMirvaneReply;
class KMirvaneStore;

// The plug-in's actions: what each (component, action) pair does, as docs/actions.md
// describes. One dispatch table names each pair's handler; the handlers live by component
// (kmirvanesessionactions, kmirvanechatactions, kmirvanefileactions, kmirvanetableactions,
// kmirvaneinstructionactions, kmirvanecommandactions) and read their fields through
// KMirvaneCall. serve() runs one request to its end on the calling worker thread and always
// ends it through the reply. Sessions, history, instructions and the command actions are
// answered from the local store in every backend; chat actions go to the configured backend;
// a request that asks for HTTP goes to the pass-through. Holds no per-request state, so
// several workers call serve() at once.
class KMirvaneActions
{
public:
    KMirvaneActions(KMirvaneConfig config, KMirvaneStore* store);
    ~KMirvaneActions();

    void serve(const QString& component, const QString& action, const QJsonObject& request,
               const QJsonObject& data, KMirvaneReply& reply);

    // The texts of a request's component and action (UTF-8). A pair of the dispatch table
    // gets texts made once and shared (no allocation per request); any other is converted.
    static void names(const char* component, const char* action, QString* componentText,
                      QString* actionText);

private:
    std::unique_ptr<KMirvaneActionsPrivate> const d;
};

#endif // KMIRVANEACTIONS_H
