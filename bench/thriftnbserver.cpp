// The stock comparison server: Apache Thrift's TNonblockingServer, default single I/O thread
// and no worker pool, serving KPeloraServices on an AF_UNIX socket with the compact protocol
// (the non-blocking server always frames its messages). Every peloraIpcCall is refused with
// state 4 and an empty map, as the module refuses an unknown action.
//
//   bench_thriftnb PATH
//
// Runs until SIGTERM.

#include "KPeloraServices.h"

#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/server/TNonblockingServer.h>
#include <thrift/transport/TNonblockingServerSocket.h>

#include <cstdio>
#include <memory>
#include <unistd.h>

namespace {

class RefusingHandler : public kpeloraipc::KPeloraServicesIf
{
public:
    void newChatMsg(kpeloraipc::PeloraIpcResult& result, const kpeloraipc::PeloraIpcArg&) override
    {
        result.state = 0;
    }
    void peloraIpcCall(kpeloraipc::PeloraIpcResult& result,
                       const kpeloraipc::PeloraIpcArg&) override
    {
        result.state = 4;
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PATH\n", argv[0]);
        return 2;
    }
    using namespace apache::thrift;
    ::unlink(argv[1]);
    try {
        auto processor = std::make_shared<kpeloraipc::KPeloraServicesProcessor>(
            std::make_shared<RefusingHandler>());
        auto socket = std::make_shared<transport::TNonblockingServerSocket>(std::string(argv[1]));
        server::TNonblockingServer server(
            processor, std::make_shared<protocol::TCompactProtocolFactory>(), socket);
        server.serve();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_thriftnb: %s\n", e.what());
        return 1;
    }
    return 0;
}
