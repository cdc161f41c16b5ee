#ifndef IPCTESTWIRE_H
#define IPCTESTWIRE_H

// Helpers shared by the IPC tests: hand-made wire bytes, and writing or reading one record with
// the compact protocol over a memory buffer, as the module's connections do.

#include <QByteArray>

#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace ipctest {

using apache::thrift::protocol::TCompactProtocolFactoryT;
using apache::thrift::protocol::TProtocol;
using apache::thrift::transport::TMemoryBuffer;
using apache::thrift::transport::TTransport;

// Hex byte pairs; blanks between them are skipped.
inline QByteArray hex(const char* pairs)
{
    return QByteArray::fromHex(QByteArray(pairs));
}

// A compact-protocol string under 128 bytes: a one-byte length, then the bytes.
inline QByteArray str(const QByteArray& text)
{
    Q_ASSERT(text.size() < 128);
    return char(text.size()) + text;
}

inline QByteArray bytesOf(const std::string& s)
{
    return QByteArray(s.data(), static_cast<int>(s.size()));
}

inline std::string stdOf(const QByteArray& bytes)
{
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

// The protocol factory as the module's connections make it: no string or container limit.
inline std::shared_ptr<TCompactProtocolFactoryT<TTransport>> compactFactory()
{
    return std::make_shared<TCompactProtocolFactoryT<TTransport>>(0, 0);
}

inline std::shared_ptr<TMemoryBuffer> bufferHolding(const QByteArray& bytes)
{
    auto buffer = std::make_shared<TMemoryBuffer>();
    buffer->write(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                  static_cast<std::uint32_t>(bytes.size()));
    return buffer;
}

inline QByteArray contentOf(TMemoryBuffer& buffer)
{
    return bytesOf(buffer.getBufferAsString());
}

// Writes record and returns the bytes; writtenCount receives write's own byte count.
template <class Record>
QByteArray encode(const Record& record, std::uint32_t* writtenCount = nullptr)
{
    auto buffer = std::make_shared<TMemoryBuffer>();
    const auto protocol = compactFactory()->getProtocol(buffer);
    const std::uint32_t count = record.write(protocol.get());
    if (writtenCount)
        *writtenCount = count;
    return contentOf(*buffer);
}

// Reads record from bytes; exceptions of the read leave this function.
template <class Record>
void decode(const QByteArray& bytes, Record& record)
{
    const auto buffer = bufferHolding(bytes);
    const auto protocol = compactFactory()->getProtocol(buffer);
    record.read(protocol.get());
}

// "key=value" lines in map order, for comparisons that print well.
inline QByteArray describe(const std::map<std::string, std::string>& map)
{
    QByteArray text;
    for (const auto& entry : map)
        text += bytesOf(entry.first) + '=' + bytesOf(entry.second) + '\n';
    return text;
}

} // namespace ipctest

#endif // IPCTESTWIRE_H
