/*
 * Writes and reads the single record that the test messages carry, and builds whole messages
 * around it. The builders fill a Body and hand it to message, which adds the header and returns
 * the bytes; read goes the other way, and isPushAnswer decides from the header alone. The writer
 * can leave out the map while the reader refuses a record without it, which lets a test send a
 * malformed call on purpose.
 */
#include "testwire.h"

#include <thrift/protocol/TProtocolException.h>

using apache::thrift::protocol::TProtocolException;
using apache::thrift::protocol::TType;

namespace testwire {

const char* const callName = "call";
const char* const pushName = "push";

void writeBody(TProtocol& protocol, const Body& body)
{
    using namespace apache::thrift::protocol;
    protocol.writeStructBegin("Body");
    protocol.writeFieldBegin("action", T_STRING, 1);
    protocol.writeString(body.action);
    protocol.writeFieldEnd();
    // An empty map is still written when hasFields is true, so a record with no entries differs on
    // the wire from one without the field.
    if (body.hasFields) {
        protocol.writeFieldBegin("fields", T_MAP, 2);
        protocol.writeMapBegin(T_STRING, T_STRING, std::uint32_t(body.fields.size()));
        for (const auto& field : body.fields) {
            protocol.writeString(field.first);
            protocol.writeString(field.second);
        }
        protocol.writeMapEnd();
        protocol.writeFieldEnd();
    }
    protocol.writeFieldBegin("state", T_I32, 3);
    protocol.writeI32(body.state);
    protocol.writeFieldEnd();
    protocol.writeFieldStop();
    protocol.writeStructEnd();
}

Body readBody(TProtocol& protocol)
{
    using namespace apache::thrift::protocol;
    Body body;
    // Body starts with hasFields true, so it is cleared here and set again only once field 2 has
    // been read.
    body.hasFields = false;
    std::string name;
    protocol.readStructBegin(name);
    for (;;) {
        TType type = T_STOP;
        std::int16_t id = 0;
        protocol.readFieldBegin(name, type, id);
        if (type == T_STOP)
            break;
        if (id == 1 && type == T_STRING) {
            protocol.readString(body.action);
        } else if (id == 2 && type == T_MAP) {
            TType keyType = T_STOP;
            TType valueType = T_STOP;
            std::uint32_t size = 0;
            protocol.readMapBegin(keyType, valueType, size);
            // The compact protocol sends no key and value types for an empty map, so the types are
            // checked only when there are entries.
            if (size > 0 && (keyType != T_STRING || valueType != T_STRING))
                throw TProtocolException(TProtocolException::INVALID_DATA, "fields: not strings");
            for (std::uint32_t i = 0; i < size; ++i) {
                std::string key;
                protocol.readString(key);
                // The value must be read after its key, as they lie in that order. A repeated key
                // keeps the last value.
                protocol.readString(body.fields[key]);
            }
            protocol.readMapEnd();
            body.hasFields = true;
        } else if (id == 3 && type == T_I32) {
            protocol.readI32(body.state);
        } else {
            // An unknown id, or a known id with another type, is skipped so that the next field is
            // read from its right place. A field 2 that is no map therefore counts as lacking.
            protocol.skip(type);
        }
        protocol.readFieldEnd();
    }
    protocol.readStructEnd();
    if (!body.hasFields)
        throw TProtocolException(TProtocolException::INVALID_DATA, "the record lacks its fields");
    return body;
}

QByteArray message(const std::string& name, TMessageType type, std::int32_t seqid, const Body& body)
{
    return kwire::bytesOf(kwire::messageWith(
        name, type, seqid, [&body](TProtocol& protocol) { writeBody(protocol, body); }));
}

QByteArray call(std::int32_t seqid, const std::string& action, const Fields& fields)
{
    Body body;
    body.action = action;
    body.fields = fields;
    return message(callName, apache::thrift::protocol::T_CALL, seqid, body);
}

QByteArray callWithoutFields(std::int32_t seqid)
{
    Body body;
    body.action = "echo";
    body.hasFields = false;
    return message(callName, apache::thrift::protocol::T_CALL, seqid, body);
}

QByteArray push(const std::string& action, TMessageType type)
{
    Body body;
    body.action = action;
    return message(pushName, type, 0, body);
}

QByteArray pushAnswer(std::int32_t state)
{
    Body body;
    body.state = state;
    return message(pushName, apache::thrift::protocol::T_REPLY, 0, body);
}

Message read(const QByteArray& bytes)
{
    Message out;
    // Only the header part of out is assigned, so the body or exception text that the callback has
    // put there stays.
    static_cast<kwire::MessageHeader&>(out) =
        kwire::readMessage(bytes, [&out](const kwire::MessageHeader& header, TProtocol& protocol) {
            if (header.type == apache::thrift::protocol::T_EXCEPTION)
                out.exceptionMessage = kwire::readExceptionText(protocol);
            else
                out.body = readBody(protocol);
            return true;
        });
    return out;
}

bool isPushAnswer(const std::uint8_t* data, std::uint32_t size)
{
    const kwire::MessageHeader header =
        kwire::readMessage(reinterpret_cast<const char*>(data), size,
                           [](const kwire::MessageHeader&, TProtocol&) { return false; });
    // The type matters as well as the name: push("x") has the same name but is a call, so it gives
    // false, while pushAnswer() gives true.
    return header.name == pushName
        && (header.type == apache::thrift::protocol::T_REPLY
            || header.type == apache::thrift::protocol::T_EXCEPTION);
}

} // namespace testwire
