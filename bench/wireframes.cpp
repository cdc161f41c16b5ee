/*
 * Builds the frames the benchmarks send by passing their contents to kwire, and reads messages
 * back with a small hand-written scanner of the compact protocol. scanMessage checks the message
 * header, walks the outer fields with a Reader and hands struct fields to scanInner, which picks
 * out the state and three map entries; other fields are skipped by type. Errors travel through one
 * flag in Reader that is never set back to true, so loops test it as they go and the final verdict
 * is its last value. The text found is returned as views into the caller's bytes, which must
 * outlive them.
 */
#include "wireframes.h"

#include "kservicewire.h"
#include "kwireframe.h"

#include <cstring>

namespace bench {

namespace {

// A cursor over compact-protocol bytes; every read is bounds-checked and sets m_ok false
// past the end.
class Reader
{
public:
    Reader(const char* bytes, std::size_t size)
        : m_p(reinterpret_cast<const unsigned char*>(bytes))
        , m_end(m_p + size)
    {
    }

    bool ok() const { return m_ok; }

    std::uint8_t byte()
    {
        if (m_p >= m_end) {
            m_ok = false;
            return 0;
        }
        return *m_p++;
    }

    // Seven bits per byte, lowest group first, with the top bit set while more follow: 0xAC 0x02
    // gives 44 + (2 << 7) = 300. Ten bytes cover 64 bits; if the tenth still asks for more, the
    // read fails.
    std::uint64_t varint()
    {
        std::uint64_t value = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            const std::uint8_t b = byte();
            if (!m_ok)
                return 0;
            value |= std::uint64_t(b & 0x7f) << shift;
            if (!(b & 0x80))
                return value;
        }
        m_ok = false;
        return 0;
    }

    // Undoes the mapping that keeps small negative numbers short: 0, 1, 2, 3 become 0, -1, 1, -2.
    // For 3, v >> 1 is 1 and 1 ^ -1 is -2.
    std::int64_t zigzag()
    {
        const std::uint64_t v = varint();
        return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
    }

    std::string_view binary()
    {
        const std::uint64_t size = varint();
        // The length is compared with the bytes left before m_p moves, so a huge announced length
        // fails here and never reaches the pointer arithmetic.
        if (!m_ok || size > std::uint64_t(m_end - m_p)) {
            m_ok = false;
            return {};
        }
        std::string_view view(reinterpret_cast<const char*>(m_p), size);
        m_p += size;
        return view;
    }

    void skipBytes(std::size_t n)
    {
        if (n > std::size_t(m_end - m_p)) {
            m_ok = false;
            return;
        }
        m_p += n;
    }

    // Reads a field header; returns false at the field stop.
    bool fieldHeader(std::int16_t& lastId, std::int16_t& id, std::uint8_t& type)
    {
        const std::uint8_t b = byte();
        // False means either the field stop or a failed read; callers tell them apart with ok().
        if (!m_ok || b == 0)
            return false;
        type = b & 0x0f;
        // The high four bits are the step from the previous field id: after id 0, byte 0x15 is
        // field 1 of type 5, and then 0x1b is field 2 of type 11. A step of 0 means the id follows
        // as a zigzag number, so lastId has to start at 0 for each struct.
        const std::uint8_t delta = b >> 4;
        id =
            delta ? static_cast<std::int16_t>(lastId + delta) : static_cast<std::int16_t>(zigzag());
        lastId = id;
        return m_ok;
    }

