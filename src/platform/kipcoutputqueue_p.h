#ifndef KIPCOUTPUTQUEUE_P_H
#define KIPCOUTPUTQUEUE_P_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

// The output side of one connection: hands frames to the kernel and keeps what it does not take
// yet, in order, within a bound of unsent bytes.
//
// Small pieces are copied into a shared buffer and appended to the last queued copy when it has
// room, so that many small frames leave in one call; a large payload with an owner is queued in
// place. Counts every byte accepted and every byte the kernel has taken, so that the push window
// can tell which frames have left.
//
// Plain single-threaded object, owned by its connection (KIPCServerConnectionPrivate) and used
// on the connection's thread only.
class KIPCOutputQueue
{
public:
    enum class WriteResult {
        Sent,      // the kernel took everything
        Queued,    // the rest waits in the queue; the caller waits for the socket
        PeerGone,  // the kernel refused: the peer has gone
        OverBound, // queueing the rest would pass the bound; nothing was queued
    };
    enum class FlushResult {
        Progress, // the kernel took all that was offered; more may be left
        Blocked,  // the kernel is full; wait for the socket
        PeerGone,
    };

    void setMaxBytes(std::uint64_t maxBytes) { m_maxBytes = maxBytes; }
    std::uint64_t maxBytes() const { return m_maxBytes; }

    // Writes one frame (a header and a payload, either may be empty). When direct is set and
    // nothing is queued, what the kernel takes at once goes out now; the rest (or everything,
    // without direct) is queued. payloadOwner, when given, keeps the payload's bytes alive.
    WriteResult write(int fd, const std::uint8_t* header, std::size_t headerSize,
                      const std::uint8_t* payload, std::size_t payloadSize,
                      std::shared_ptr<const void> payloadOwner, bool direct);

    // Hands queued bytes to the kernel in one call, at most room of them.
    FlushResult flush(int fd, std::uint64_t room);

    bool empty() const { return m_chunks.empty(); }
    // Drops everything queued (the counters stay).
    void clear();

    // Every byte handed to write, sent or queued; every byte the kernel has taken.
    std::uint64_t acceptedBytes() const { return m_acceptedBytes; }
    std::uint64_t sentBytes() const { return m_sentBytes; }

private:
    // One piece of output not yet taken by the kernel; m_keep owns the bytes.
    struct Chunk
    {
        std::shared_ptr<const void> m_keep;
        const std::uint8_t* m_data;
        std::size_t m_size;
    };

    bool fits(std::size_t size) const { return size <= m_maxBytes - m_queuedBytes; }
    // Queues a copy of the two byte ranges, appended to the last queued copy when it has room.
    void enqueueCopy(const std::uint8_t* first, std::size_t firstSize, const std::uint8_t* second,
                     std::size_t secondSize);
    void taken(std::size_t bytes);

    std::uint64_t m_maxBytes = 64 * 1024 * 1024;
    std::deque<Chunk> m_chunks;
    std::uint64_t m_queuedBytes = 0;
    std::uint64_t m_acceptedBytes = 0;
    std::uint64_t m_sentBytes = 0;
    // The buffer that queued copies go to; reused once no queued chunk refers to it.
    std::shared_ptr<std::vector<std::uint8_t>> m_copyBuffer;
};

#endif // KIPCOUTPUTQUEUE_P_H
