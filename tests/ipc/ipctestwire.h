#ifndef IPCTESTWIRE_H
#define IPCTESTWIRE_H

// Helpers shared by the IPC tests: hand-made wire bytes and memory buffers for the processor;
// writing or reading one record comes from the test support library (kwiremessage.h).

#include "kwiremessage.h"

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

using kwire::bytesOf;
using kwire::decode;
using kwire::encode;
using kwire::stdOf;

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
