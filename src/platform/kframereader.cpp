#include "kframereader.h"

#include <algorithm>
#include <cstring>

namespace {

std::uint32_t readBigEndian32(const std::uint8_t* p)
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8)
        | std::uint32_t(p[3]);
}

} // namespace

void KFrameReader::writeHeader(std::uint8_t* header, std::uint32_t length)
{
    header[0] = std::uint8_t(length >> 24);
    header[1] = std::uint8_t(length >> 16);
    header[2] = std::uint8_t(length >> 8);
    header[3] = std::uint8_t(length);
}

KFrameReader::KFrameReader(std::uint32_t maxFrameBytes, std::size_t readChunk)
    : m_maxFrameBytes(maxFrameBytes)
    , m_readChunk(std::max<std::size_t>(readChunk, headerSize))
{
}

std::uint32_t KFrameReader::announcedSize() const
{
    return m_end - m_begin >= headerSize ? readBigEndian32(m_buffer.get() + m_begin) : 0;
}

void KFrameReader::setMaxFrameBytes(std::uint32_t maxFrameBytes)
{
    if (m_begin == m_end)
        m_maxFrameBytes = maxFrameBytes;
}

std::uint8_t* KFrameReader::writeSpace(std::size_t* size)
{
    if (m_begin == m_end) {
        m_begin = m_end = m_complete = 0;
        // A large frame is gone: do not keep its space for an idle connection.
        if (m_capacity > 4 * m_readChunk) {
            m_buffer.reset();
            m_capacity = 0;
        }
    }

    // The free space wanted after m_end: a read chunk, or more for the frame in progress. That
    // frame's space grows with what has arrived of it (as much again as is buffered, at most
    // its rest), so that it ends up contiguous and is read in place, while a header that
    // announces a large frame reserves nothing for bytes that were never sent.
    std::size_t wanted = m_readChunk;
    const std::size_t buffered = m_end - m_begin;
    const std::size_t tail = m_end - m_complete;
    if (tail >= headerSize) {
        const std::uint32_t length = readBigEndian32(m_buffer.get() + m_complete);
        if (length <= m_maxFrameBytes) {
            const std::size_t rest = headerSize + std::size_t(length) - tail;
            wanted = std::max(wanted, std::min(rest, tail));
        }
    }

    const std::size_t needed = buffered + wanted;
    // A buffer far larger than what it holds (left by an earlier large frame while the next one
    // has begun) is given back, so that the capacity stays below 2 * buffered + 4 * readChunk.
    const bool oversized = m_capacity > 2 * buffered + 4 * m_readChunk;
    if (m_capacity - m_end < wanted || oversized) {
        if (m_capacity < needed || oversized) {
            std::unique_ptr<std::uint8_t[]> grown(new std::uint8_t[needed]);
            if (buffered)
                std::memcpy(grown.get(), m_buffer.get() + m_begin, buffered);
            m_buffer = std::move(grown);
            m_capacity = needed;
        } else if (buffered) {
            std::memmove(m_buffer.get(), m_buffer.get() + m_begin, buffered);
        }
        m_complete -= m_begin;
        m_begin = 0;
        m_end = buffered;
    }

    *size = m_capacity - m_end;
    return m_buffer.get() + m_end;
}

void KFrameReader::commit(std::size_t n)
{
    m_end += std::min(n, m_capacity - m_end);
    // Moves m_complete over the frames that are now whole; it stops at a header over the limit.
    while (m_end - m_complete >= headerSize) {
        const std::uint32_t length = readBigEndian32(m_buffer.get() + m_complete);
        if (length > m_maxFrameBytes || m_end - m_complete - headerSize < length)
            break;
        m_complete += headerSize + std::size_t(length);
    }
}

KFrameReader::Status KFrameReader::peek(const std::uint8_t** data, std::uint32_t* size) const
{
    const std::size_t buffered = m_end - m_begin;
    if (buffered < headerSize)
        return Status::NeedMore;
    const std::uint8_t* header = m_buffer.get() + m_begin;
    const std::uint32_t length = readBigEndian32(header);
    if (length > m_maxFrameBytes)
        return Status::TooLarge;
    if (buffered - headerSize < length)
        return Status::NeedMore;
    *data = header + headerSize;
    *size = length;
    return Status::Frame;
}

KFrameReader::Status KFrameReader::next(const std::uint8_t** data, std::uint32_t* size)
{
    const Status status = peek(data, size);
    if (status == Status::Frame)
        m_begin += headerSize + *size;
    return status;
}

bool KFrameReader::hasFrame() const
{
    return m_complete > m_begin;
}

void KFrameReader::release()
{
    m_buffer.reset();
    m_capacity = m_begin = m_end = m_complete = 0;
}
