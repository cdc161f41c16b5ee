#ifndef KPELORASERVICESCOBCLIENTWRAP_H
#define KPELORASERVICESCOBCLIENTWRAP_H

#include "KPeloraServices.h"

#include <QObject>
#include <QtPlugin>

#include <thrift/async/TAsyncChannel.h>

#include <memory>

Q_DECLARE_INTERFACE(kpeloraipc::KPeloraServicesCobClient, "kpeloraipc::KPeloraServicesCobClient")

namespace kpeloraipc {

// The push client of one connection: the generated callback-style client, as a QObject so that
// meta-object casts reach it. Lives on the IPC server's thread; owned by the connection
// registry through a std::shared_ptr.
class KPeloraServicesCobClientWrap : public QObject, public kpeloraipc::KPeloraServicesCobClient
{
    Q_OBJECT
    Q_INTERFACES(kpeloraipc::KPeloraServicesCobClient)

public:
    // factory is used only here, to make the client's two protocols.
    KPeloraServicesCobClientWrap(std::shared_ptr<apache::thrift::async::TAsyncChannel> channel,
                                 apache::thrift::protocol::TProtocolFactory* factory);
};

} // namespace kpeloraipc

#endif // KPELORASERVICESCOBCLIENTWRAP_H
