#ifndef KFRAMEREADER_H
#define KFRAMEREADER_H

#include "quen_export.h"

#include <cstddef>
#include <cstdint>
#include <memory>

// Splits a byte stream into frames: a 4-byte unsigned big-endian length, then that many bytes
// (the layout of Thrift's framed transport).
//
// The caller reads from its socket straight into writeSpace(), commits what it read, then takes
// complete frames with next() until it answers NeedMore. Frames are handed out in place (no
// copy); a frame's bytes stay valid until the next call of writeSpace() or release(). Space for
// a frame is allocated only after its length has been checked against the limit, and a frame is
// always contiguous in the buffer. The buffer grows with the bytes of a frame as they arrive (at
// most doubling what is buffered per step), never to the announced length at once, so a header
// that announces a large frame holds no more than the bytes sent after it: the capacity stays
// below 2 * buffered + 4 * readChunk. The frames yielded do not depend on how the stream was
// split into reads.
//
// The one frame reader of the wire format: the server's connections and the client library both
// read with it.
//
// Plain single-threaded object, owned by whoever reads the stream (a std::unique_ptr or a
// member) and used on that thread only; no Qt, no Thrift, so that the fuzz target can build it
// alone.
class QUEN_EXPORT KFrameReader
{
public:
    static constexpr std::size_t headerSize = 4;

    enum class Status {
        Frame,    // *data and *size hold the next frame
        NeedMore, // no complete frame buffered
        TooLarge, // the next frame's announced length is over the limit; the stream is unusable
    };

    // readChunk: the least free space writeSpace() offers, and the size the buffer shrinks back
    // to when it is empty after a large frame.
    explicit KFrameReader(std::uint32_t maxFrameBytes, std::size_t readChunk = 64 * 1024);

    // Writes the header of a frame of length bytes to header (headerSize bytes).
    static void writeHeader(std::uint8_t* header, std::uint32_t length);

    KFrameReader(const KFrameReader&) = delete;
    KFrameReader& operator=(const KFrameReader&) = delete;

    // Free space at the end of the buffer to read into; never empty. When the length of the
    // frame in progress is known (and within the limit), the space is large enough for the rest
    // of that frame.
    std::uint8_t* writeSpace(std::size_t* size);

    // Marks n bytes at the start of the last writeSpace() as filled.
    void commit(std::size_t n);

    Status next(const std::uint8_t** data, std::uint32_t* size);

    // What next() would answer, without taking the frame.
    Status peek(const std::uint8_t** data, std::uint32_t* size) const;

    // True when next() would answer Frame.
    bool hasFrame() const;

    // Bytes buffered and not handed out yet (complete frames included).
    std::size_t partialBytes() const { return m_end - m_begin; }

    // Bytes buffered after the last complete frame: the part of a frame still in progress.
    std::size_t incompleteBytes() const { return m_end - m_complete; }

    // Bytes allocated for the buffer.
    std::size_t capacity() const { return m_capacity; }

    // The length announced by the header of the frame in progress, or 0 when fewer than four
    // header bytes are buffered.
    std::uint32_t announcedSize() const;

    std::uint32_t maxFrameBytes() const { return m_maxFrameBytes; }
    // Only while nothing is buffered.
    void setMaxFrameBytes(std::uint32_t maxFrameBytes);

    // Frees the buffer (and whatever was buffered).
    void release();

private:
    std::unique_ptr<std::uint8_t[]> m_buffer;
    std::size_t m_capacity = 0;
    std::size_t m_begin = 0; // first byte not handed out yet
    std::size_t m_end = 0;   // end of the bytes read
    // End of the complete frames buffered (m_begin <= m_complete <= m_end); stops at a header
    // over the limit.
    std::size_t m_complete = 0;
    std::uint32_t m_maxFrameBytes;
    const std::size_t m_readChunk;
};

#endif // KFRAMEREADER_H
