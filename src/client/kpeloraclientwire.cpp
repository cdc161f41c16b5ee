/*
 * Turns outgoing calls into length-prefixed Thrift frames and the bytes of one received message
 * into a Message. callFrame and the answers prepared by decode share encodeFrame, which adds the
 * length header, whereas decode expects bytes with that header already removed. decode sends
 * nothing itself: it leaves any due response in Message::answer for its caller to write. Read
 * failures leave as exceptions, so a caller gets a complete Message or none.
 */
#include "kpeloraclientwire_p.h"

#include "kframereader.h"

#include "KPeloraServices.h"

#include <thrift/TApplicationException.h>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <map>
#include <memory>
#include <string>

using apache::thrift::TApplicationException;
using apache::thrift::TException;
using apache::thrift::protocol::TMessageType;
using apache::thrift::transport::TMemoryBuffer;

namespace KPeloraClientWire {

namespace {

const char kCallMethod[] = "peloraIpcCall";
const char kPushMethod[] = "newChatMsg";

using Protocol = apache::thrift::protocol::TCompactProtocolT<TMemoryBuffer>;
using WireMap = std::map<std::string, std::string>;

WireMap toWire(const KPeloraClient::ArgMap& map)
{
    WireMap wire;
    for (auto it = map.cbegin(); it != map.cend(); ++it)
        wire.emplace(it.key().toStdString(), it.value().toStdString());
    return wire;
}

// Bytes are read as UTF-8; invalid sequences become replacement characters, so keys that differ
// only there merge and the later entry wins.
KPeloraClient::ArgMap fromWire(const WireMap& wire)
{
    KPeloraClient::ArgMap map;
    for (const auto& entry : wire)
        map.insert(QString::fromStdString(entry.first), QString::fromStdString(entry.second));
    return map;
}

// One message as one frame: a 4-byte big-endian length, then the message. Throws what the
// protocol throws.
template <typename Body>
QByteArray encodeFrame(const char* name, TMessageType type, std::int32_t sequenceId,
                       const Body& body)
{
    auto buffer = std::make_shared<TMemoryBuffer>();
    Protocol protocol(buffer);
    // Reserves the header's room in the same buffer, because the message length is known only
    // after the body is written.
    const std::uint8_t lengthPlaceholder[KFrameReader::headerSize] = {};
    buffer->write(lengthPlaceholder, sizeof lengthPlaceholder);
    protocol.writeMessageBegin(name, type, sequenceId);
    body.write(&protocol);
    protocol.writeMessageEnd();
    std::uint8_t* data = nullptr;
    std::uint32_t size = 0;
    // Must follow the last write, since a growing buffer may move its storage. The returned
    // QByteArray copies the bytes before the buffer is released.
    buffer->getBuffer(&data, &size);
    // The length excludes the header itself: 54 bytes in the buffer give a header of 50, or 00 00
    // 00 32.
    KFrameReader::writeHeader(data, size - std::uint32_t(KFrameReader::headerSize));
    return QByteArray(reinterpret_cast<const char*>(data), int(size));
}

QByteArray pushAnswerFrame(std::int32_t sequenceId)
{
    kpeloraipc::PeloraIpcResult answer;
    answer.state = 0;
    kpeloraipc::KPeloraServices_newChatMsg_presult result;
    result.success = &answer;
    // Without this flag the generated writer omits the success field, and the answer would carry
    // no result.
    result.__isset.success = true;
    return encodeFrame(kPushMethod, apache::thrift::protocol::T_REPLY, sequenceId, result);
}

} // namespace

QByteArray callFrame(std::int32_t callId, const QString& action, const KPeloraClient::ArgMap& args)
{
    kpeloraipc::PeloraIpcArg arg;
    arg.action = action.toStdString();
    arg.argMap = toWire(args);
    kpeloraipc::KPeloraServices_peloraIpcCall_pargs pargs;
    // The generated struct only borrows arg, which must therefore outlive the encoding below.
    pargs.arg = &arg;
    return encodeFrame(kCallMethod, apache::thrift::protocol::T_CALL, callId, pargs);
}

Message decode(const std::uint8_t* data, std::uint32_t size)
{
    using namespace apache::thrift::protocol;

    Message message;
    std::int32_t& sequenceId = message.sequenceId;
    QByteArray& answer = message.answer;
    std::string name;
    // OBSERVE reads the caller's bytes in place, so data must stay valid until decode returns; the
    // Message keeps its own copies.
    auto buffer = std::make_shared<TMemoryBuffer>(const_cast<std::uint8_t*>(data), size,
                                                  TMemoryBuffer::OBSERVE);
    Protocol protocol(buffer);
    TMessageType type = T_CALL;
    protocol.readMessageBegin(name, type, sequenceId);
    if (name == kCallMethod && type == T_REPLY) {
        kpeloraipc::PeloraIpcResult reply;
        kpeloraipc::KPeloraServices_peloraIpcCall_presult result;
        result.success = &reply;
        result.read(&protocol);
        // A result struct without the success field still reads without error, so this check keeps
        // a default state from passing as a real reply.
        if (!result.__isset.success)
            throw TProtocolException(TProtocolException::INVALID_DATA,
                                     "a reply without its result");
        message.kind = Message::Reply;
        message.state = reply.state;
        message.map = fromWire(reply.resultMap);
    } else if (type == T_EXCEPTION) {
        TApplicationException exception;
        exception.read(&protocol);
        message.exceptionText = QString::fromStdString(exception.what());
        message.kind = Message::Exception;
    } else if (name == kPushMethod && (type == T_CALL || type == T_ONEWAY)) {
        kpeloraipc::KPeloraServices_newChatMsg_args push;
        push.read(&protocol);
        // A one-way push expects no response, so answer stays empty.
        if (type == T_CALL)
            answer = pushAnswerFrame(sequenceId);
        message.kind = Message::Push;
        message.map = fromWire(push.arg.argMap);
    } else if (type == T_CALL || type == T_ONEWAY) {
        // Consumes the arguments without knowing their fields. A T_CALL named peloraIpcCall also
        // lands here, as the client accepts that name only on replies.
        protocol.skip(T_STRUCT);
        if (type == T_CALL) {
            const TApplicationException unknown(TApplicationException::UNKNOWN_METHOD,
                                                "Invalid method name: '" + name + "'");
            answer = encodeFrame(name.c_str(), T_EXCEPTION, sequenceId, unknown);
        }
        message.kind = Message::UnknownCall;
    } else {
        // Reached, for example, by a T_REPLY named newChatMsg.
        throw TProtocolException(TProtocolException::INVALID_DATA,
                                 "an unexpected reply named '" + name + "'");
    }
    protocol.readMessageEnd();
    return message;
}

} // namespace KPeloraClientWire
