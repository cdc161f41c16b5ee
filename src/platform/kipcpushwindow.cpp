/*
 * Keeps two parallel deques, answers and end offsets, with m_sent counting the leading entries the
 * kernel has taken.
 */
#include "kipcpushwindow_p.h"

#include <limits>

void KIPCPushWindow::add(Answer answer, std::uint64_t end)
{
    m_answers.push_back(std::move(answer));
    m_ends.push_back(end);
}

KIPCPushWindow::Answer KIPCPushWindow::takeOldest()
{
    Answer answer = std::move(m_answers.front());
    m_answers.pop_front();
    m_ends.pop_front();
    // At zero the count would wrap, and noteSent would then never advance.
    if (m_sent > 0)
        --m_sent;
    return answer;
}

void KIPCPushWindow::noteSent(std::uint64_t sentBytes)
{
    while (m_sent < m_ends.size() && m_ends[m_sent] <= sentBytes)
        ++m_sent;
}

bool KIPCPushWindow::room(std::uint64_t sentBytes, std::uint64_t* bytes) const
{
    *bytes = std::numeric_limits<std::uint64_t>::max();
    if (m_maxPending == 0 || m_ends.size() <= m_maxPending)
        return true;
    // With a bound of 2, ends 10, 20, 30 and 12 bytes sent, 8 more may go.
    const std::uint64_t windowEnd = m_ends[m_maxPending - 1];
    if (sentBytes >= windowEnd)
        return false;
    *bytes = windowEnd - sentBytes;
    return true;
}

void KIPCPushWindow::clear()
{
    m_answers.clear();
    m_ends.clear();
    m_sent = 0;
}
