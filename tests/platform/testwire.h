#ifndef TESTWIRE_H
#define TESTWIRE_H

#include "kwireframe.h"
#include "kwiremessage.h"

#include <QByteArray>
#include <QList>

#include <cstdint>
#include <map>
#include <string>

// The platform tests' own messages: compact-protocol messages (kwiremessage.h) of two methods.
// A call of callName asks the test processor for one of its actions and is answered with a
// reply of that name and sequence id; a call of pushName goes from the server to the client
// (sequence id 0), and the client answers it with a reply of that name. Every message, call or
// reply, carries one record, Body:
//   1: action (string)   2: fields (map<string, string>, required)   3: state (i32)
// Nothing here knows the module's service: the platform only frames these bytes.
namespace testwire {

using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TProtocol;

using kwire::frame;
using kwire::header;
using kwire::takeFrames;

extern const char* const callName;
extern const char* const pushName;

using Fields = std::map<std::string, std::string>;

struct Body
{
    std::string action;
    Fields fields;
    std::int32_t state = 0;
    // False writes the record without its required fields (a malformed message).
    bool hasFields = true;
};

// Writes body as the record; reads it back, throwing (as the protocol does) when the record
// is malformed or lacks its fields.
void writeBody(TProtocol& protocol, const Body& body);
Body readBody(TProtocol& protocol);

// A message of name, type and seqid carrying body.
QByteArray message(const std::string& name, TMessageType type, std::int32_t seqid,
                   const Body& body);
// A call of callName asking for action with fields.
QByteArray call(std::int32_t seqid, const std::string& action, const Fields& fields = {});
// A call of callName for "echo" whose record lacks its required fields.
QByteArray callWithoutFields(std::int32_t seqid);
// A push of action (sequence id 0) of the given type.
QByteArray push(const std::string& action, TMessageType type = apache::thrift::protocol::T_CALL);
// The client's answer to a push: a reply of pushName, sequence id 0, with state.
QByteArray pushAnswer(std::int32_t state = 0);

struct Message : kwire::MessageHeader
{
    Body body;                    // for a call or a reply
    std::string exceptionMessage; // for an exception
};

// Reads one message: a call or a reply (its record), or an exception (its text).
Message read(const QByteArray& message);

// The test servers' push-answer test: a reply or exception named pushName.
bool isPushAnswer(const std::uint8_t* data, std::uint32_t size);

} // namespace testwire

#endif // TESTWIRE_H
