/*
 * Keeps a byte count between zero and a fixed maximum.
 */
#include "kipcconnectionlimits.h"

KIPCPartialFrameBudget::KIPCPartialFrameBudget(std::uint64_t maxBytes)
    : m_maxBytes(maxBytes)
{
}

bool KIPCPartialFrameBudget::take(std::uint64_t bytes)
{
    // Subtracting from the maximum cannot wrap, whereas m_heldBytes + bytes could.
    if (bytes > m_maxBytes - m_heldBytes)
        return false;
    m_heldBytes += bytes;
    return true;
}

void KIPCPartialFrameBudget::give(std::uint64_t bytes)
{
    m_heldBytes -= bytes < m_heldBytes ? bytes : m_heldBytes;
}
