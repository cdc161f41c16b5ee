#include "kepolleventdispatcher_p.h"

#include <QCoreApplication>
#include <QEvent>
#include <QTimerEvent>
#include <QtDebug>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

constexpr qint64 kNsPerMs = 1000000;
// The most any timer may fire early (a very coarse one): how far past now a turn looks.
constexpr qint64 kMaxSlack = 500 * kNsPerMs;
// Ready descriptors taken from the kernel per wait; more stay ready for the next turn.
constexpr int kMaxEvents = 256;

// What wakes each notifier type. A hang-up or an error wakes the reader and the writer, so
// that the owner sees it in its next read or write; epoll reports both whether asked or not.
constexpr uint32_t kReadyFor[3] = {
    EPOLLIN | EPOLLHUP | EPOLLERR,  // QSocketNotifier::Read
    EPOLLOUT | EPOLLHUP | EPOLLERR, // QSocketNotifier::Write
    EPOLLPRI,                       // QSocketNotifier::Exception
};
constexpr uint32_t kWatchFor[3] = {EPOLLIN, EPOLLOUT, EPOLLPRI};

const char* typeName(int type)
{
    return type == QSocketNotifier::Read ? "read"
        : type == QSocketNotifier::Write ? "write"
                                         : "exception";
}

} // namespace

KEpollEventDispatcherPrivate::KEpollEventDispatcherPrivate(KEpollEventDispatcher* q)
    : q(q)
{
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (m_epoll < 0) {
        qWarning("KEpollEventDispatcher: cannot make an epoll instance: %s", std::strerror(errno));
        return;
    }
    m_wakeUpFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wakeUpFd < 0) {
        qWarning("KEpollEventDispatcher: cannot make the wake-up descriptor: %s",
                 std::strerror(errno));
        return;
    }
    epoll_event event;
    std::memset(&event, 0, sizeof event);
    event.events = EPOLLIN;
    event.data.fd = m_wakeUpFd;
    if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wakeUpFd, &event) != 0) {
        qWarning("KEpollEventDispatcher: cannot watch the wake-up descriptor: %s",
                 std::strerror(errno));
        ::close(m_wakeUpFd);
        m_wakeUpFd = -1;
    }
}

KEpollEventDispatcherPrivate::~KEpollEventDispatcherPrivate()
{
    if (m_wakeUpFd >= 0)
        ::close(m_wakeUpFd);
    if (m_epoll >= 0)
        ::close(m_epoll);
}

qint64 KEpollEventDispatcherPrivate::now()
{
    timespec time;
    ::clock_gettime(CLOCK_MONOTONIC, &time);
    return qint64(time.tv_sec) * 1000 * kNsPerMs + time.tv_nsec;
}

void KEpollEventDispatcherPrivate::updateDescriptor(int fd)
{
    Descriptor& descriptor = m_descriptors[size_t(fd)];
    uint32_t wanted = 0;
    for (int type = 0; type < 3; ++type) {
        if (descriptor.notifiers[type])
            wanted |= kWatchFor[type];
    }
    if (descriptor.alwaysReady) {
        if (wanted == 0) {
            descriptor.alwaysReady = false;
            --m_alwaysReadyCount;
        }
        return;
    }
    if (wanted == descriptor.watched)
        return;
    epoll_event event;
    std::memset(&event, 0, sizeof event);
    event.events = wanted;
    event.data.fd = fd;
    if (wanted == 0) {
        // A descriptor closed before its notifiers went has left the epoll instance already.
        ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, &event);
        descriptor.watched = 0;
        return;
    }
    int op = descriptor.watched == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    int result = ::epoll_ctl(m_epoll, op, fd, &event);
    // The number may belong to a new descriptor now (the old one closed with its notifier
    // still on), or to one still registered under an earlier life of the number.
    if (result != 0 && op == EPOLL_CTL_MOD && errno == ENOENT)
        result = ::epoll_ctl(m_epoll, op = EPOLL_CTL_ADD, fd, &event);
    else if (result != 0 && op == EPOLL_CTL_ADD && errno == EEXIST)
        result = ::epoll_ctl(m_epoll, op = EPOLL_CTL_MOD, fd, &event);
    if (result == 0) {
        descriptor.watched = wanted;
        return;
    }
    descriptor.watched = 0;
    if (errno == EPERM) {
        // A regular file or the like: always ready for reading and writing, as poll says.
        descriptor.alwaysReady = true;
        ++m_alwaysReadyCount;
        return;
    }
    qWarning("KEpollEventDispatcher: cannot watch descriptor %d: %s", fd, std::strerror(errno));
}

