#ifndef BENCH_WIREFRAMES_H
#define BENCH_WIREFRAMES_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

// The bytes the benchmarks put on the socket: whole frames (4-byte big-endian length, then one
// compact-protocol message) built once with the generated service code, and a small scanner
// that reads back just what a client checks (message type, sequence id, state and the "data",
// "taskId" and "msg_finished" entries) without allocating. Every compared server is driven
// and checked with the same bytes and the same scanner, so client cost is equal across them.
namespace bench {

using WireMap = std::map<std::string, std::string>;

enum MessageType : std::uint8_t {
    MessageCall = 1,
    MessageReply = 2,
    MessageException = 3,
    MessageOneway = 4
};

// A peloraIpcCall call.
std::string frameCall(const std::string& action, const WireMap& argMap, std::int32_t seqid);
// The reply to a peloraIpcCall call.
std::string frameReply(std::int32_t state, const WireMap& resultMap, std::int32_t seqid);
// A newChatMsg push as the module sends it (sequence id 0, empty action).
std::string framePush(const WireMap& argMap);
// A client's answer to a push.
std::string framePushAnswer();

// The JSON text of one piece of the scripted plug-in, as the module relays it.
std::string pieceJson(int seq, int of, const std::string& action);
// The wire map of one relayed piece.
WireMap pieceMap(int seq, int of, const std::string& action, const std::string& taskId);

struct ScannedMessage
{
    std::uint8_t type = 0;
    std::int32_t seqid = 0;
    std::string_view name;
    bool hasState = false;
    std::int32_t state = 0;
    std::string_view data;
    std::string_view taskId;
    std::string_view msgFinished;
};

// Scans one message (without its length prefix). False when the bytes are not a message of
// this service in the compact protocol.
bool scanMessage(const char* bytes, std::size_t size, ScannedMessage& out);

// The integer after "seq": in a piece's JSON text, or -1.
long pieceSeq(std::string_view json);

} // namespace bench

#endif // BENCH_WIREFRAMES_H
