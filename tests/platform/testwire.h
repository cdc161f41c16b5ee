#ifndef TESTWIRE_H
#define TESTWIRE_H

#include "KPeloraServices.h"
#include "kwireframe.h"

#include <QByteArray>
#include <QList>

#include <thrift/protocol/TProtocol.h>

#include <string>

// Messages of the wire protocol for the platform tests, built and read with the generated code
// and the compact protocol.
namespace testwire {

using apache::thrift::protocol::TMessageType;

using kwire::frame;
using kwire::header;
using kwire::takeFrames;

// A call of name (peloraIpcCall or newChatMsg: both take one PeloraIpcArg) with the given type.
QByteArray call(const std::string& name, int32_t seqid, const kpeloraipc::PeloraIpcArg& arg,
                TMessageType type = apache::thrift::protocol::T_CALL);
QByteArray call(int32_t seqid, const std::string& action,
                const std::map<std::string, std::string>& argMap = {});
// A peloraIpcCall whose PeloraIpcArg lacks its required argMap.
QByteArray callWithoutArgMap(int32_t seqid);
// A reply to a push (named newChatMsg, sequence id 0) carrying result.
QByteArray pushAnswer(const kpeloraipc::PeloraIpcResult& result);

struct Message
{
    bool valid = false;
    std::string name;
    TMessageType type = apache::thrift::protocol::T_CALL;
    int32_t seqid = -1;
    kpeloraipc::PeloraIpcResult result;     // for a reply
    kpeloraipc::PeloraIpcArg arg;           // for a call
    std::string exceptionMessage;           // for an exception
};

// Reads one message: a reply (its result), an exception, or a call (its argument).
Message read(const QByteArray& message);

// The test servers' push-answer test: a reply or exception named newChatMsg.
bool isPushAnswer(const std::uint8_t* data, std::uint32_t size);

} // namespace testwire

#endif // TESTWIRE_H
