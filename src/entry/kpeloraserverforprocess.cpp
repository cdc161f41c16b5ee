#include "kpeloraserverforprocess.h"

namespace {

// Constant-initialised (constexpr constructor, no state): it exists before any code of the
// module runs, and its trivial destructor leaves it usable during unload.
KPeloraServerForProcess processServer;

} // namespace

KPeloraServerForProcess* KPeloraServerForProcess::instance()
{
    return &processServer;
}

bool KPeloraServerForProcess::responseChatMsg(const kpelora::KPeloraPushResult& result,
                                              const kpelora::ResultCallback& callback)
{
    if (!callback)
        return false;
    callback(result);
    return true;
}
