#ifndef KPELORADELIVERYGATE_H
#define KPELORADELIVERYGATE_H

#include <atomic>
#include <condition_variable>
#include <mutex>

// The liveness token between an object that lives on one thread and the results other threads
// deliver to it (the plug-in's threads). Whoever delivers takes a Pass first and touches the
// object only while the pass is held and reports open; the object's owner closes the gate
// before the object goes, and close() waits until every pass still held has been given back.
// After close() returns no thread reaches the object through this gate again.
//
// Shared through a std::shared_ptr by the object and every callback that may outlive it; the
// gate itself outlives them all. Thread-safe. Passes nest (a delivery may start another on the
// same thread); close() must not be called while the calling thread holds a pass of this gate.
class KPeloraDeliveryGate
{
public:
    class Pass
    {
    public:
        explicit Pass(KPeloraDeliveryGate* gate);
        ~Pass();
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;

        // True when the gate was open as the pass was taken: the object is alive until the
        // pass goes.
        explicit operator bool() const { return m_open; }

    private:
        KPeloraDeliveryGate* const m_gate;
        bool m_open;
    };

    KPeloraDeliveryGate() = default;
    KPeloraDeliveryGate(const KPeloraDeliveryGate&) = delete;
    KPeloraDeliveryGate& operator=(const KPeloraDeliveryGate&) = delete;

    // Refuses every later pass and returns once no pass is held any more. Idempotent.
    void close();

    bool isOpen() const { return m_open.load(); }

private:
    // Sequentially consistent on both sides: a pass counts itself in and then reads the flag,
    // close clears the flag and then reads the count, so one of them always sees the other.
    std::atomic<bool> m_open{true};
    std::atomic<int> m_passes{0};
    std::mutex m_mutex;
    std::condition_variable m_released;
};

#endif // KPELORADELIVERYGATE_H
