#ifndef KMIRVANESESSIONACTIONS_H
#define KMIRVANESESSIONACTIONS_H

struct KMirvaneCall;

// The session and history actions: sessions with their own settings, their message history
// and the feedback on a message, all answered from the local store in every backend.
namespace KMirvaneSessionActions {
void getSession(const KMirvaneCall& call);
void closeSession(const KMirvaneCall& call);
void listSessions(const KMirvaneCall& call);
void listHistory(const KMirvaneCall& call);
void createHistory(const KMirvaneCall& call);
void deleteHistory(const KMirvaneCall& call);
void feedback(const KMirvaneCall& call);
} // namespace KMirvaneSessionActions

#endif // KMIRVANESESSIONACTIONS_H
