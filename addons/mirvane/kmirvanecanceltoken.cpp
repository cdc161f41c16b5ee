/*
 * Settles the race between cancelling and finishing with one compare-exchange on each side.
 */
#include "kmirvanecanceltoken.h"

bool KMirvaneCancelToken::cancel()
{
    int expected = Running;
    if (!m_state.compare_exchange_strong(expected, Cancelled))
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_waker)
        m_waker(m_wakerContext);
    return true;
}

bool KMirvaneCancelToken::finish()
{
    int expected = Running;
    // A failed exchange loads the actual state into expected, so finishing twice still returns
    // true.
    return m_state.compare_exchange_strong(expected, Finished) || expected == Finished;
}

void KMirvaneCancelToken::setWaker(void (*waker)(void*), void* context)
{
    // Sharing cancel()'s lock means the old waker is no longer running once this returns.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_waker = waker;
    m_wakerContext = context;
}
