/*
 * Builds a fixed notice around the user's last message and hands it to the caller in small pieces,
 * as a streaming service would. complete() takes the question from the last message, answerFor()
 * makes the text, and a regular expression cuts it into groups of words for onDelta. The result
 * collects just the pieces that onDelta accepted.
 */
#include "kmirvaneofflinebackend.h"

#include <QRegularExpression>

namespace {

constexpr int quotedLength = 200;
constexpr int wordsPerPiece = 4;

} // namespace

QString KMirvaneOfflineBackend::name() const
{
    return QStringLiteral("offline");
}

QString KMirvaneOfflineBackend::answerFor(const QString& question)
{
    // Blanks are collapsed before the cut, so a question of 250 characters after that is quoted as
    // its first 200 plus "...".
    QString quoted = question.simplified();
    if (quoted.size() > quotedLength)
        quoted = quoted.left(quotedLength) + QStringLiteral("...");
    return QStringLiteral("Mirvane is offline: no chat service is configured, so this answer "
                          "comes from the local responder and not from a language model. You "
                          "wrote: \"%1\". To get real answers, point the configuration at an "
                          "OpenAI-compatible service.")
        .arg(quoted);
}

KMirvaneChatBackend::Result KMirvaneOfflineBackend::complete(const KMirvaneChatRequest& request,
                                                             KMirvaneCancelToken& token,
                                                             const DeltaSink& onDelta)
{
    Result result;
    const QJsonArray& messages = request.messages;
    const QString question = messages.isEmpty()
        ? QString()
        : messages.last().toObject().value(QLatin1String("content")).toString();
    const QString answer = answerFor(question);

    // Pieces of a few words each, every piece keeping its trailing blank, so that the pieces
    // joined give the answer exactly.
    static const QRegularExpression word(QStringLiteral("\\S+\\s*"));
    QString piece;
    int words = 0;
    auto it = word.globalMatch(answer);
    while (it.hasNext()) {
        piece += it.next().captured();
        if (++words == wordsPerPiece) {
            // A refused piece ends the answer early: it is not added to the content, and
            // finishReason stays unset.
            if (!onDelta(piece, QString()))
                return result;
            result.content += piece;
            piece.clear();
            words = 0;
        }
    }
    // The last group may be short: 10 words go out as 4, 4 and 2.
    if (!piece.isEmpty() && onDelta(piece, QString()))
        result.content += piece;
    result.finishReason = QStringLiteral("stop");
    result.model = QStringLiteral("offline");
    return result;
}
