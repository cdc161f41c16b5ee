// Feeds KFrameReader one byte stream split in several ways and checks that it always yields the
// frames (and the verdict on a frame over the limit) that a plain parse of the whole stream
// gives, that its buffer grows only with the bytes that arrived (never to an announced length
// at once), and that it tells the bytes of the frame in progress apart from whole frames.
//
// Input layout: byte 0 chooses the limit (bits 4-6), the reader's chunk size (bit 7) and how
// many split bytes follow (bits 0-3); the split bytes give the lengths of successive reads
// (cycled; 0 means 1); the rest is the stream.

#include "kframereader.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Outcome
{
    std::vector<std::string> frames;
    bool tooLarge = false;
    std::uint32_t announced = 0;
    std::size_t partial = 0;

    bool operator==(const Outcome& other) const
    {
        // What stays buffered after a frame over the limit depends on how much was fed after it.
        return frames == other.frames && tooLarge == other.tooLarge && announced == other.announced
            && (tooLarge || partial == other.partial);
    }
};

void check(bool condition)
{
    if (!condition)
        std::abort();
}

std::uint32_t bigEndian32(const std::uint8_t* p)
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8)
        | std::uint32_t(p[3]);
}

Outcome model(const std::uint8_t* stream, std::size_t size, std::uint32_t limit)
{
    Outcome outcome;
    std::size_t pos = 0;
    while (size - pos >= 4) {
        const std::uint32_t length = bigEndian32(stream + pos);
        if (length > limit) {
            outcome.tooLarge = true;
            outcome.announced = length;
            return outcome;
        }
        if (size - pos - 4 < length)
            break;
        outcome.frames.emplace_back(reinterpret_cast<const char*>(stream + pos + 4), length);
        pos += 4 + std::size_t(length);
    }
    outcome.partial = size - pos;
    return outcome;
}

template <typename NextRead>
Outcome feed(const std::uint8_t* stream, std::size_t size, std::uint32_t limit, std::size_t chunk,
             NextRead nextRead)
{
    KFrameReader reader(limit, chunk);
    Outcome outcome;
    std::size_t pos = 0;
    while (pos < size && !outcome.tooLarge) {
        std::size_t space = 0;
        std::uint8_t* target = reader.writeSpace(&space);
        check(space > 0);
        check(reader.capacity() <= 2 * reader.partialBytes() + 4 * chunk);
        const std::size_t n = std::min({nextRead(), space, size - pos});
        std::memcpy(target, stream + pos, n);
        reader.commit(n);
        pos += n;
        for (;;) {
            const std::uint8_t* data = nullptr;
            std::uint32_t length = 0;
            const KFrameReader::Status status = reader.next(&data, &length);
            if (status == KFrameReader::Status::NeedMore)
                break;
            if (status == KFrameReader::Status::TooLarge) {
                outcome.tooLarge = true;
                outcome.announced = reader.announcedSize();
                check(outcome.announced > limit);
                break;
            }
            check(length <= limit);
            outcome.frames.emplace_back(reinterpret_cast<const char*>(data), length);
        }
        check(outcome.tooLarge || reader.incompleteBytes() == reader.partialBytes());
        check(!reader.hasFrame());
    }
    outcome.partial = reader.partialBytes();
    check(outcome.tooLarge || outcome.partial < 4 || reader.announcedSize() <= limit);
    return outcome;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    static const std::uint32_t limits[] = {0, 1, 16, 255, 4096, 65536, 1u << 20, 1u << 24};
    const std::uint8_t control = data[0];
    const std::size_t splitCount = control & 0x0f;
    const std::uint32_t limit = limits[(control >> 4) & 0x07];
    const std::size_t chunk = (control & 0x80) ? 4 : 64;
    if (size < 1 + splitCount)
        return 0;
    const std::uint8_t* splits = data + 1;
    const std::uint8_t* stream = data + 1 + splitCount;
    const std::size_t streamSize = size - 1 - splitCount;

    const Outcome expected = model(stream, streamSize, limit);

    check(feed(stream, streamSize, limit, chunk, [&] { return streamSize; }) == expected);

    std::size_t next = 0;
    check(feed(stream, streamSize, limit, chunk,
               [&]() -> std::size_t {
                   if (splitCount == 0)
                       return streamSize;
                   const std::size_t length = splits[next++ % splitCount];
                   return length ? length : 1;
               })
          == expected);

    if (streamSize <= 4096)
        check(feed(stream, streamSize, limit, chunk, [] { return std::size_t(1); }) == expected);
    return 0;
}
