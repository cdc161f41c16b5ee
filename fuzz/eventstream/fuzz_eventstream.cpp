// libFuzzer target: the plug-in's event-stream parser fed arbitrary bytes, cut at arbitrary
// points. The first input bytes choose the cuts; the rest is the stream. Whatever the cuts,
// the events must be exactly those of the stream fed in one piece, and within the bound.

#include "keventstreamparser.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

bool same(const std::vector<KEventStreamParser::Event>& a,
          const std::vector<KEventStreamParser::Event>& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].type != b[i].type || a[i].data != b[i].data || a[i].id != b[i].id)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size)
{
    if (size < 2)
        return 0;
    // Byte 0: how many cut points follow (up to 15); each cut is one byte, a step forward.
    const std::size_t cuts = std::min<std::size_t>(input[0] & 0x0f, size - 1);
    const std::uint8_t* steps = input + 1;
    const char* stream = reinterpret_cast<const char*>(input + 1 + cuts);
    const std::size_t length = size - 1 - cuts;
    constexpr std::size_t bound = 4096;

    KEventStreamParser whole(bound);
    std::vector<KEventStreamParser::Event> expected;
    const bool wholeOk = whole.feed(stream, length, expected);

    KEventStreamParser cut(bound);
    std::vector<KEventStreamParser::Event> got;
    std::size_t at = 0;
    bool cutOk = true;
    for (std::size_t i = 0; i < cuts && at < length; ++i) {
        const std::size_t step = std::min<std::size_t>(steps[i], length - at);
        cutOk = cut.feed(stream + at, step, got) && cutOk;
        at += step;
    }
    cutOk = cut.feed(stream + at, length - at, got) && cutOk;

    // A stream that passes the bound fails however it is cut; the events before the failure
    // may differ only in where the failure struck, so they are compared for good streams.
    if (wholeOk != cutOk)
        std::abort();
    if (wholeOk && !same(expected, got))
        std::abort();
    for (const auto& event : got) {
        if (event.data.size() > bound || event.type.size() > bound || event.id.size() > bound)
            std::abort();
    }
    return 0;
}
