/*
 * Starts a file session in two store steps: first the session itself, then the document as a
 * system message in it. The second step needs the session_id that the first one returns, and the
 * success reply is sent only after both.
 */
#include "kmirvanefileactions.h"

#include "kmirvanecall.h"
#include "kmirvanestore.h"

#include <QJsonArray>

namespace KMirvaneFileActions {

void createFileSession(const KMirvaneCall& call)
{
    QString fileName;
    QString content;
    if (!call.needText("file_name", &fileName) || !call.needText("content", &content))
        return;
    KMirvaneFailure failure;
    QJsonObject session;
    QJsonArray ids;
    if (!call.checkStore(call.store.createSession(fileName, {}, &session, &failure), failure))
        return;
    // Both texts go into one arg() call, so a "%2" inside the file name stays as it is. The
    // "characters" of the reply are UTF-16 units: an emoji usually counts as 2.
    const QString sessionId = session.value(QLatin1String("session_id")).toString();
    // Pinned: it goes with every request of the session, whatever the history limit and the
    // context budget leave out.
    const QJsonObject document{
        {QStringLiteral("role"), QStringLiteral("system")},
        {QStringLiteral("content"),
         QStringLiteral("The document \"%1\":\n\n%2").arg(fileName, content)},
        {QStringLiteral("pinned"), true}};
    if (call.checkStore(
            call.store.addMessages(sessionId, {document}, call.reply.requestId(), &ids, &failure),
            failure))
        call.reply.finish({{QStringLiteral("session_id"), sessionId},
                           {QStringLiteral("file_name"), fileName},
                           {QStringLiteral("characters"), content.size()},
                           {QStringLiteral("message_id"), ids.first()}});
}

} // namespace KMirvaneFileActions
