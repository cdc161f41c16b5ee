#include "kframereader_p.h"

#include <algorithm>
#include <cstring>

namespace {

std::uint32_t readBigEndian32(const std::uint8_t* p)
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8)
        | std::uint32_t(p[3]);
}

} // namespace

KFrameReader::KFrameReader(std::uint32_t maxFrameBytes, std::size_t readChunk)
    : m_maxFrameBytes(maxFrameBytes)
    , m_readChunk(std::max<std::size_t>(readChunk, headerSize))
{
}

std::uint32_t KFrameReader::announcedSize() const
{
    return m_end - m_begin >= headerSize ? readBigEndian32(m_buffer.get() + m_begin) : 0;
}

std::uint8_t* KFrameReader::writeSpace(std::size_t* size)
{
    if (m_begin == m_end) {
        m_begin = m_end = 0;
        // A large frame is gone: do not keep its space for an idle connection.
        if (m_capacity > 4 * m_readChunk) {
            m_buffer.reset();
            m_capacity = 0;
        }
    }

    // The free space wanted after m_end: a read chunk, or the rest of the frame in progress when
    // that is larger, so that the frame ends up contiguous and is read in place.
    std::size_t wanted = m_readChunk;
    const std::size_t buffered = m_end - m_begin;
    if (buffered >= headerSize) {
        const std::uint32_t length = readBigEndian32(m_buffer.get() + m_begin);
        if (length <= m_maxFrameBytes) {
            const std::size_t frameTotal = headerSize + std::size_t(length);
            if (frameTotal > buffered)
                wanted = std::max(wanted, frameTotal - buffered);
        }
    }

    if (m_capacity - m_end < wanted) {
        const std::size_t needed = buffered + wanted;
        if (m_capacity < needed) {
            std::unique_ptr<std::uint8_t[]> grown(new std::uint8_t[needed]);
            if (buffered)
                std::memcpy(grown.get(), m_buffer.get() + m_begin, buffered);
            m_buffer = std::move(grown);
            m_capacity = needed;
        } else if (buffered) {
            std::memmove(m_buffer.get(), m_buffer.get() + m_begin, buffered);
        }
        m_begin = 0;
        m_end = buffered;
    }

    *size = m_capacity - m_end;
    return m_buffer.get() + m_end;
}

void KFrameReader::commit(std::size_t n)
{
    m_end += std::min(n, m_capacity - m_end);
}

KFrameReader::Status KFrameReader::next(const std::uint8_t** data, std::uint32_t* size)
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
    m_begin += headerSize + length;
    return Status::Frame;
}

bool KFrameReader::hasFrame() const
{
    const std::size_t buffered = m_end - m_begin;
    if (buffered < headerSize)
        return false;
    const std::uint32_t length = readBigEndian32(m_buffer.get() + m_begin);
    return length <= m_maxFrameBytes && buffered - headerSize >= length;
}

void KFrameReader::release()
{
    m_buffer.reset();
    m_capacity = m_begin = m_end = 0;
}
