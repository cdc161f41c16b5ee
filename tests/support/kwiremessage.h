#ifndef KWIREMESSAGE_H
#define KWIREMESSAGE_H

#include <QByteArray>

#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// Compact-protocol messages for tests, benchmarks and fuzz seeds, written and read with the
// Thrift library over a memory buffer (as the connections do: no string or container limit).
// A message is what one frame holds (see kwireframe.h). The records to write or read are the
// caller's: these helpers know no service.
namespace kwire {

using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TProtocol;

inline QByteArray bytesOf(const std::string& s)
{
    return QByteArray(s.data(), int(s.size()));
}

inline std::string stdOf(const QByteArray& bytes)
{
    return std::string(bytes.constData(), std::size_t(bytes.size()));
}

// The protocol over buffer, made as the module's connections make it.
std::shared_ptr<TProtocol> protocolOver(
    std::shared_ptr<apache::thrift::transport::TMemoryBuffer> buffer);

// A message: its header, then what body writes (the argument or result record), then its end.
std::string messageWith(const std::string& name, TMessageType type, std::int32_t seqid,
                        const std::function<void(TProtocol&)>& body);

template <class Record>
std::string message(const std::string& name, TMessageType type, std::int32_t seqid,
                    const Record& record)
{
    return messageWith(name, type, seqid,
                       [&record](TProtocol& protocol) { record.write(&protocol); });
}

// The header of a message.
struct MessageHeader
{
    bool valid = false;
    std::string name;
    TMessageType type = apache::thrift::protocol::T_CALL;
    std::int32_t seqid = -1;
};

// Reads a message's header, then lets body read the rest; valid is false when either throws
// (or body returns false).
MessageHeader readMessage(const char* bytes, std::size_t size,
                          const std::function<bool(const MessageHeader&, TProtocol&)>& body);
inline MessageHeader readMessage(const QByteArray& bytes,
                                 const std::function<bool(const MessageHeader&, TProtocol&)>& body)
{
    return readMessage(bytes.constData(), std::size_t(bytes.size()), body);
}

// The text of the exception record that follows an exception message's header.
std::string readExceptionText(TProtocol& protocol);

// A record on its own (no message header) and back; decode lets the read's exceptions out.
template <class Record>
QByteArray encode(const Record& record, std::uint32_t* writtenCount = nullptr)
{
    auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
    const std::uint32_t count = record.write(protocolOver(buffer).get());
    if (writtenCount)
        *writtenCount = count;
    return bytesOf(buffer->getBufferAsString());
}

template <class Record>
void decode(const QByteArray& bytes, Record& record)
{
    auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
    buffer->write(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                  std::uint32_t(bytes.size()));
    record.read(protocolOver(buffer).get());
}

} // namespace kwire

#endif // KWIREMESSAGE_H
