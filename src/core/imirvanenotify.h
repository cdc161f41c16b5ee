#ifndef IMIRVANENOTIFY_H
#define IMIRVANENOTIFY_H

#include "kpelorarecords.h"

#include <QtPlugin>

namespace kpelora {

// How requests reach a request handler.
class IMirvaneNotify
{
public:
    virtual ~IMirvaneNotify() = default;

    // Routes one request. Every result arrives through callback (the first) and the handler's
    // IKPeloraServer (the later ones), possibly long after the call returns.
    virtual void sendChatMsg(const KPeloraPushArg& arg, ResultCallback callback) = 0;
};

} // namespace kpelora

Q_DECLARE_INTERFACE(kpelora::IMirvaneNotify, "kpelora::IMirvaneNotify")

#endif // IMIRVANENOTIFY_H