    void skip(std::uint8_t type, int depth)
    {
        // Containers and structs recurse, so the nesting depth taken from the input is capped to
        // bound the stack.
        if (depth > 64) {
            m_ok = false;
            return;
        }
        switch (type) {
        case 1:
        case 2:
            return;
        case 3:
            skipBytes(1);
            return;
        case 4:
        case 5:
        case 6:
            // The number is dropped, so the zigzag step is not needed to get past it.
            varint();
            return;
        case 7:
            skipBytes(8);
            return;
        case 8:
            binary();
            return;
        case 9:
        case 10: {
            const std::uint8_t header = byte();
            // The high four bits hold the count and the low four the element type: 0x38 is three
            // strings. A count of 15 means the real one follows, so 0xf8 0x14 is twenty strings.
            std::uint64_t size = header >> 4;
            if (size == 15)
                size = varint();
            for (std::uint64_t i = 0; m_ok && i < size; ++i)
                skip(header & 0x0f, depth + 1);
            return;
        }
        case 11: {
            const std::uint64_t size = varint();
            // An empty map is a single zero byte with no type byte after it; reading one would
            // consume the start of the next field.
            if (!size)
                return;
            const std::uint8_t kv = byte();
            for (std::uint64_t i = 0; m_ok && i < size; ++i) {
                skip(kv >> 4, depth + 1);
                skip(kv & 0x0f, depth + 1);
            }
            return;
        }
        case 12: {
            // A nested struct numbers its fields from 0 again, so it gets its own last id.
            std::int16_t last = 0, id = 0;
            std::uint8_t fieldType = 0;
            while (m_ok && fieldHeader(last, id, fieldType))
                skip(fieldType, depth + 1);
            return;
        }
        default:
            m_ok = false;
        }
    }

private:
    const unsigned char* m_p;
    const unsigned char* m_end;
    bool m_ok = true;
};

void scanInner(Reader& reader, ScannedMessage& out)
{
    std::int16_t last = 0, id = 0;
    std::uint8_t type = 0;
    while (reader.ok() && reader.fieldHeader(last, id, type)) {
        // Id and type must both match, so a field 1 that is not an integer is skipped and hasState
        // stays false.
        if (id == 1 && type == 5) {
            out.hasState = true;
            out.state = static_cast<std::int32_t>(reader.zigzag());
        } else if (id == 2 && type == 11) {
            const std::uint64_t size = reader.varint();
            if (!size)
                continue;
            const std::uint8_t kv = reader.byte();
            for (std::uint64_t i = 0; reader.ok() && i < size; ++i) {
                // 0x88 is type 8, a string, for both key and value; maps of other types are
                // skipped pair by pair.
                if (kv != 0x88) {
                    reader.skip(kv >> 4, 1);
                    reader.skip(kv & 0x0f, 1);
                    continue;
                }
                const std::string_view key = reader.binary();
                const std::string_view value = reader.binary();
                // Other keys are read and dropped, and if a key repeats, the last value wins.
                if (key == "data")
                    out.data = value;
                else if (key == "taskId")
                    out.taskId = value;
                else if (key == "msg_finished")
                    out.msgFinished = value;
            }
        } else {
            reader.skip(type, 1);
        }
    }
}

} // namespace

// In these builders seqid comes last, whereas kwire's message functions take it first.
std::string frameCall(const std::string& action, const WireMap& argMap, std::int32_t seqid)
{
    return kwire::frame(kwire::callMessage(seqid, action, argMap));
}

std::string frameReply(std::int32_t state, const WireMap& resultMap, std::int32_t seqid)
{
    return kwire::frame(kwire::replyMessage(seqid, state, resultMap));
}

std::string framePush(const WireMap& argMap)
{
    return kwire::frame(kwire::pushMessage(argMap));
}

std::string framePushAnswer()
{
    return kwire::frame(kwire::pushAnswerMessage());
}

std::string pieceJson(int seq, int of, const std::string& action)
{
    // The module's JSON text is compact with keys in sorted order.
    return "{\"action\":\"" + action + "\",\"of\":" + std::to_string(of)
        + ",\"seq\":" + std::to_string(seq) + ",\"text\":\"\"}";
}

// seq counts from 0, so with of = 3 the pieces 0 and 1 carry "false" and piece 2 carries "true".
WireMap pieceMap(int seq, int of, const std::string& action, const std::string& taskId)
{
    return WireMap{{"data", pieceJson(seq, of, action)},
                   {"msg_finished", seq + 1 == of ? "true" : "false"},
                   {"taskId", taskId}};
}

bool scanMessage(const char* bytes, std::size_t size, ScannedMessage& out)
{
    // Clears what an earlier scan left in out. When the result is false, out may be partly filled
    // and should not be used.
    out = ScannedMessage();
    Reader reader(bytes, size);
    if (reader.byte() != 0x82)
        return false;
    const std::uint8_t typeAndVersion = reader.byte();
    // The low five bits are the protocol version and the top three the message type: 0x41 is
    // version 1, type 2, a reply.
    if ((typeAndVersion & 0x1f) != 1)
        return false;
    out.type = typeAndVersion >> 5;
    // The sequence id is a plain varint without zigzag; the cast turns 0xFFFFFFFF back into -1.
    out.seqid = static_cast<std::int32_t>(reader.varint());
    out.name = reader.binary();
    std::int16_t last = 0, id = 0;
    std::uint8_t type = 0;
    while (reader.ok() && reader.fieldHeader(last, id, type)) {
        // An exception message has error fields of its own instead of a wrapped result, so it is
        // only skipped through and hasState stays false.
        if (type == 12 && out.type != MessageException)
            scanInner(reader, out);
        else
            reader.skip(type, 1);
    }
    return reader.ok();
}

long pieceSeq(std::string_view json)
{
    const std::size_t at = json.find("\"seq\":");
    if (at == std::string_view::npos)
        return -1;
    long value = 0;
    bool any = false;
    // The search key is 6 characters long, so digits are expected right after the colon, as
    // pieceJson writes them. A text with "seq":12, gives 12; any separates a real 0 from no digits
    // at all, which gives -1.
    for (std::size_t i = at + 6; i < json.size() && json[i] >= '0' && json[i] <= '9'; ++i) {
        value = value * 10 + (json[i] - '0');
        any = true;
    }
    return any ? value : -1;
}

} // namespace bench
