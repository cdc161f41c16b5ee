/*
 * Writes and reads Thrift compact-protocol messages in memory. Both directions get their protocol
 * from protocolOver, and the caller's body handles the record between the message's begin and end.
 */
#include "kwiremessage.h"

#include <thrift/TApplicationException.h>

using apache::thrift::protocol::TCompactProtocolFactoryT;
using apache::thrift::transport::TMemoryBuffer;
using apache::thrift::transport::TTransport;

namespace kwire {

std::shared_ptr<TProtocol> protocolOver(std::shared_ptr<TMemoryBuffer> buffer)
{
    // Zero for each limit means no limit.
    static TCompactProtocolFactoryT<TTransport> factory(0, 0);
    return factory.getProtocol(std::move(buffer));
}

std::string messageWith(const std::string& name, TMessageType type, std::int32_t seqid,
                        const std::function<void(TProtocol&)>& body)
{
    auto buffer = std::make_shared<TMemoryBuffer>();
    const auto protocol = protocolOver(buffer);
    protocol->writeMessageBegin(name, type, seqid);
    body(*protocol);
    protocol->writeMessageEnd();
    return buffer->getBufferAsString();
}

MessageHeader readMessage(const char* bytes, std::size_t size,
                          const std::function<bool(const MessageHeader&, TProtocol&)>& body)
{
    MessageHeader header;
    // COPY gives the transport its own bytes, so the const_cast never leads to a write into the
    // caller's data.
    auto buffer =
        std::make_shared<TMemoryBuffer>(reinterpret_cast<std::uint8_t*>(const_cast<char*>(bytes)),
                                        std::uint32_t(size), TMemoryBuffer::COPY);
    const auto protocol = protocolOver(buffer);
    try {
        protocol->readMessageBegin(header.name, header.type, header.seqid);
        // valid is still false here, although name, type and seqid are already filled in.
        if (!body(header, *protocol))
            return header;
        protocol->readMessageEnd();
        header.valid = true;
    } catch (const std::exception&) {
        // A throw from body leaves the header fields read so far in place, so callers must check
        // valid before relying on them.
        header.valid = false;
    }
    return header;
}

std::string readExceptionText(TProtocol& protocol)
{
    apache::thrift::TApplicationException exception;
    exception.read(&protocol);
    return exception.what();
}

} // namespace kwire
