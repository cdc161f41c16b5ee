#ifndef KREUSABLE_H
#define KREUSABLE_H

#include <optional>

// One object that calls on one thread write into again and again, so that its storage (a map's
// entries, a string's buffer) is kept from call to call, and the lease through which a call
// takes it. The first lease gets the shared object; a lease taken while that one is out (a call
// made from inside the call that holds it) gets a fresh object of its own, so the two never
// write into one object. Not thread-safe: owner and leases stay on one thread.
template <typename T>
class KReusable
{
public:
    class Lease
    {
    public:
        explicit Lease(KReusable& owner)
            : m_owner(owner.m_taken ? nullptr : &owner)
        {
            if (m_owner)
                m_owner->m_taken = true;
            else
                m_own.emplace();
        }
        ~Lease()
        {
            if (m_owner)
                m_owner->m_taken = false;
        }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;

        T& operator*() { return m_owner ? m_owner->m_value : *m_own; }
        T* operator->() { return &**this; }

    private:
        KReusable* const m_owner;
        std::optional<T> m_own;
    };

private:
    T m_value;
    bool m_taken = false;
};

#endif // KREUSABLE_H
