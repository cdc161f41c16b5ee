// Feeds arbitrary bytes, as the payload of one frame, to the real service processor the way a
// connection does: through TAsyncProtocolProcessor with an input and an output memory buffer,
// catching exceptions around process() as the connection does (Thrift's, and any other
// std::exception such as a failed allocation). The service answers every call at once.
//
// Beyond crashes, it checks what a connection relies on: the completion is called at most
// once; false leaves the output empty; true leaves one reply or exception message that carries
// the call's sequence id.

#include "KPeloraServices.h"

#include <thrift/async/TAsyncProtocolProcessor.h>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>

using apache::thrift::TApplicationException;
using apache::thrift::TException;
using apache::thrift::async::TAsyncProtocolProcessor;
using apache::thrift::protocol::TCompactProtocolFactoryT;
using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TProtocol;
using apache::thrift::transport::TMemoryBuffer;
using apache::thrift::transport::TTransport;
using namespace kpeloraipc;

namespace {

class AnsweringService : public KPeloraServicesCobSvIf
{
public:
    void newChatMsg(std::function<void(const PeloraIpcResult&)> cob,
                    const PeloraIpcArg& arg) override
    {
        answer(cob, arg);
    }

    void peloraIpcCall(std::function<void(const PeloraIpcResult&)> cob,
                       const PeloraIpcArg& arg) override
    {
        answer(cob, arg);
    }

private:
    static void answer(const std::function<void(const PeloraIpcResult&)>& cob,
                       const PeloraIpcArg& arg)
    {
        PeloraIpcResult result;
        result.resultMap = arg.argMap;
        result.resultMap["action"] = arg.action;
        cob(result);
    }
};

void check(bool condition)
{
    if (!condition)
        std::abort();
}

struct Header
{
    std::string name;
    TMessageType type = apache::thrift::protocol::T_CALL;
    std::int32_t seqid = 0;
};

Header readHeader(TProtocol& protocol)
{
    Header header;
    protocol.readMessageBegin(header.name, header.type, header.seqid);
    return header;
}

// Reads back what the processor wrote for an exchange that completed with true: one message,
// named and numbered as the call was.
void checkAnswer(const Header& call, const std::shared_ptr<TMemoryBuffer>& out,
                 const std::shared_ptr<TCompactProtocolFactoryT<TTransport>>& factory)
{
    const auto protocol = factory->getProtocol(out);
    const Header answer = readHeader(*protocol);
    check(answer.name == call.name);
    check(answer.seqid == call.seqid);
    if (answer.type == apache::thrift::protocol::T_EXCEPTION) {
        check(call.name != "peloraIpcCall" && call.name != "newChatMsg");
        TApplicationException exception;
        exception.read(protocol.get());
        check(exception.getType() == TApplicationException::UNKNOWN_METHOD);
    } else {
        check(answer.type == apache::thrift::protocol::T_REPLY);
        check(call.name == "peloraIpcCall" || call.name == "newChatMsg");
        PeloraIpcResult result;
        KPeloraServices_peloraIpcCall_presult reply;
        reply.success = &result;
        reply.read(protocol.get());
        check(reply.__isset.success);
    }
    protocol->readMessageEnd();
    check(out->available_read() == 0);
}

void silent(const char*)
{
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The processor's diagnostic for a refused message type would flood the output.
    apache::thrift::GlobalOutput.setOutputFunction(&silent);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // One processor serves every input, as one serves every message of a connection.
    static const auto factory = std::make_shared<TCompactProtocolFactoryT<TTransport>>(0, 0);
    static const auto processor = std::make_shared<TAsyncProtocolProcessor>(
        std::make_shared<KPeloraServicesAsyncProcessor>(std::make_shared<AnsweringService>()),
        factory);

    auto in = std::make_shared<TMemoryBuffer>();
    in->write(data, static_cast<std::uint32_t>(size));
    auto out = std::make_shared<TMemoryBuffer>();

    int completions = 0;
    bool healthy = false;
    try {
        processor->process(
            [&completions, &healthy](bool ok) {
                ++completions;
                healthy = ok;
            },
            in, out);
    } catch (const std::exception&) {
        check(completions == 0);
        check(out->available_read() == 0);
        return 0;
    }

    // The service answers at once, so every exchange has completed by now.
    check(completions == 1);
    if (!healthy) {
        check(out->available_read() == 0);
        return 0;
    }
    try {
        // The header was read once already, so it reads again.
        auto copy = std::make_shared<TMemoryBuffer>();
        copy->write(data, static_cast<std::uint32_t>(size));
        checkAnswer(readHeader(*factory->getProtocol(copy)), out, factory);
    } catch (const TException&) {
        std::abort();
    }
    return 0;
}
