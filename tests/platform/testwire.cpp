#include "testwire.h"

#include <thrift/TApplicationException.h>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>

using apache::thrift::protocol::TCompactProtocolT;
using apache::thrift::transport::TMemoryBuffer;

namespace testwire {

namespace {

QByteArray contents(TMemoryBuffer& buffer)
{
    uint8_t* bytes = nullptr;
    uint32_t size = 0;
    buffer.getBuffer(&bytes, &size);
    return QByteArray(reinterpret_cast<const char*>(bytes), int(size));
}

} // namespace

QByteArray header(quint32 length)
{
    const char bytes[4] = {char(length >> 24), char(length >> 16), char(length >> 8), char(length)};
    return QByteArray(bytes, 4);
}

QByteArray frame(const QByteArray& message)
{
    return header(quint32(message.size())) + message;
}

QByteArray call(const std::string& name, int32_t seqid, const kpeloraipc::PeloraIpcArg& arg,
                TMessageType type)
{
    auto buffer = std::make_shared<TMemoryBuffer>();
    TCompactProtocolT<TMemoryBuffer> protocol(buffer);
    protocol.writeMessageBegin(name, type, seqid);
    kpeloraipc::KPeloraServices_peloraIpcCall_pargs args;
    args.arg = &arg;
    args.write(&protocol);
    protocol.writeMessageEnd();
    return contents(*buffer);
}

QByteArray call(int32_t seqid, const std::string& action,
                const std::map<std::string, std::string>& argMap)
{
    kpeloraipc::PeloraIpcArg arg;
    arg.action = action;
    arg.argMap = argMap;
    return call("peloraIpcCall", seqid, arg);
}

QByteArray callWithoutArgMap(int32_t seqid)
{
    using namespace apache::thrift::protocol;
    auto buffer = std::make_shared<TMemoryBuffer>();
    TCompactProtocolT<TMemoryBuffer> protocol(buffer);
    protocol.writeMessageBegin("peloraIpcCall", T_CALL, seqid);
    protocol.writeStructBegin("args");
    protocol.writeFieldBegin("arg", T_STRUCT, 1);
    protocol.writeStructBegin("PeloraIpcArg");
    protocol.writeFieldBegin("action", T_STRING, 1);
    protocol.writeString(std::string("echo"));
    protocol.writeFieldEnd();
    protocol.writeFieldStop();
    protocol.writeStructEnd();
    protocol.writeFieldEnd();
    protocol.writeFieldStop();
    protocol.writeStructEnd();
    protocol.writeMessageEnd();
    return contents(*buffer);
}

QByteArray pushAnswer(const kpeloraipc::PeloraIpcResult& result)
{
    auto buffer = std::make_shared<TMemoryBuffer>();
    TCompactProtocolT<TMemoryBuffer> protocol(buffer);
    protocol.writeMessageBegin("newChatMsg", apache::thrift::protocol::T_REPLY, 0);
    kpeloraipc::KPeloraServices_newChatMsg_result record;
    record.success = result;
    record.__isset.success = true;
    record.write(&protocol);
    protocol.writeMessageEnd();
    return contents(*buffer);
}

Message read(const QByteArray& bytes)
{
    Message message;
    auto buffer = std::make_shared<TMemoryBuffer>(
        reinterpret_cast<uint8_t*>(const_cast<char*>(bytes.constData())), uint32_t(bytes.size()),
        TMemoryBuffer::COPY);
    TCompactProtocolT<TMemoryBuffer> protocol(buffer);
    try {
        protocol.readMessageBegin(message.name, message.type, message.seqid);
        if (message.type == apache::thrift::protocol::T_REPLY) {
            kpeloraipc::KPeloraServices_peloraIpcCall_presult record;
            record.success = &message.result;
            record.read(&protocol);
        } else if (message.type == apache::thrift::protocol::T_EXCEPTION) {
            apache::thrift::TApplicationException exception;
            exception.read(&protocol);
            message.exceptionMessage = exception.what();
        } else {
            kpeloraipc::KPeloraServices_peloraIpcCall_args record;
            record.read(&protocol);
            message.arg = record.arg;
        }
        protocol.readMessageEnd();
        message.valid = true;
    } catch (const std::exception&) {
        message.valid = false;
    }
    return message;
}

bool isPushAnswer(const std::uint8_t* data, std::uint32_t size)
{
    auto buffer = std::make_shared<TMemoryBuffer>(const_cast<std::uint8_t*>(data), size,
                                                  TMemoryBuffer::OBSERVE);
    TCompactProtocolT<TMemoryBuffer> protocol(buffer);
    std::string name;
    TMessageType type = apache::thrift::protocol::T_CALL;
    int32_t seqid = 0;
    try {
        protocol.readMessageBegin(name, type, seqid);
    } catch (const std::exception&) {
        return false;
    }
    return name == "newChatMsg"
        && (type == apache::thrift::protocol::T_REPLY || type == apache::thrift::protocol::T_EXCEPTION);
}

QList<QByteArray> takeFrames(QByteArray& buffer)
{
    QList<QByteArray> frames;
    int pos = 0;
    while (buffer.size() - pos >= 4) {
        const auto* p = reinterpret_cast<const uchar*>(buffer.constData() + pos);
        const quint32 length = (quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8)
            | quint32(p[3]);
        if (quint32(buffer.size() - pos - 4) < length)
            break;
        frames.append(buffer.mid(pos + 4, int(length)));
        pos += 4 + int(length);
    }
    buffer.remove(0, pos);
    return frames;
}

} // namespace testwire
