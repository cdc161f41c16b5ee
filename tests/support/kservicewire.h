#ifndef KSERVICEWIRE_H
#define KSERVICEWIRE_H

#include "KPeloraServices.h"
#include "kwiremessage.h"

#include <map>
#include <string>

// The service's messages for tests, benchmarks and fuzz seeds, written and read with the
// generated records. Header-only: a user that includes it links the generated code itself; the
// rest of the support library does not need it.
namespace kwire {

using WireMap = std::map<std::string, std::string>;

// A call of name with arg (peloraIpcCall and newChatMsg both take one PeloraIpcArg).
inline std::string callMessage(const std::string& name, TMessageType type, std::int32_t seqid,
                               const kpeloraipc::PeloraIpcArg& arg)
{
    kpeloraipc::KPeloraServices_peloraIpcCall_pargs args;
    args.arg = &arg;
    return message(name, type, seqid, args);
}

inline std::string callMessage(std::int32_t seqid, const std::string& action,
                               const WireMap& argMap = {})
{
    kpeloraipc::PeloraIpcArg arg;
    arg.action = action;
    arg.argMap = argMap;
    return callMessage("peloraIpcCall", apache::thrift::protocol::T_CALL, seqid, arg);
}

// A push as the module sends it: newChatMsg, sequence id 0, argMap only.
inline std::string pushMessage(const WireMap& argMap, std::int32_t seqid = 0)
{
    kpeloraipc::PeloraIpcArg arg;
    arg.argMap = argMap;
    return callMessage("newChatMsg", apache::thrift::protocol::T_CALL, seqid, arg);
}

// A reply of name carrying result (both methods answer with one PeloraIpcResult).
inline std::string replyMessage(const std::string& name, std::int32_t seqid,
                                const kpeloraipc::PeloraIpcResult& result)
{
    kpeloraipc::KPeloraServices_peloraIpcCall_presult record;
    record.success = const_cast<kpeloraipc::PeloraIpcResult*>(&result);
    record.__isset.success = true;
    return message(name, apache::thrift::protocol::T_REPLY, seqid, record);
}

inline std::string replyMessage(std::int32_t seqid, std::int32_t state, const WireMap& resultMap)
{
    kpeloraipc::PeloraIpcResult result;
    result.state = state;
    result.resultMap = resultMap;
    return replyMessage("peloraIpcCall", seqid, result);
}

// A client's answer to a push: a newChatMsg reply with sequence id 0.
inline std::string pushAnswerMessage(const kpeloraipc::PeloraIpcResult& result = {})
{
    return replyMessage("newChatMsg", 0, result);
}

// Writes the argument record of a call whose PeloraIpcArg holds just what fields writes, so
// that fields the records do not describe (or lack) can be sent.
inline void writeForeignArgs(TProtocol& protocol, const std::function<void(TProtocol&)>& fields)
{
    using namespace apache::thrift::protocol;
    protocol.writeStructBegin("args");
    protocol.writeFieldBegin("arg", T_STRUCT, 1);
    protocol.writeStructBegin("PeloraIpcArg");
    fields(protocol);
    protocol.writeFieldStop();
    protocol.writeStructEnd();
    protocol.writeFieldEnd();
    protocol.writeFieldStop();
    protocol.writeStructEnd();
}

// A peloraIpcCall whose PeloraIpcArg lacks its required argMap (its action is "echo").
inline std::string callWithoutArgMap(std::int32_t seqid)
{
    return messageWith("peloraIpcCall", apache::thrift::protocol::T_CALL, seqid, [](TProtocol& p) {
        writeForeignArgs(p, [](TProtocol& q) {
            q.writeFieldBegin("action", apache::thrift::protocol::T_STRING, 1);
            q.writeString(std::string("echo"));
            q.writeFieldEnd();
        });
    });
}

// One message of the service, read: a reply (its result), an exception (its text) or a call
// (its argument).
struct ServiceMessage : MessageHeader
{
    kpeloraipc::PeloraIpcResult result;
    kpeloraipc::PeloraIpcArg arg;
    std::string exceptionText;
};

inline ServiceMessage readServiceMessage(const QByteArray& bytes)
{
    ServiceMessage out;
    static_cast<MessageHeader&>(out) =
        readMessage(bytes, [&out](const MessageHeader& header, TProtocol& protocol) {
            if (header.type == apache::thrift::protocol::T_REPLY) {
                kpeloraipc::KPeloraServices_peloraIpcCall_presult record;
                record.success = &out.result;
                record.read(&protocol);
            } else if (header.type == apache::thrift::protocol::T_EXCEPTION) {
                out.exceptionText = readExceptionText(protocol);
            } else {
                kpeloraipc::KPeloraServices_peloraIpcCall_args record;
                record.read(&protocol);
                out.arg = record.arg;
            }
            return true;
        });
    return out;
}

} // namespace kwire

#endif // KSERVICEWIRE_H
