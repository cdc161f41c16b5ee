#ifndef KMIRVANEFILEACTIONS_H
#define KMIRVANEFILEACTIONS_H

struct KMirvaneCall;

// The file chat's first action: a session whose document is pinned, so that it goes with every
// later chat_file_* request of the session.
namespace KMirvaneFileActions {
void createFileSession(const KMirvaneCall& call);
} // namespace KMirvaneFileActions

#endif // KMIRVANEFILEACTIONS_H
