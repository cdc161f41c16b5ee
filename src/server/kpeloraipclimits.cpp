/*
 * Turns environment variables into the limits of the server's connections: each number is parsed,
 * replaced by its default if unusable, and capped to fit the field it fills.
 */
#include "kpeloraipclimits.h"

#include "kpelorapushanswer.h"

#include <QByteArray>
#include <QtGlobal>

#include <algorithm>
#include <limits>

namespace {

constexpr std::uint64_t defaultMaxFrameBytes = 16 * 1024 * 1024;
constexpr std::uint64_t defaultMaxOutputBytes = 64 * 1024 * 1024;
constexpr std::uint64_t defaultMaxPendingPushes = 4096;
constexpr std::uint64_t defaultMaxInFlight = 256;
// Shared by all connections, this holds sixteen frames of the default maximum size (16 x 16 MiB).
constexpr std::uint64_t defaultMaxPendingBytes = 256 * 1024 * 1024;
constexpr std::uint64_t defaultFrameTimeoutMs = 30000;

std::uint64_t fromEnvironment(const char* name, std::uint64_t fallback, std::uint64_t ceiling)
{
    bool ok = false;
    const qulonglong value = qgetenv(name).trimmed().toULongLong(&ok);
    // Text such as "16M" or a number too large for 64 bits fails to parse and gives the fallback,
    // not the ceiling; zero does too, so no limit can be switched off this way.
    if (!ok || value == 0)
        return fallback;
    return std::min<std::uint64_t>(value, ceiling);
}

} // namespace

KIPCConnectionLimits readIpcLimits()
{
    KIPCConnectionLimits limits;
    // The ceiling keeps the narrowing cast from wrapping: 4294967296 becomes 4294967295 here,
    // where the cast alone would give 0.
    limits.maxFrameBytes = std::uint32_t(fromEnvironment(
        "PELORA_MAX_FRAME_BYTES", defaultMaxFrameBytes, std::numeric_limits<std::uint32_t>::max()));
    limits.maxOutputBytes = fromEnvironment("PELORA_MAX_OUTPUT_BYTES", defaultMaxOutputBytes,
                                            std::numeric_limits<std::uint64_t>::max());
    limits.maxPendingPushes =
        std::size_t(fromEnvironment("PELORA_MAX_PENDING_PUSHES", defaultMaxPendingPushes,
                                    std::numeric_limits<std::size_t>::max()));
    limits.maxInFlight = std::size_t(fromEnvironment("PELORA_MAX_INFLIGHT", defaultMaxInFlight,
                                                     std::numeric_limits<std::size_t>::max()));
    limits.partialFrameBudget = std::make_shared<KIPCPartialFrameBudget>(
        fromEnvironment("PELORA_MAX_PENDING_BYTES", defaultMaxPendingBytes,
                        std::numeric_limits<std::uint64_t>::max()));
    // Capped so that the millisecond count fits an int, about 24.8 days at most.
    limits.frameTimeout = std::chrono::milliseconds(fromEnvironment(
        "PELORA_FRAME_TIMEOUT_MS", defaultFrameTimeoutMs, std::numeric_limits<int>::max()));
    limits.isPushAnswer = &kpeloraipc::isPushAnswer;
    return limits;
}
