#ifndef KMIRVANEACTIONS_P_H
#define KMIRVANEACTIONS_P_H

#include "kmirvaneactions.h"
#include "kmirvaneconfigwatch.h"

#include <memory>

class KMirvaneStore;

// The actions' state: the store (owned by the client) and the configuration in effect, which
// the actions own. Both are thread-safe, so every worker reaches them at once.
class KMirvaneActionsPrivate
{
public:
    KMirvaneStore* m_store = nullptr;
    std::unique_ptr<KMirvaneConfigWatch> m_watch;
};

#endif // KMIRVANEACTIONS_P_H
