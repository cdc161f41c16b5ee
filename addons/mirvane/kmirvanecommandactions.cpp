/*
 * Answers the requests of an assistant panel: two replies are fixed text apart from the backend's
 * name, one is built around the caller's selection and one is read from the instruction store.
 * Each function takes a single call, reads its input through it and ends it once, through the
 * reply or the call's answer helper. Nothing is kept between calls except the text of the preset
 * questions.
 */
#include "kmirvanecommandactions.h"

#include "kmirvanecall.h"
#include "kmirvaneconfigwatch.h"
#include "kmirvanestore.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace KMirvaneCommandActions {

void presetQuestions(const KMirvaneCall& call)
{
    // The list never changes: its text is written once, and every answer is that text with
    // the request's id (one parse per answer).
    static const QByteArray members = [] {
        QJsonArray list;
        for (const char* q :
             {"Summarise this document", "Make this paragraph more concise",
              "Write a formula that totals a column", "Translate the selection into English",
              "Suggest a title for this text"})
            list.append(QString::fromUtf8(q));
        // A bare member, "questions":[...], without braces around it: it is no JSON document by
        // itself, and finishMembers needs it in this form. Building it in a static initialiser
        // means that workers arriving together still build it once.
        return QByteArray("\"questions\":") + QJsonDocument(list).toJson(QJsonDocument::Compact);
    }();
    call.reply.finishMembers(members);
}

void promptTemplates(const KMirvaneCall& call)
{
    KMirvaneFailure failure;
    QJsonArray list;
    call.answer(
        call.store.listInstructions(call.text("category"), QString(), false, &list, &failure),
        failure, "templates", list);
}

void guessTemplates(const KMirvaneCall& call)
{
    // Whitespace is collapsed before the cut, so line breaks and indents do not use up the 80
    // characters. Empty content is not refused; the prompts then end after their colon.
    const QString content = call.text("content").simplified().left(80);
    QJsonArray suggestions;
    const struct
    {
        const char* title;
        const char* prompt;
    } guesses[] = {
        {"Summarise", "Summarise: %1"},
        {"Explain", "Explain in simple terms: %1"},
        {"Continue", "Continue writing after: %1"},
    };
    // For the content "net  profit" the second prompt becomes "Explain in simple terms: net
    // profit". With a single arg call, a "%1" inside the selection stays as it is; chaining
    // another arg would replace it.
    for (const auto& g : guesses)
        suggestions.append(
            QJsonObject{{QStringLiteral("title"), QLatin1String(g.title)},
                        {QStringLiteral("prompt"), QString::fromUtf8(g.prompt).arg(content)}});
    call.reply.finish({{QStringLiteral("suggestions"), suggestions}});
}

void guideContent(const KMirvaneCall& call)
{
    const QJsonArray examples{QStringLiteral("Summarise the selected text"),
                              QStringLiteral("Write a formula that adds up column B"),
                              QStringLiteral("Polish this paragraph")};
    // The backend's name is asked of the watch on every call, so this answer cannot be written
    // once like the preset questions.
    call.reply.finish({{QStringLiteral("guide"),
                        QJsonObject{{QStringLiteral("title"), QStringLiteral("Ask the assistant")},
                                    {QStringLiteral("text"),
                                     QStringLiteral("Type a question or pick an instruction; the "
                                                    "answer streams in as it is written.")},
                                    {QStringLiteral("examples"), examples}}},
                       {QStringLiteral("backend"), call.watch.current()->backendName()}});
}

} // namespace KMirvaneCommandActions
