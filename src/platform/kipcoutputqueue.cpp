#include "kipcoutputqueue_p.h"

#include "kipcsocketio_p.h"

#include <algorithm>

namespace {

// The least room of a buffer that queued copies go to, and the largest one kept for reuse.
constexpr std::size_t copyBufferBytes = 64 * 1024;
constexpr std::size_t maxKeptCopyBufferBytes = 4 * copyBufferBytes;

} // namespace

KIPCOutputQueue::WriteResult KIPCOutputQueue::write(
    int fd, const std::uint8_t* header, std::size_t headerSize, const std::uint8_t* payload,
    std::size_t payloadSize, std::shared_ptr<const void> payloadOwner, bool direct)
{
    const std::size_t total = headerSize + payloadSize;
    m_acceptedBytes += total;
    std::size_t written = 0;
    if (m_chunks.empty() && direct) {
        KIPCSocketIo::Slice slices[2];
        int count = 0;
        if (headerSize)
            slices[count++] = {header, headerSize};
        if (payloadSize)
            slices[count++] = {payload, payloadSize};
        const KIPCSocketIo::Result result = KIPCSocketIo::send(fd, slices, count);
        if (result.status == KIPCSocketIo::Status::Failed)
            return WriteResult::PeerGone;
        written = result.bytes;
        m_sentBytes += written;
        if (written == total)
            return WriteResult::Sent;
    }

    // Queue the rest: in place when the payload has an owner, the header is out and the rest is
    // large, otherwise as a copy. A small reply held in place would keep its whole buffer (a
    // kilobyte or more) for a few dozen bytes, so that a client that stops reading would cost
    // many times the output bound.
    const std::size_t headerLeft = written < headerSize ? headerSize - written : 0;
    const std::size_t skip = written > headerSize ? written - headerSize : 0;
    const std::size_t rest = headerLeft + payloadSize - skip;
    if (!fits(rest))
        return WriteResult::OverBound;
    if (payloadOwner && headerLeft == 0 && payloadSize - skip >= copyBufferBytes) {
        m_queuedBytes += rest;
        m_chunks.push_back({std::move(payloadOwner), payload + skip, payloadSize - skip});
    } else {
        enqueueCopy(header + (headerSize - headerLeft), headerLeft, payload + skip,
                    payloadSize - skip);
    }
    return WriteResult::Queued;
}

void KIPCOutputQueue::enqueueCopy(const std::uint8_t* first, std::size_t firstSize,
                                  const std::uint8_t* second, std::size_t secondSize)
{
    const std::size_t size = firstSize + secondSize;
    // Appending within the capacity never moves the bytes that queued chunks point at.
    std::vector<std::uint8_t>* buffer = m_copyBuffer.get();
    const bool appendable = buffer && !m_chunks.empty() && m_chunks.back().m_keep == m_copyBuffer
        && buffer->capacity() - buffer->size() >= size;
    if (!appendable) {
        if (m_copyBuffer && m_copyBuffer.use_count() == 1
            && m_copyBuffer->capacity() <= maxKeptCopyBufferBytes
            && m_copyBuffer->capacity() >= size) {
            m_copyBuffer->clear();
        } else {
            m_copyBuffer = std::make_shared<std::vector<std::uint8_t>>();
            m_copyBuffer->reserve(std::max(size, copyBufferBytes));
        }
        buffer = m_copyBuffer.get();
    }
    const std::size_t at = buffer->size();
    buffer->insert(buffer->end(), first, first + firstSize);
    buffer->insert(buffer->end(), second, second + secondSize);
    m_queuedBytes += size;
    if (appendable)
        m_chunks.back().m_size += size;
    else
        m_chunks.push_back({m_copyBuffer, buffer->data() + at, size});
}

KIPCOutputQueue::FlushResult KIPCOutputQueue::flush(int fd, std::uint64_t room)
{
    KIPCSocketIo::Slice slices[KIPCSocketIo::maxSlices];
    int count = 0;
    std::size_t total = 0;
    for (auto it = m_chunks.begin();
         it != m_chunks.end() && count < KIPCSocketIo::maxSlices && room; ++it) {
        const std::size_t size = std::size_t(std::min<std::uint64_t>(it->m_size, room));
        slices[count++] = {it->m_data, size};
        total += size;
        room -= size;
    }
    const KIPCSocketIo::Result result = KIPCSocketIo::send(fd, slices, count);
    if (result.status == KIPCSocketIo::Status::WouldBlock)
        return FlushResult::Blocked;
    if (result.status != KIPCSocketIo::Status::Done)
        return FlushResult::PeerGone;
    taken(result.bytes);
    return result.bytes < total ? FlushResult::Blocked : FlushResult::Progress;
}

void KIPCOutputQueue::taken(std::size_t bytes)
{
    m_queuedBytes -= bytes;
    m_sentBytes += bytes;
    while (bytes) {
        Chunk& front = m_chunks.front();
        if (front.m_size > bytes) {
            front.m_data += bytes;
            front.m_size -= bytes;
            return;
        }
        bytes -= front.m_size;
        m_chunks.pop_front();
    }
}

void KIPCOutputQueue::clear()
{
    m_chunks.clear();
    m_queuedBytes = 0;
}