void KEpollEventDispatcherPrivate::forgetPending(QSocketNotifier* notifier)
{
    for (std::vector<QSocketNotifier*>* pending : m_pendingLists) {
        for (QSocketNotifier*& entry : *pending) {
            if (entry == notifier)
                entry = nullptr;
        }
    }
}

void KEpollEventDispatcherPrivate::collectReady(int fd, uint32_t events,
                                                std::vector<QSocketNotifier*>* pending) const
{
    if (fd < 0 || size_t(fd) >= m_descriptors.size())
        return;
    const Descriptor& descriptor = m_descriptors[size_t(fd)];
    for (int type = 0; type < 3; ++type) {
        if (descriptor.notifiers[type] && (events & kReadyFor[type]))
            pending->push_back(descriptor.notifiers[type]);
    }
}

int KEpollEventDispatcherPrivate::activateNotifiers(std::vector<QSocketNotifier*>& pending)
{
    if (pending.empty())
        return 0;
    // Registered while the activations run, so that a notifier disabled or deleted by one of
    // them is not activated after it.
    m_pendingLists.push_back(&pending);
    struct Unlist
    {
        std::vector<std::vector<QSocketNotifier*>*>& lists;
        ~Unlist() { lists.pop_back(); }
    } unlist{m_pendingLists};
    int activated = 0;
    for (size_t i = 0; i < pending.size(); ++i) {
        QSocketNotifier* const notifier = pending[i];
        if (!notifier)
            continue;
        pending[i] = nullptr;
        QEvent event(QEvent::SockAct);
        QCoreApplication::sendEvent(notifier, &event);
        ++activated;
    }
    return activated;
}

int KEpollEventDispatcherPrivate::timerWait(qint64 now) const
{
    for (const auto& entry : m_timerQueue) {
        const Timer& timer = m_timers.at(entry.second);
        if (timer.inHandler)
            continue;
        const qint64 left = timer.deadline - now;
        if (left <= 0)
            return 0;
        const qint64 ms = (left + kNsPerMs - 1) / kNsPerMs;
        return ms > INT_MAX ? INT_MAX : int(ms);
    }
    return -1;
}

void KEpollEventDispatcherPrivate::removeTimer(std::unordered_map<int, Timer>::iterator it)
{
    m_timerQueue.erase({it->second.deadline, it->first});
    m_timers.erase(it);
}

int KEpollEventDispatcherPrivate::activateTimers()
{
    if (m_timerQueue.empty())
        return 0;
    const qint64 start = now();
    // Due at the start of the activations: a timer registered or rescheduled by a handler
    // waits for the next turn.
    std::vector<std::pair<int, quint64>> due;
    for (const auto& entry : m_timerQueue) {
        if (entry.first > start + kMaxSlack)
            break;
        const Timer& timer = m_timers.at(entry.second);
        if (!timer.inHandler && timer.deadline - timer.slack <= start)
            due.emplace_back(timer.id, timer.serial);
    }
    int activated = 0;
    for (const auto& [id, serial] : due) {
        auto it = m_timers.find(id);
        if (it == m_timers.end() || it->second.serial != serial || it->second.inHandler)
            continue; // unregistered by an earlier handler of this turn
        Timer& timer = it->second;
        m_timerQueue.erase({timer.deadline, id});
        timer.deadline += timer.period;
        // Behind by more than a period (the thread was busy): the next one counts from now.
        if (timer.deadline < start)
            timer.deadline = start + timer.period;
        m_timerQueue.emplace(timer.deadline, id);
        timer.inHandler = true;
        QObject* const object = timer.object;
        QTimerEvent event(id);
        QCoreApplication::sendEvent(object, &event);
        ++activated;
        it = m_timers.find(id);
        if (it != m_timers.end() && it->second.serial == serial)
            it->second.inHandler = false;
    }
    return activated;
}

