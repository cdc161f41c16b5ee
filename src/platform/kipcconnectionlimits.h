#ifndef KIPCCONNECTIONLIMITS_H
#define KIPCCONNECTIONLIMITS_H

#include "quen_export.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

// The bytes that the frames in progress of a group of connections (those of one server) may
// hold together. Each connection takes what the incomplete frame at the end of its read buffer
// holds and gives it back as the frame completes or the connection ends. Plain counter: every
// connection that shares one budget lives on the same thread.
class QUEN_EXPORT KIPCPartialFrameBudget
{
public:
    explicit KIPCPartialFrameBudget(std::uint64_t maxBytes);

    KIPCPartialFrameBudget(const KIPCPartialFrameBudget&) = delete;
    KIPCPartialFrameBudget& operator=(const KIPCPartialFrameBudget&) = delete;

    std::uint64_t maxBytes() const { return m_maxBytes; }
    std::uint64_t heldBytes() const { return m_heldBytes; }

    // Takes bytes; false (and nothing taken) when that would pass the budget.
    bool take(std::uint64_t bytes);
    void give(std::uint64_t bytes);

private:
    const std::uint64_t m_maxBytes;
    std::uint64_t m_heldBytes = 0;
};

// Everything that bounds one KIPCServerConnection, given to it before it starts. The platform
// reads no setting of its own: the values below are the defaults of a connection that is given
// none.
struct KIPCConnectionLimits
{
    // One incoming frame; a longer one closes the connection before anything is allocated for it.
    std::uint32_t maxFrameBytes = 16 * 1024 * 1024;
    // Unsent output; a connection whose output would pass it is closed.
    std::uint64_t maxOutputBytes = 64 * 1024 * 1024;
    // Pushes taken by the kernel and not answered. Output stops there until answers come; a
    // connection that sends none for frameTimeout meanwhile is closed.
    std::size_t maxPendingPushes = 4096;
    // Messages handed to the processor whose completion has not come yet. At the cap the
    // connection stops reading (and leaves frames already read undispatched) until completions
    // come back.
    std::size_t maxInFlight = 256;
    // Shared with the other connections of the server; none means no common bound.
    std::shared_ptr<KIPCPartialFrameBudget> partialFrameBudget;
    // How long a frame may stay incomplete, and how long output may wait for a push's answer;
    // zero means forever.
    std::chrono::milliseconds frameTimeout{30000};
    // True when a frame (its message bytes, without the length) is the client's answer to a push.
    // Asked only while pushes wait for an answer; none means no frame is one.
    std::function<bool(const std::uint8_t* data, std::uint32_t size)> isPushAnswer;
};

#endif // KIPCCONNECTIONLIMITS_H
