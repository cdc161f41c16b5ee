#include "testwire.h"

#include "kservicewire.h"

namespace testwire {

QByteArray call(const std::string& name, int32_t seqid, const kpeloraipc::PeloraIpcArg& arg,
                TMessageType type)
{
    return kwire::bytesOf(kwire::callMessage(name, type, seqid, arg));
}

QByteArray call(int32_t seqid, const std::string& action,
                const std::map<std::string, std::string>& argMap)
{
    return kwire::bytesOf(kwire::callMessage(seqid, action, argMap));
}

QByteArray callWithoutArgMap(int32_t seqid)
{
    return kwire::bytesOf(kwire::callWithoutArgMap(seqid));
}

QByteArray pushAnswer(const kpeloraipc::PeloraIpcResult& result)
{
    return kwire::bytesOf(kwire::pushAnswerMessage(result));
}

Message read(const QByteArray& bytes)
{
    const kwire::ServiceMessage read = kwire::readServiceMessage(bytes);
    Message message;
    message.valid = read.valid;
    message.name = read.name;
    message.type = read.type;
    message.seqid = read.seqid;
    message.result = read.result;
    message.arg = read.arg;
    message.exceptionMessage = read.exceptionText;
    return message;
}

bool isPushAnswer(const std::uint8_t* data, std::uint32_t size)
{
    const kwire::MessageHeader header = kwire::readMessage(
        reinterpret_cast<const char*>(data), size,
        [](const kwire::MessageHeader&, kwire::TProtocol&) { return false; });
    return header.name == "newChatMsg"
        && (header.type == apache::thrift::protocol::T_REPLY
            || header.type == apache::thrift::protocol::T_EXCEPTION);
}

} // namespace testwire
