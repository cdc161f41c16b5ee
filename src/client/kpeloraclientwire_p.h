#ifndef KPELORACLIENTWIRE_P_H
#define KPELORACLIENTWIRE_P_H

#include "kpeloraclient.h"

#include <QByteArray>
#include <QString>

#include <cstdint>

// The client's side of the wire format: its calls encoded as frames, and the server's messages
// decoded, with the generated service code and the compact protocol. Stateless functions;
// callable from any thread.
namespace KPeloraClientWire {

// The frame of a call of action with args under callId. Throws what the protocol throws.
QByteArray callFrame(std::int32_t callId, const QString& action, const KPeloraClient::ArgMap& args);

// One message from the server, decoded.
struct Message
{
    enum Kind {
        Reply,       // the result of call sequenceId: state and map
        Exception,   // the server failed call sequenceId: exceptionText
        Push,        // a later result: map
        UnknownCall, // a call of a method the client does not serve
    };
    Kind kind = UnknownCall;
    std::int32_t sequenceId = 0;
    std::int32_t state = 0;
    KPeloraClient::ArgMap map;
    QString exceptionText;
    // The frame to send back at once (the answer to a push, or the refusal of an unknown call);
    // empty when none is due.
    QByteArray answer;
};

// Decodes the message bytes of one frame. Throws a TException when they cannot be read.
Message decode(const std::uint8_t* data, std::uint32_t size);

} // namespace KPeloraClientWire

#endif // KPELORACLIENTWIRE_P_H
