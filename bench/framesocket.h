#ifndef BENCH_FRAMESOCKET_H
#define BENCH_FRAMESOCKET_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// One blocking AF_UNIX stream connection that reads whole frames (4-byte big-endian length,
// then the message) through one read buffer, so that a read call usually brings in every
// frame already waiting. Used by one thread at a time; the benchmark clients and the raw
// comparison servers both use it, so their per-frame cost is the same.
namespace bench {

class FrameSocket
{
public:
    FrameSocket() = default;
    explicit FrameSocket(int fd);
    ~FrameSocket();
    FrameSocket(const FrameSocket&) = delete;
    FrameSocket& operator=(const FrameSocket&) = delete;

    // Connects to path, retrying until timeoutMs has passed.
    bool connectTo(const std::string& path, int timeoutMs);
    void close();
    int fd() const { return m_fd; }

    bool sendAll(const char* bytes, std::size_t size);
    bool sendAll(std::string_view bytes) { return sendAll(bytes.data(), bytes.size()); }

    // The next frame's message (without its length), valid until the next call. Blocks until
    // a whole frame is there; false at end of stream or on an error. Frames above maxFrame
    // bytes are refused.
    bool nextFrame(std::string_view& message);
    // True when a whole frame is already buffered (nextFrame will not block).
    bool hasBufferedFrame() const;

    // Bytes read from the socket so far, and read calls made.
    std::size_t bytesRead() const { return m_bytesRead; }
    std::size_t readCalls() const { return m_readCalls; }

    static constexpr std::size_t maxFrame = 64u << 20;

private:
    int m_fd = -1;
    std::vector<char> m_buf = std::vector<char>(256 * 1024);
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
    std::size_t m_bytesRead = 0;
    std::size_t m_readCalls = 0;
};

// Listens on a fresh AF_UNIX socket at path (an old file there is removed). Returns the fd.
int listenUnix(const std::string& path, int backlog = 512);

} // namespace bench

#endif // BENCH_FRAMESOCKET_H
