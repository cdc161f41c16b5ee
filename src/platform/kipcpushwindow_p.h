#ifndef KIPCPUSHWINDOW_P_H
#define KIPCPUSHWINDOW_P_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>

// The pushes of one connection that wait for their answer, first in, first out, and the bound
// on how many of them may be unanswered.
//
// Only a push that the kernel has taken can have been answered: one still in the output queue
// counts against the output bound, not against this one. Otherwise a client that answers every
// push, but reads a little slower than a fast stream is produced, would be cut off for pushes it
// has not yet been sent. So each push records the output offset at which its frame ends, and the
// window lets the kernel take output only up to the end of the last push the bound allows.
//
// Plain single-threaded object, owned by its connection (KIPCServerConnectionPrivate) and used
// on the connection's thread only.
class KIPCPushWindow
{
public:
    using Answer = std::function<void(const std::uint8_t* data, std::uint32_t size)>;

    void setMaxPending(std::size_t maxPending) { m_maxPending = maxPending; }
    std::size_t maxPending() const { return m_maxPending; }

    bool empty() const { return m_answers.empty(); }
    // Pushes that wait for their answer, those still in the output queue included.
    std::size_t waiting() const { return m_answers.size(); }

    // A push whose frame ends at output offset end waits for answer.
    void add(Answer answer, std::uint64_t end);
    // The oldest push's answer, taken out of the window.
    Answer takeOldest();

    // Counts the pushes whose frames lie below sentBytes (the kernel has taken them). Never more
    // than the bound: room() keeps the kernel from taking a push past it.
    void noteSent(std::uint64_t sentBytes);

    // How many more bytes the kernel may take from sentBytes on (all of them when the bound does
    // not reach into the queue); false when a push past the bound would have to leave (the
    // client is not answering).
    bool room(std::uint64_t sentBytes, std::uint64_t* bytes) const;

    void clear();

private:
    std::deque<Answer> m_answers;
    // Per push in m_answers, the output offset at which its frame ends; the first m_sent of them
    // lie below the bytes sent, so the kernel has taken them.
    std::deque<std::uint64_t> m_ends;
    std::size_t m_sent = 0;
    std::size_t m_maxPending = 4096;
};

#endif // KIPCPUSHWINDOW_P_H
