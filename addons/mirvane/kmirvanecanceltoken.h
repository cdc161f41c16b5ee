#ifndef KMIRVANECANCELTOKEN_H
#define KMIRVANECANCELTOKEN_H

#include <atomic>
#include <mutex>

// The cancellation state of one request, shared between the worker that serves it and whoever
// stops it (stop_completion_msg on any thread, or DestroyChatClient).
//
// A request either finishes or is cancelled, never both: cancel() and finish() race on one
// atomic state, and the loser learns it. While a transfer runs, the token holds its wake-up
// function so that a cancel interrupts the transfer's wait at once instead of at its next poll.
class KMirvaneCancelToken
{
public:
    // True when this call cancelled a running request; false when it had already finished or
    // been cancelled.
    bool cancel();

    // True when the request finished normally; false when it had been cancelled first.
    bool finish();

    bool isCancelled() const { return m_state.load() == Cancelled; }

    // Installs (or, with nullptr, removes) the function that wakes the running transfer. It is
    // called with the token's lock held, so it must only signal.
    void setWaker(void (*waker)(void*), void* context);

private:
    enum State { Running, Finished, Cancelled };
    std::atomic<int> m_state{Running};
    std::mutex m_mutex;
    void (*m_waker)(void*) = nullptr;
    void* m_wakerContext = nullptr;
};

#endif // KMIRVANECANCELTOKEN_H
