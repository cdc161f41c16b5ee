// The exports request and UninitPeloraServer, and the in-process request handler behind
// request. InitPeloraServer lives beside the server holder.

#include "pelora.h"

#include "kpeloraresulthandoff.h"
#include "kpeloraserverforprocess.h"

#include "kpeloraserverhandler.h"

#include <utility>

namespace {

// The in-process handler: built by the first request (thread-safe one-time construction; racing
// first calls wait for it), bound to the in-process server, and destroyed when the module
// unloads. It lives on the thread of the first call.
KPeloraServerHandler& processHandler()
{
    static KPeloraServerHandler handler(KPeloraServerForProcess::instance());
    return handler;
}

} // namespace

extern "C" PELORA_EXPORT bool request(const kpelora::KPeloraPushArg& arg,
                                      kpelora::ResultCallback callback)
{
    // An empty callback would have nothing to deliver to: refuse before anything happens.
    if (!callback)
        return false;

    KPeloraServerHandler& handler = processHandler();
    if (!handler.chatClient())
        return false;

    // The in-process road carries no context: only the action and its arguments go on.
    const kpelora::KPeloraPushArg record(static_cast<const kpelora::KPeloraArgBase&>(arg));
    handler.sendChatMsg(record, KPeloraResultHandOff(std::move(callback)));
    return true;
}

extern "C" PELORA_EXPORT void UninitPeloraServer()
{
}
