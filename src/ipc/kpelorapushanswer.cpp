#include "kpelorapushanswer.h"

#include <cstring>

namespace kpeloraipc {

namespace {

// One unsigned varint of the compact protocol (at most five bytes for 32 bits).
bool readVarint32(const std::uint8_t* data, std::uint32_t size, std::uint32_t* pos,
                  std::uint32_t* value)
{
    std::uint32_t result = 0;
    for (int shift = 0; shift < 35; shift += 7) {
        if (*pos >= size)
            return false;
        const std::uint8_t byte = data[(*pos)++];
        result |= std::uint32_t(byte & 0x7f) << shift;
        if (!(byte & 0x80)) {
            *value = result;
            return true;
        }
    }
    return false;
}

} // namespace

bool isPushAnswer(const std::uint8_t* data, std::uint32_t size)
{
    // The compact protocol's message header: protocol id, version and type in one byte, the
    // sequence id and the name's length as varints, then the name. Hand-read: it is asked for
    // every frame while pushes wait, and needs nothing of the rest of the message.
    static const char name[] = "newChatMsg";
    constexpr std::uint32_t nameLength = sizeof name - 1;
    if (size < 2 || data[0] != 0x82 || (data[1] & 0x1f) != 1)
        return false;
    const int type = (data[1] >> 5) & 0x07;
    if (type != 2 && type != 3) // reply, exception
        return false;
    std::uint32_t pos = 2;
    std::uint32_t seqid = 0;
    std::uint32_t length = 0;
    if (!readVarint32(data, size, &pos, &seqid) || !readVarint32(data, size, &pos, &length))
        return false;
    return length == nameLength && size - pos >= nameLength
        && std::memcmp(data + pos, name, nameLength) == 0;
}

} // namespace kpeloraipc
