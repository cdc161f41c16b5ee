#ifndef IKPELORASERVER_H
#define IKPELORASERVER_H

#include "kpelorarecords.h"

// Where a request handler delivers every result of a request after the first. Implemented by
// KPeloraServerForProcess (in process) and KPeloraIpcServer (pushes over IPC). No object is
// ever deleted through this interface.
class IKPeloraServer
{
public:
    // Delivers result to the requester; callback is the request's own result callback.
    virtual bool responseChatMsg(const kpelora::KPeloraPushResult& result,
                                 const kpelora::ResultCallback& callback) = 0;

protected:
    ~IKPeloraServer() = default;
};

#endif // IKPELORASERVER_H
