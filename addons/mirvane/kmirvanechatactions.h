#ifndef KMIRVANECHATACTIONS_H
#define KMIRVANECHATACTIONS_H

#include <QJsonObject>
#include <QString>

struct KMirvaneCall;

// The chat actions: one turn of a conversation answered by the configured backend, streamed
// as delta pieces and kept in the session's history; and the image actions, which this plug-in
// answers without generating anything.
namespace KMirvaneChatActions {
// send_completion_msg and the other chat_* actions: each gives the model its own instruction
// and may attach a document or a table to the question.
void chat(const KMirvaneCall& call);
// Runs one chat turn in a session (a new one when the data names none): stores the user's
// message, streams the backend's answer as delta pieces, stores the answer and sends the
// final piece, which carries extra as well. With regenerate the session's last question is
// answered again instead, and the new answer replaces the one after it.
void run(const KMirvaneCall& call, const QString& instruction, const QString& content,
         const QString& image, const QJsonObject& extra, bool regenerate);
void imageUnsupported(const KMirvaneCall& call);
void imageThemes(const KMirvaneCall& call);
} // namespace KMirvaneChatActions

#endif // KMIRVANECHATACTIONS_H
