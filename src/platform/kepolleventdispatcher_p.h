#ifndef KEPOLLEVENTDISPATCHER_P_H
#define KEPOLLEVENTDISPATCHER_P_H

#include "kepolleventdispatcher.h"

#include <QSocketNotifier>

#include <atomic>
#include <cstdint>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

// The state of one KEpollEventDispatcher; used on its thread, except m_wakeUpPending and
// m_interrupted, which wakeUp() and interrupt() touch from any thread.
class KEpollEventDispatcherPrivate
{
public:
    explicit KEpollEventDispatcherPrivate(KEpollEventDispatcher* q);
    ~KEpollEventDispatcherPrivate();

    // The notifiers of one descriptor, one per type (Read, Write, Exception), and what the
    // epoll instance watches for it.
    struct Descriptor
    {
        QSocketNotifier* notifiers[3] = {nullptr, nullptr, nullptr};
        uint32_t watched = 0;     // the epoll events registered; 0: not in the epoll instance
        bool alwaysReady = false; // refused by epoll (a regular file): ready every turn
    };

    // One registered timer. serial tells a timer from a later one that reuses its id.
    struct Timer
    {
        int id = 0;
        int interval = 0;  // as registered, in ms
        qint64 period = 0; // the interval used, in ns (very coarse: whole seconds)
        qint64 slack = 0;  // how early it may fire, in ns
        Qt::TimerType type = Qt::PreciseTimer;
        QObject* object = nullptr;
        qint64 deadline = 0; // monotonic ns
        quint64 serial = 0;
        bool inHandler = false;
    };

    // Brings the epoll registration of fd in line with its notifiers.
    void updateDescriptor(int fd);
    // Takes notifier out of the notifiers still to be activated in the turns under way.
    void forgetPending(QSocketNotifier* notifier);
    // Sends QEvent::SockAct to each notifier of pending that is still there; returns how many.
    int activateNotifiers(std::vector<QSocketNotifier*>& pending);
    // Collects the notifiers that fd's ready events concern.
    void collectReady(int fd, uint32_t events, std::vector<QSocketNotifier*>* pending) const;
    // The wait, in ms, until the first timer that may fire (-1: none).
    int timerWait(qint64 now) const;
    // Sends QTimerEvent to each timer due at the start; returns how many.
    int activateTimers();
    void drainWakeUp();
    void removeTimer(std::unordered_map<int, Timer>::iterator it);

    static qint64 now();

    KEpollEventDispatcher* const q;
    int m_epoll = -1;
    int m_wakeUpFd = -1;
    std::atomic<bool> m_wakeUpPending{false};
    std::atomic<bool> m_interrupted{false};

    std::vector<Descriptor> m_descriptors; // by descriptor number
    int m_alwaysReadyCount = 0;
    // The notifiers collected by the turns under way (nested loops stack them); a notifier
    // that goes away is cleared from each.
    std::vector<std::vector<QSocketNotifier*>*> m_pendingLists;
    std::vector<QSocketNotifier*> m_ready;

    std::unordered_map<int, Timer> m_timers;
    std::set<std::pair<qint64, int>> m_timerQueue; // (deadline, id)
    quint64 m_nextSerial = 1;
};

#endif // KEPOLLEVENTDISPATCHER_P_H
