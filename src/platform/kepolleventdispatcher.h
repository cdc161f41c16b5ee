#ifndef KEPOLLEVENTDISPATCHER_H
#define KEPOLLEVENTDISPATCHER_H

#include "quen_export.h"

#include <QAbstractEventDispatcher>

#include <memory>

class KEpollEventDispatcherPrivate;

// An event dispatcher that waits in one epoll_wait per turn: the descriptors watched stay
// registered with the kernel between turns, so a wake-up costs the descriptors that are ready,
// not every descriptor watched. Meant for the main thread of a process that serves many
// sockets (pelora-host installs it with QCoreApplication::setEventDispatcher before the
// application object is made); other threads keep Qt's default dispatcher.
//
// A turn of processEvents: emit awake(); send the posted events; emit aboutToBlock() when it
// may wait; wait for a ready descriptor, a wake-up or the next timer; send QEvent::SockAct to
// each ready notifier (at most once per turn, and not when it was disabled or deleted by an
// earlier activation of the same turn); send QTimerEvent to each timer due (at most once per
// turn, never to a timer whose own handler is still running). Precise timers never fire early;
// coarse ones may fire up to 5 % of their interval early so that timers due together wake the
// thread once; very coarse ones are rounded to whole seconds (one at least, when not zero) and
// may fire up to half a second early.
//
// Lives on the thread it dispatches for, and is called there, except wakeUp() and interrupt(),
// which any thread may call. Owned by that thread once installed (Qt deletes it).
class QUEN_EXPORT KEpollEventDispatcher : public QAbstractEventDispatcher
{
public:
    explicit KEpollEventDispatcher(QObject* parent = nullptr);
    ~KEpollEventDispatcher() override;

    // False when the kernel refused the epoll instance or the wake-up descriptor: the
    // dispatcher must not be installed then (the reason has been logged).
    bool isValid() const;

    bool processEvents(QEventLoop::ProcessEventsFlags flags) override;
    bool hasPendingEvents() override;

    void registerSocketNotifier(QSocketNotifier* notifier) override;
    void unregisterSocketNotifier(QSocketNotifier* notifier) override;

    using QAbstractEventDispatcher::registerTimer;
    void registerTimer(int timerId, int interval, Qt::TimerType timerType,
                       QObject* object) override;
    bool unregisterTimer(int timerId) override;
    bool unregisterTimers(QObject* object) override;
    QList<TimerInfo> registeredTimers(QObject* object) const override;
    int remainingTime(int timerId) override;

    void wakeUp() override;
    void interrupt() override;
    void flush() override;

private:
    const std::unique_ptr<KEpollEventDispatcherPrivate> d;
};

#endif // KEPOLLEVENTDISPATCHER_H
