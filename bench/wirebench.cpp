// bench_wire: microbenchmarks of the wire structures (compact protocol over a memory buffer,
// as the module uses them) and of the two map conversions, for a small map and a 64 KiB one.

#include "kpelora_services_types.h"
#include "kpeloraipcutils.h"

#include <benchmark/benchmark.h>

#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <QString>
#include <QVariant>

#include <memory>
#include <string>
#include <utility>

namespace {

using apache::thrift::protocol::TCompactProtocol;
using apache::thrift::transport::TMemoryBuffer;
using WireMap = std::map<std::string, std::string>;

// Four short entries, which mapBytes counts as 50 bytes: 11 for component, 11 for data, 20 for ext
// and 8 for taskId.
WireMap smallMap()
{
    return {{"component", "c7"},
            {"data", "{\"q\":1}"},
            {"ext", "{\"use_http\":true}"},
            {"taskId", "t1"}};
}

// 64 entries of 1 KiB: 64 KiB of values.
WireMap largeMap()
{
    WireMap map;
    for (int i = 0; i < 64; ++i) {
        // Starting at 100 gives key100 to key163, all six characters long, so the entries have
        // equal size and sort in numeric order.
        std::string key = "key" + std::to_string(100 + i);
        // The JSON around the text takes 11 characters, 9 before it and 2 after, so 1013 x's make
        // a value of exactly 1024 bytes.
        std::string value = "{\"text\":\"" + std::string(1024 - 11, 'x') + "\"}";
        map.emplace(std::move(key), std::move(value));
    }
    return map;
}

WireMap mapFor(bool large)
{
    return large ? largeMap() : smallMap();
}

// Counts key and value bytes only, without lengths, type bytes or other fields. The large map
// gives 64 * (6 + 1024) = 65920. Since the same measure serves encoding, decoding and conversion,
// their byte rates can be set side by side.
std::int64_t mapBytes(const WireMap& map)
{
    std::int64_t bytes = 0;
    for (const auto& [key, value] : map)
        bytes += std::int64_t(key.size() + value.size());
    return bytes;
}

template <typename Record>
void encode(benchmark::State& state, Record record)
{
    // Allocated once with room for the large map's 65920 bytes plus protocol overhead, so the
    // timed loop does not measure the buffer growing.
    auto buffer = std::make_shared<TMemoryBuffer>(std::uint32_t(128 * 1024));
    TCompactProtocol protocol(buffer);
    for (auto _ : state) {
        // Rewinds the buffer while keeping its memory; without this each iteration would append to
        // the last one's output.
        buffer->resetBuffer();
        record.write(&protocol);
        benchmark::DoNotOptimize(buffer->available_read());
    }
}

template <typename Record>
void decode(benchmark::State& state, const Record& record)
{
    // The record is serialized once, outside the timed loop, to get the input that every iteration
    // then reads.
    auto source = std::make_shared<TMemoryBuffer>();
    {
        TCompactProtocol writer(source);
        record.write(&writer);
    }
    const std::string bytes = source->getBufferAsString();
    auto buffer = std::make_shared<TMemoryBuffer>();
    TCompactProtocol protocol(buffer);
    for (auto _ : state) {
        // OBSERVE makes the buffer read bytes in place without copying or owning it. The string
        // must therefore outlive the loop, and the const_cast holds because the loop only reads.
        buffer->resetBuffer(reinterpret_cast<std::uint8_t*>(const_cast<char*>(bytes.data())),
                            std::uint32_t(bytes.size()), TMemoryBuffer::OBSERVE);
        // A fresh record per iteration keeps the map from being filled over old entries; its
        // construction and destruction are part of the measured time.
        Record out;
        out.read(&protocol);
        benchmark::DoNotOptimize(out);
    }
}

kpeloraipc::PeloraIpcArg argFor(bool large)
{
    kpeloraipc::PeloraIpcArg arg;
    // The action travels in the encoded record, but mapBytes does not count it in the reported
    // rate.
    arg.action = "send_completion_msg";
    arg.argMap = mapFor(large);
    return arg;
}

kpeloraipc::PeloraIpcResult resultFor(bool large)
{
    kpeloraipc::PeloraIpcResult result;
    result.state = 0;
    result.resultMap = mapFor(large);
    return result;
}

void EncodeArg(benchmark::State& state, bool large)
{
    // Built before the timed loop starts, as in the other benchmarks here, so making the map costs
    // no measured time.
    const auto arg = argFor(large);
    encode(state, arg);
    // Set after the loop, when iterations() holds the full count. For the small map that is 50
    // bytes times the iterations.
    state.SetBytesProcessed(state.iterations() * mapBytes(arg.argMap));
}

void DecodeArg(benchmark::State& state, bool large)
{
    const auto arg = argFor(large);
    decode(state, arg);
    state.SetBytesProcessed(state.iterations() * mapBytes(arg.argMap));
}

void EncodeResult(benchmark::State& state, bool large)
{
    const auto result = resultFor(large);
    encode(state, result);
    state.SetBytesProcessed(state.iterations() * mapBytes(result.resultMap));
}

void DecodeResult(benchmark::State& state, bool large)
{
    const auto result = resultFor(large);
    decode(state, result);
    state.SetBytesProcessed(state.iterations() * mapBytes(result.resultMap));
}

void StdMapToVariantMap(benchmark::State& state, bool large)
{
    const WireMap map = mapFor(large);
    for (auto _ : state) {
        // The converted map is destroyed at the end of each iteration, so the time includes
        // freeing it.
        QVariantMap converted = kpeloraipc::convertStdMapToVariantMap(map);
        benchmark::DoNotOptimize(converted);
    }
    state.SetBytesProcessed(state.iterations() * mapBytes(map));
}

void VariantMapToStdMap(benchmark::State& state, bool large)
{
    const WireMap wire = mapFor(large);
    QVariantMap map;
    for (const auto& [key, value] : wire)
        map.insert(QString::fromStdString(key), QString::fromStdString(value));
    // A piece as the module relays it also carries a bool.
    map.insert(QStringLiteral("msg_finished"), false);
    for (auto _ : state) {
        WireMap converted = kpeloraipc::convertVariantMapToStdMap(map);
        benchmark::DoNotOptimize(converted);
    }
    // The rate is based on wire, which lacks msg_finished: for the small map five entries are
    // converted while the bytes of four are counted.
    state.SetBytesProcessed(state.iterations() * mapBytes(wire));
}

} // namespace

int main(int argc, char** argv)
{
    using Fn = void (*)(benchmark::State&, bool);
    // Each case is registered twice, with the small and the large map, giving twelve benchmarks. A
    // new one needs only a function of type Fn and a row here.
    const std::pair<const char*, Fn> cases[] = {
        {"encode PeloraIpcArg", EncodeArg},
        {"decode PeloraIpcArg", DecodeArg},
        {"encode PeloraIpcResult", EncodeResult},
        {"decode PeloraIpcResult", DecodeResult},
        {"convertStdMapToVariantMap", StdMapToVariantMap},
        {"convertVariantMapToStdMap", VariantMapToStdMap},
    };
    for (const auto& [name, fn] : cases) {
        benchmark::RegisterBenchmark((std::string(name) + ", small map").c_str(), fn, false);
        benchmark::RegisterBenchmark((std::string(name) + ", 64 KiB map").c_str(), fn, true);
    }
    // Initialize takes the library's own flags out of argv, so whatever remains is unknown and
    // ends the program with 1 before anything runs.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