void KEpollEventDispatcherPrivate::drainWakeUp()
{
    quint64 count = 0;
    while (::read(m_wakeUpFd, &count, sizeof count) < 0 && errno == EINTR) { }
    // Cleared after the read: a wakeUp() that comes later writes again. One that came between
    // the read and here wrote nothing; the exchange reads its write, so what its thread did
    // before it (an event posted, a loop told to exit) is seen once this turn returns.
    m_wakeUpPending.exchange(false, std::memory_order_acq_rel);
}

KEpollEventDispatcher::KEpollEventDispatcher(QObject* parent)
    : QAbstractEventDispatcher(parent)
    , d(std::make_unique<KEpollEventDispatcherPrivate>(this))
{
}

KEpollEventDispatcher::~KEpollEventDispatcher() = default;

bool KEpollEventDispatcher::isValid() const
{
    return d->m_epoll >= 0 && d->m_wakeUpFd >= 0;
}

bool KEpollEventDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags)
{
    d->m_interrupted.store(false, std::memory_order_relaxed);
    Q_EMIT awake();
    QCoreApplication::sendPostedEvents();

    const bool withTimers = !(flags & QEventLoop::X11ExcludeTimers);
    const bool withNotifiers = !(flags & QEventLoop::ExcludeSocketNotifiers);
    const bool mayWait = (flags & QEventLoop::WaitForMoreEvents)
        && !d->m_interrupted.load(std::memory_order_relaxed);
    if (mayWait)
        Q_EMIT aboutToBlock();
    if (d->m_interrupted.load(std::memory_order_relaxed))
        return false;

    int timeout = 0;
    if (mayWait) {
        timeout = withTimers ? d->timerWait(KEpollEventDispatcherPrivate::now()) : -1;
        if (withNotifiers && d->m_alwaysReadyCount > 0)
            timeout = 0;
    }

    int handled = 0;
    // The dispatcher's own list when no activation is under way (no allocation per turn); a
    // loop nested in an activation collects into a list of its own.
    std::vector<QSocketNotifier*> nested;
    std::vector<QSocketNotifier*>& pending = d->m_pendingLists.empty() ? d->m_ready : nested;
    pending.clear();
    if (withNotifiers) {
        epoll_event events[kMaxEvents];
        const int count = ::epoll_wait(d->m_epoll, events, kMaxEvents, timeout);
        if (count < 0 && errno != EINTR)
            qWarning("KEpollEventDispatcher: epoll_wait failed: %s", std::strerror(errno));
        for (int i = 0; i < count; ++i) {
            if (events[i].data.fd == d->m_wakeUpFd) {
                d->drainWakeUp();
                ++handled;
            } else {
                d->collectReady(events[i].data.fd, events[i].events, &pending);
            }
        }
        if (d->m_alwaysReadyCount > 0) {
            for (size_t fd = 0; fd < d->m_descriptors.size(); ++fd) {
                if (d->m_descriptors[fd].alwaysReady)
                    d->collectReady(int(fd), EPOLLIN | EPOLLOUT, &pending);
            }
        }
    } else {
        // The notifiers' descriptors stay out of this wait, so that one ready does not spin it.
        pollfd wake = {d->m_wakeUpFd, POLLIN, 0};
        const int count = ::poll(&wake, 1, timeout);
        if (count > 0) {
            d->drainWakeUp();
            ++handled;
        }
    }
    handled += d->activateNotifiers(pending);
    if (withTimers)
        handled += d->activateTimers();
    return handled > 0;
}

bool KEpollEventDispatcher::hasPendingEvents()
{
    // Every posted event wakes the dispatcher; a wake-up not yet taken means one may be there.
    return d->m_wakeUpPending.load(std::memory_order_acquire);
}

void KEpollEventDispatcher::registerSocketNotifier(QSocketNotifier* notifier)
{
    const int fd = int(notifier->socket());
    const int type = int(notifier->type());
    if (fd < 0 || type < 0 || type > 2) {
        qWarning("KEpollEventDispatcher: cannot watch descriptor %d", fd);
        return;
    }
    if (size_t(fd) >= d->m_descriptors.size())
        d->m_descriptors.resize(size_t(fd) + 1);
    KEpollEventDispatcherPrivate::Descriptor& descriptor = d->m_descriptors[size_t(fd)];
    if (descriptor.notifiers[type] && descriptor.notifiers[type] != notifier)
        qWarning("KEpollEventDispatcher: a second %s notifier for descriptor %d replaces the first",
                 typeName(type), fd);
    descriptor.notifiers[type] = notifier;
    d->updateDescriptor(fd);
}

