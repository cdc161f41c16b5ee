/*
 * Passes the channel and protocol factory on to the generated client base.
 */
#include "kpeloraservicescobclientwrap.h"

namespace kpeloraipc {

// No QObject parent, which would delete what a shared_ptr already owns.
KPeloraServicesCobClientWrap::KPeloraServicesCobClientWrap(
    std::shared_ptr<apache::thrift::async::TAsyncChannel> channel,
    apache::thrift::protocol::TProtocolFactory* factory)
    : QObject(nullptr)
    , KPeloraServicesCobClient(std::move(channel), factory)
{
}

} // namespace kpeloraipc
