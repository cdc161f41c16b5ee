#ifndef KPELORAPUSHANSWER_H
#define KPELORAPUSHANSWER_H

#include <cstdint>

namespace kpeloraipc {

// True when message (one frame's bytes, without the length) is a client's answer to a pushed
// newChatMsg: a compact-protocol message of type reply or exception named "newChatMsg". Reads
// only the message header; never throws. Handed to each connection as its push-answer test.
bool isPushAnswer(const std::uint8_t* message, std::uint32_t size);

} // namespace kpeloraipc

#endif // KPELORAPUSHANSWER_H
