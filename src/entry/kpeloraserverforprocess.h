#ifndef KPELORASERVERFORPROCESS_H
#define KPELORASERVERFORPROCESS_H

#include "ikpeloraserver.h"

// The in-process IKPeloraServer: hands every later result of a request straight to the
// request's callback, on the calling thread. On the in-process road that callback is the
// hand-off wrapper (KPeloraResultHandOff), which moves the result to the requester's thread.
//
// The module uses one instance (instance()); it has no state, needs no run-time construction
// and is never destroyed, so any thread may call it at any time.
class KPeloraServerForProcess : public IKPeloraServer
{
public:
    constexpr KPeloraServerForProcess() = default;

    // The process-wide instance.
    static KPeloraServerForProcess* instance();

    // Calls callback with the KPeloraIpcResult part of result (contextMap stays behind) and
    // returns true. An empty callback is not called, and the call returns false.
    bool responseChatMsg(const kpelora::KPeloraPushResult& result,
                         const kpelora::ResultCallback& callback) override;
};

#endif // KPELORASERVERFORPROCESS_H