void KEpollEventDispatcher::unregisterSocketNotifier(QSocketNotifier* notifier)
{
    d->forgetPending(notifier);
    const int fd = int(notifier->socket());
    const int type = int(notifier->type());
    if (fd < 0 || size_t(fd) >= d->m_descriptors.size() || type < 0 || type > 2)
        return;
    KEpollEventDispatcherPrivate::Descriptor& descriptor = d->m_descriptors[size_t(fd)];
    if (descriptor.notifiers[type] != notifier)
        return;
    descriptor.notifiers[type] = nullptr;
    d->updateDescriptor(fd);
}

void KEpollEventDispatcher::registerTimer(int timerId, int interval, Qt::TimerType timerType,
                                          QObject* object)
{
    if (timerId < 1 || interval < 0 || !object) {
        qWarning("KEpollEventDispatcher: invalid timer %d (interval %d)", timerId, interval);
        return;
    }
    auto existing = d->m_timers.find(timerId);
    if (existing != d->m_timers.end())
        d->removeTimer(existing);
    KEpollEventDispatcherPrivate::Timer timer;
    timer.id = timerId;
    timer.interval = interval;
    timer.type = timerType;
    timer.object = object;
    timer.serial = d->m_nextSerial++;
    qint64 period = qint64(interval) * kNsPerMs;
    switch (timerType) {
    case Qt::PreciseTimer:
        break;
    case Qt::CoarseTimer:
        timer.slack = period / 20;
        break;
    case Qt::VeryCoarseTimer:
        // Whole seconds, the nearest; an interval under half a second is one second, not none.
        period = ((qint64(interval) + 500) / 1000) * 1000 * kNsPerMs;
        if (interval > 0 && period == 0)
            period = 1000 * kNsPerMs;
        timer.slack = interval > 0 ? kMaxSlack : 0;
        break;
    }
    timer.period = period;
    timer.deadline = KEpollEventDispatcherPrivate::now() + period;
    d->m_timerQueue.emplace(timer.deadline, timerId);
    d->m_timers.emplace(timerId, timer);
}

bool KEpollEventDispatcher::unregisterTimer(int timerId)
{
    auto it = d->m_timers.find(timerId);
    if (it == d->m_timers.end())
        return false;
    d->removeTimer(it);
    return true;
}

bool KEpollEventDispatcher::unregisterTimers(QObject* object)
{
    bool any = false;
    for (auto it = d->m_timers.begin(); it != d->m_timers.end();) {
        if (it->second.object == object) {
            d->m_timerQueue.erase({it->second.deadline, it->first});
            it = d->m_timers.erase(it);
            any = true;
        } else {
            ++it;
        }
    }
    return any;
}

QList<QAbstractEventDispatcher::TimerInfo> KEpollEventDispatcher::registeredTimers(
    QObject* object) const
{
    QList<TimerInfo> timers;
    for (const auto& entry : d->m_timers) {
        const KEpollEventDispatcherPrivate::Timer& timer = entry.second;
        if (timer.object == object)
            timers.append(TimerInfo(timer.id, timer.interval, timer.type));
    }
    return timers;
}

int KEpollEventDispatcher::remainingTime(int timerId)
{
    const auto it = d->m_timers.find(timerId);
    if (it == d->m_timers.end())
        return -1;
    const qint64 left = it->second.deadline - KEpollEventDispatcherPrivate::now();
    return left <= 0 ? 0 : int(left / kNsPerMs);
}

void KEpollEventDispatcher::wakeUp()
{
    // One write until the dispatcher has taken it: posting many events costs one wake-up.
    if (d->m_wakeUpPending.exchange(true, std::memory_order_acq_rel))
        return;
    const quint64 one = 1;
    while (::write(d->m_wakeUpFd, &one, sizeof one) < 0 && errno == EINTR) { }
}

void KEpollEventDispatcher::interrupt()
{
    d->m_interrupted.store(true, std::memory_order_relaxed);
    wakeUp();
}

void KEpollEventDispatcher::flush()
{
}
