#ifndef KMIRVANEACTIONS_P_H
#define KMIRVANEACTIONS_P_H

#include "kmirvaneactions.h"
#include "kmirvanechatbackend.h"
#include "kmirvaneconfigwatch.h"

#include <QJsonArray>

class KMirvaneReply;

// One request as the handlers see it.
struct KMirvaneCall
{
    const QString& action;
    const QJsonObject& data;
    KMirvaneReply& reply;
};

// The actions' state: the configuration, the store (owned by the client) and the backend.
class KMirvaneActionsPrivate
{
public:
    using Handler = void (KMirvaneActionsPrivate::*)(const KMirvaneCall&);
    struct Route
    {
        const char* component;
        const char* action;
        Handler handler; // null: answered by the client itself (stop_completion_msg)
    };
    static const Route routes[];
    static const Route* find(const QString& component, const QString& action);

    // sessions
    void getSession(const KMirvaneCall& call);
    void closeSession(const KMirvaneCall& call);
    void listSessions(const KMirvaneCall& call);
    // history
    void listHistory(const KMirvaneCall& call);
    void createHistory(const KMirvaneCall& call);
    void deleteHistory(const KMirvaneCall& call);
    void feedback(const KMirvaneCall& call);
    // chat
    void chat(const KMirvaneCall& call);
    void createFileSession(const KMirvaneCall& call);
    void imageUnsupported(const KMirvaneCall& call);
    void imageThemes(const KMirvaneCall& call);
    // instructions
    void instructionCreate(const KMirvaneCall& call);
    void instructionEdit(const KMirvaneCall& call);
    void instructionDelete(const KMirvaneCall& call);
    void instructionDetails(const KMirvaneCall& call);
    void instructionList(const KMirvaneCall& call);
    void instructionCategory(const KMirvaneCall& call);
    void instructionManagerList(const KMirvaneCall& call);
    void instructionManagerUpdate(const KMirvaneCall& call);
    void instructionComposition(const KMirvaneCall& call);
    void instructionOperation(const KMirvaneCall& call);
    void instructionApply(const KMirvaneCall& call);
    // commands
    void presetQuestions(const KMirvaneCall& call);
    void promptTemplates(const KMirvaneCall& call);
    void guessTemplates(const KMirvaneCall& call);
    void guideContent(const KMirvaneCall& call);
    void structureTable(const KMirvaneCall& call);

    // Runs one chat turn in a session (a new one when the data names none): stores the user's
    // message, streams the backend's answer as delta pieces, stores the answer and sends the
    // final piece, which carries extra as well. With regenerate the session's last question is
    // answered again instead, and the new answer replaces the one after it.
    void runChat(const KMirvaneCall& call, const QString& instruction, const QString& content,
                 const QString& image, const QJsonObject& extra, bool regenerate);
    // Applies the context_chars budget to the earlier messages (oldest first) of a request
    // whose fixed parts are the rest; returns how many it left out.
    int fitToBudget(int contextChars, const QString& instruction, const QString& systemPrompt,
                    const QJsonArray& pinned, const QString& question, QJsonArray* turns) const;

    // The backend that answers request: its provider (the default one when it names none),
    // checked against the configuration in effect, with its model among the provider's models.
    // Null when the configuration cannot serve it; failure then says why (bad_config, or
    // bad_data naming "provider" or "model").
    std::shared_ptr<KMirvaneChatBackend> backendFor(const KMirvaneChatRequest& request,
                                                    KMirvaneFailure* failure);
    // The name of the default provider's backend, for pieces that mention it.
    QString backendName();

    KMirvaneConfig m_config; // as read when the client was made; m_watch has the one in effect
    KMirvaneStore* m_store = nullptr;
    std::unique_ptr<KMirvaneConfigWatch> m_watch;
};

#endif // KMIRVANEACTIONS_P_H
