// The epoll dispatcher on the main thread of this test (installed by main, before the
// application object): socket notifiers, timers, posted events, wake-ups from other threads,
// the processEvents flags and nested loops, driven through Qt's public classes.

#include "kepolleventdispatcher.h"
#include "khandoffwakeup.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPointer>
#include <QSemaphore>
#include <QSignalSpy>
#include <QSocketNotifier>
#include <QTemporaryFile>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Two connected local stream sockets, closed with the pair.
struct SocketPair
{
    int fd[2] = {-1, -1};
    SocketPair() { ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fd); }
    ~SocketPair()
    {
        for (int f : fd) {
            if (f >= 0)
                ::close(f);
        }
    }
    void send(int side = 1) const { QCOMPARE(::write(fd[side], "x", 1), ssize_t(1)); }
    void drain(int side = 0) const
    {
        char buffer[64];
        while (::read(fd[side], buffer, sizeof buffer) > 0) { }
    }
};

// A loopback TCP pair (urgent data wakes an exception notifier; local sockets have none).
struct TcpPair
{
    int fd[2] = {-1, -1};
    TcpPair()
    {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener, 1);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        fd[1] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::connect(fd[1], reinterpret_cast<sockaddr*>(&address), sizeof address);
        fd[0] = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        ::close(listener);
    }
    ~TcpPair()
    {
        for (int f : fd) {
            if (f >= 0)
                ::close(f);
        }
    }
};

// A notifier that records the events it gets and calls a function on each activation.
class Notifier : public QSocketNotifier
{
public:
    Notifier(int fd, Type type, std::function<void(Notifier*)> onActivated = {})
        : QSocketNotifier(fd, type)
        , m_onActivated(std::move(onActivated))
    {
    }
    int activations = 0; // QEvent::SockAct events received

protected:
    bool event(QEvent* event) override
    {
        if (event->type() != QEvent::SockAct)
            return QSocketNotifier::event(event);
        ++activations;
        if (m_onActivated)
            m_onActivated(this);
        return QSocketNotifier::event(event);
    }

private:
    std::function<void(Notifier*)> m_onActivated;
};

// An object whose timer events run a function.
class TimerTarget : public QObject
{
public:
    std::function<void(int)> onTimer;
    int events = 0;

protected:
    void timerEvent(QTimerEvent* event) override
    {
        ++events;
        if (onTimer)
            onTimer(event->timerId());
    }
};

// A posted event that counts its deliveries.
class Counter : public QObject
{
public:
    std::atomic<int> delivered{0};
    bool event(QEvent* event) override
    {
        if (event->type() != QEvent::User)
            return QObject::event(event);
        delivered.fetch_add(1);
        return true;
    }
};

KEpollEventDispatcher* dispatcher()
{
    return static_cast<KEpollEventDispatcher*>(QAbstractEventDispatcher::instance());
}

// Runs the loop until a single-shot timer after everything the case set up has fired: the
// explicit later event that shows what did not arrive.
void runUntilMarker(int ms = 30)
{
    bool fired = false;
    QTimer::singleShot(ms, Qt::PreciseTimer, [&] { fired = true; });
    QTRY_VERIFY(fired);
}

} // namespace

class tst_KEpollEventDispatcher : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void installed();
    void timers_data();
    void timers();
    void zeroTimerShares();
    void timerNotReentered();
    void timerUnregisteredInHandler_data();
    void timerUnregisteredInHandler();
    void registeredTimers();
    void notifierKinds_data();
    void notifierKinds();
    void notifierEnableDisable();
    void notifierGoesInActivation_data();
    void notifierGoesInActivation();
    void regularFileNotifier();
    void postedEvents();
    void crossThreadWakeUp_data();
    void crossThreadWakeUp();
    void processEventsFlags_data();
    void processEventsFlags();
    void nestedLoop();
};

void tst_KEpollEventDispatcher::installed()
{
    QVERIFY(dynamic_cast<KEpollEventDispatcher*>(QAbstractEventDispatcher::instance()));
}

void tst_KEpollEventDispatcher::timers_data()
{
    QTest::addColumn<Qt::TimerType>("type");
    QTest::addColumn<int>("interval");
    QTest::addColumn<bool>("singleShot");
    // How much earlier than its interval the type allows a timer to fire.
    QTest::addColumn<int>("earlyMs");

    QTest::newRow("precise single shot") << Qt::PreciseTimer << 20 << true << 0;
    QTest::newRow("precise repeating") << Qt::PreciseTimer << 10 << false << 0;
    QTest::newRow("precise zero interval repeating") << Qt::PreciseTimer << 0 << false << 0;
    QTest::newRow("coarse single shot") << Qt::CoarseTimer << 40 << true << 2;
    QTest::newRow("coarse repeating") << Qt::CoarseTimer << 25 << false << 2;
    QTest::newRow("coarse zero interval single shot") << Qt::CoarseTimer << 0 << true << 0;
    QTest::newRow("very coarse single shot, rounded up to a second")
        << Qt::VeryCoarseTimer << 700 << true << 500;
    QTest::newRow("very coarse repeating") << Qt::VeryCoarseTimer << 1000 << false << 500;
}

void tst_KEpollEventDispatcher::timers()
{
    QFETCH(Qt::TimerType, type);
    QFETCH(int, interval);
    QFETCH(bool, singleShot);
    QFETCH(int, earlyMs);

    QTimer timer;
    timer.setTimerType(type);
    timer.setSingleShot(singleShot);
    timer.setInterval(interval);
    int fired = 0;
    qint64 firstAt = -1;
    QElapsedTimer clock;
    connect(&timer, &QTimer::timeout, [&] {
        if (++fired == 1)
            firstAt = clock.elapsed();
    });
    clock.start();
    timer.start();
    const int wanted = singleShot ? 1 : 3;
    QTRY_VERIFY_WITH_TIMEOUT(fired >= wanted, 10000);
    // Never earlier than the type allows.
    QVERIFY2(firstAt >= interval - earlyMs,
             qPrintable(QStringLiteral("fired after %1 ms").arg(firstAt)));
    if (singleShot) {
        runUntilMarker(interval + 20);
        QCOMPARE(fired, 1);
        QVERIFY(!timer.isActive());
    }
}

void tst_KEpollEventDispatcher::zeroTimerShares()
{
    // A zero-interval timer fires once per turn and leaves room for notifiers, posted events
    // and other timers.
    QTimer zero;
    int zeroFired = 0;
    connect(&zero, &QTimer::timeout, [&] { ++zeroFired; });
    zero.start(0);
    SocketPair pair;
    Notifier notifier(pair.fd[0], QSocketNotifier::Read, [&](Notifier*) { pair.drain(); });
    pair.send();
    Counter counter;
    QCoreApplication::postEvent(&counter, new QEvent(QEvent::User));
    bool later = false;
    QTimer::singleShot(15, [&] { later = true; });
    QTRY_VERIFY(later && notifier.activations >= 1 && counter.delivered == 1);
    QVERIFY(zeroFired > 1);
}

void tst_KEpollEventDispatcher::timerNotReentered()
{
    // The timer's handler runs a nested loop; the timer stays due all the while (zero
    // interval) but is not entered again until its handler returns.
    TimerTarget target;
    int depth = 0;
    int deepest = 0;
    bool otherFired = false;
    target.onTimer = [&](int) {
        ++depth;
        deepest = qMax(deepest, depth);
        if (target.events == 1) {
            QEventLoop nested;
            QTimer::singleShot(20, [&] {
                otherFired = true;
                nested.quit();
            });
            nested.exec();
        }
        --depth;
    };
    const int id = target.startTimer(0);
    QTRY_VERIFY(target.events >= 3);
    target.killTimer(id);
    QVERIFY(otherFired);
    QCOMPARE(deepest, 1);
}

void tst_KEpollEventDispatcher::timerUnregisteredInHandler_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("killTimer of the other timer due in the same turn") << "kill other";
    QTest::newRow("unregisterTimers of the other object") << "unregister object";
    QTest::newRow("the other object deleted") << "delete other";
    QTest::newRow("killTimer of its own timer") << "kill own";
}

void tst_KEpollEventDispatcher::timerUnregisteredInHandler()
{
    QFETCH(QString, how);
    // Two zero-interval timers are due in every turn; whichever fires first takes the other
    // away (which then never fires) and stops its own.
    std::unique_ptr<TimerTarget> targets[2] = {std::make_unique<TimerTarget>(),
                                               std::make_unique<TimerTarget>()};
    int ids[2] = {targets[0]->startTimer(0), targets[1]->startTimer(0)};
    int total = 0;
    for (int self = 0; self < 2; ++self) {
        targets[self]->onTimer = [&, self](int ownId) {
            ++total;
            const int other = 1 - self;
            if (targets[other] && how == QLatin1String("kill other"))
                targets[other]->killTimer(ids[other]);
            else if (targets[other] && how == QLatin1String("unregister object"))
                QAbstractEventDispatcher::instance()->unregisterTimers(targets[other].get());
            else if (how == QLatin1String("delete other"))
                targets[other].reset();
            targets[self]->killTimer(ownId);
        };
    }
    runUntilMarker();
    QCOMPARE(total, how == QLatin1String("kill own") ? 2 : 1);
}

void tst_KEpollEventDispatcher::registeredTimers()
{
    TimerTarget target;
    const int precise = target.startTimer(5000, Qt::PreciseTimer);
    const int coarse = target.startTimer(300, Qt::CoarseTimer);
    QAbstractEventDispatcher* const d = QAbstractEventDispatcher::instance();
    const QList<QAbstractEventDispatcher::TimerInfo> timers = d->registeredTimers(&target);
    QCOMPARE(timers.size(), 2);
    for (const QAbstractEventDispatcher::TimerInfo& info : timers) {
        QVERIFY(info.timerId == precise || info.timerId == coarse);
        QCOMPARE(info.interval, info.timerId == precise ? 5000 : 300);
        QCOMPARE(info.timerType, info.timerId == precise ? Qt::PreciseTimer : Qt::CoarseTimer);
    }
    const int left = d->remainingTime(precise);
    QVERIFY2(left > 0 && left <= 5000, qPrintable(QString::number(left)));
    target.killTimer(precise);
    QCOMPARE(d->remainingTime(precise), -1);
    QCOMPARE(d->registeredTimers(&target).size(), 1);
    QVERIFY(!d->unregisterTimer(precise));
    QVERIFY(d->unregisterTimers(&target));
    QVERIFY(d->registeredTimers(&target).isEmpty());
    target.killTimer(coarse); // the object still holds the id
}

void tst_KEpollEventDispatcher::notifierKinds_data()
{
    QTest::addColumn<bool>("read");
    QTest::addColumn<bool>("write");
    QTest::addColumn<bool>("exception");
    QTest::newRow("read") << true << false << false;
    QTest::newRow("write") << false << true << false;
    QTest::newRow("read and write on one descriptor") << true << true << false;
    QTest::newRow("exception: urgent data") << false << false << true;
    QTest::newRow("read and exception on one descriptor") << true << false << true;
}

void tst_KEpollEventDispatcher::notifierKinds()
{
    QFETCH(bool, read);
    QFETCH(bool, write);
    QFETCH(bool, exception);
    TcpPair pair;
    QVERIFY(pair.fd[0] >= 0 && pair.fd[1] >= 0);
    std::unique_ptr<Notifier> reader, writer, urgent;
    if (read)
        reader = std::make_unique<Notifier>(pair.fd[0], QSocketNotifier::Read, [&](Notifier*) {
            char buffer[16];
            while (::recv(pair.fd[0], buffer, sizeof buffer, MSG_DONTWAIT) > 0) { }
        });
    if (write)
        writer = std::make_unique<Notifier>(pair.fd[0], QSocketNotifier::Write,
                                            [](Notifier* self) { self->setEnabled(false); });
    if (exception)
        urgent =
            std::make_unique<Notifier>(pair.fd[0], QSocketNotifier::Exception, [&](Notifier* self) {
                char byte;
                ::recv(pair.fd[0], &byte, 1, MSG_OOB);
                self->setEnabled(false);
            });
    if (read)
        QCOMPARE(::send(pair.fd[1], "ab", 2, 0), ssize_t(2));
    if (exception)
        QCOMPARE(::send(pair.fd[1], "u", 1, MSG_OOB), ssize_t(1));
    QTRY_VERIFY((!reader || reader->activations > 0) && (!writer || writer->activations > 0)
                && (!urgent || urgent->activations > 0));
    // The write and exception notifiers disabled themselves: nothing more for them.
    runUntilMarker();
    if (writer)
        QCOMPARE(writer->activations, 1);
    if (urgent)
        QCOMPARE(urgent->activations, 1);
}

void tst_KEpollEventDispatcher::notifierEnableDisable()
{
    SocketPair quiet, marker;
    Notifier disabled(quiet.fd[0], QSocketNotifier::Read, [&](Notifier*) { quiet.drain(); });
    disabled.setEnabled(false);
    Notifier later(marker.fd[0], QSocketNotifier::Read, [&](Notifier*) { marker.drain(); });
    quiet.send();
    marker.send();
    QTRY_COMPARE(later.activations, 1);
    QCOMPARE(disabled.activations, 0);
    disabled.setEnabled(true);
    QTRY_COMPARE(disabled.activations, 1);
    // Disabled and enabled again on a descriptor whose other notifier stays on.
    Notifier writer(quiet.fd[0], QSocketNotifier::Write,
                    [](Notifier* self) { self->setEnabled(false); });
    QTRY_COMPARE(writer.activations, 1);
    quiet.send();
    QTRY_COMPARE(disabled.activations, 2);
    writer.setEnabled(true);
    QTRY_COMPARE(writer.activations, 2);
}

void tst_KEpollEventDispatcher::notifierGoesInActivation_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("the other notifier deleted") << "delete";
    QTest::newRow("the other notifier disabled") << "disable";
    QTest::newRow("the other notifier of the same descriptor deleted") << "delete same fd";
}

void tst_KEpollEventDispatcher::notifierGoesInActivation()
{
    QFETCH(QString, how);
    const bool sameFd = how == QLatin1String("delete same fd");
    SocketPair first, second;
    // Both ready before the loop runs, so both are collected in one turn; whichever runs first
    // takes the other away.
    first.send();
    second.send();
    std::unique_ptr<Notifier> notifiers[2];
    int activations = 0;
    auto onActivated = [&](int self) {
        return [&, self](Notifier* notifier) {
            ++activations;
            Notifier* const other = notifiers[1 - self].get();
            if (!other)
                return;
            if (how == QLatin1String("disable"))
                other->setEnabled(false);
            else
                notifiers[1 - self].reset();
            notifier->setEnabled(false);
        };
    };
    notifiers[0] = std::make_unique<Notifier>(first.fd[0], QSocketNotifier::Read, onActivated(0));
    notifiers[1] = std::make_unique<Notifier>(
        sameFd ? first.fd[0] : second.fd[0],
        sameFd ? QSocketNotifier::Write : QSocketNotifier::Read, onActivated(1));
    runUntilMarker();
    QCOMPARE(activations, 1);
}

void tst_KEpollEventDispatcher::regularFileNotifier()
{
    // epoll refuses regular files; they are ready every turn, as poll says.
    QTemporaryFile file;
    QVERIFY(file.open());
    Notifier notifier(file.handle(), QSocketNotifier::Read,
                      [](Notifier* self) { self->setEnabled(false); });
    QTRY_COMPARE(notifier.activations, 1);
    runUntilMarker();
    QCOMPARE(notifier.activations, 1);
}

void tst_KEpollEventDispatcher::postedEvents()
{
    Counter counter;
    for (int i = 0; i < 3; ++i)
        QCoreApplication::postEvent(&counter, new QEvent(QEvent::User));
    QVERIFY(dispatcher()->hasPendingEvents());
    QCoreApplication::sendPostedEvents(&counter, QEvent::User);
    QCOMPARE(counter.delivered.load(), 3);
    QCoreApplication::postEvent(&counter, new QEvent(QEvent::User));
    QTRY_COMPARE(counter.delivered.load(), 4);
    QPointer<QObject> doomed = new QObject;
    doomed->deleteLater();
    QTRY_VERIFY(doomed.isNull());
}

void tst_KEpollEventDispatcher::crossThreadWakeUp_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("wakeUp") << "wakeUp";
    QTest::newRow("events posted by several threads") << "post";
    QTest::newRow("a nested loop told to quit") << "quit";
}

void tst_KEpollEventDispatcher::crossThreadWakeUp()
{
    QFETCH(QString, how);
    // The other threads act once this thread is about to wait with nothing else to do; a
    // wake-up that got lost would leave the wait without an end (and the test past its time).
    QSemaphore blocking;
    KEpollEventDispatcher* const mainDispatcher = dispatcher(); // instance() is per thread
    auto connection = connect(mainDispatcher, &QAbstractEventDispatcher::aboutToBlock,
                              [&] { blocking.release(); });
    QEventLoop loop;
    constexpr int kThreads = 4;
    constexpr int kPosts = 500;
    std::vector<std::thread> threads;
    if (how == QLatin1String("post")) {
        // Through the platform's hand-over wake-up, which orders the posters' writes with the
        // receiver by a lock of its own (the thread sanitizer does not see Qt's).
        int drained = 0;
        KHandOffWakeup wakeup([&] { ++drained; });
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < kPosts; ++i)
                    wakeup.post();
            });
        }
        QTRY_COMPARE(drained, kThreads * kPosts);
        for (std::thread& thread : threads)
            thread.join(); // post() has returned before the wake-up goes
        threads.clear();
    } else if (how == QLatin1String("wakeUp")) {
        while (blocking.tryAcquire()) { }
        threads.emplace_back([&] {
            blocking.acquire();
            mainDispatcher->wakeUp();
        });
        // No timer and nothing ready: only the wake-up ends this wait.
        QVERIFY(mainDispatcher->processEvents(QEventLoop::WaitForMoreEvents));
    } else {
        threads.emplace_back([&] {
            blocking.acquire();
            loop.exit(7);
        });
        QCOMPARE(loop.exec(), 7);
    }
    for (std::thread& thread : threads)
        thread.join();
    disconnect(connection);
}

void tst_KEpollEventDispatcher::processEventsFlags_data()
{
    QTest::addColumn<int>("flags");
    QTest::addColumn<bool>("notifierRuns");
    QTest::addColumn<bool>("timerRuns");
    QTest::addColumn<bool>("blocks");
    QTest::newRow("all events") << int(QEventLoop::AllEvents) << true << true << false;
    QTest::newRow("exclude socket notifiers")
        << int(QEventLoop::ExcludeSocketNotifiers) << false << true << false;
    QTest::newRow("exclude timers") << int(QEventLoop::X11ExcludeTimers) << true << false << false;
    QTest::newRow("wait for more events")
        << int(QEventLoop::WaitForMoreEvents) << true << true << true;
}

void tst_KEpollEventDispatcher::processEventsFlags()
{
    QFETCH(int, flags);
    QFETCH(bool, notifierRuns);
    QFETCH(bool, timerRuns);
    QFETCH(bool, blocks);
    // Everything is ready before the one turn: a readable socket, a due zero timer and a posted
    // event (sent whatever the flags).
    SocketPair pair;
    Notifier notifier(pair.fd[0], QSocketNotifier::Read, [&](Notifier*) { pair.drain(); });
    TimerTarget target;
    const int id = target.startTimer(0);
    Counter counter;
    QCoreApplication::postEvent(&counter, new QEvent(QEvent::User));
    pair.send();
    // The post's wake-up is taken by a turn without timers and notifiers first.
    QCoreApplication::processEvents(QEventLoop::ExcludeSocketNotifiers
                                    | QEventLoop::X11ExcludeTimers);
    QCOMPARE(counter.delivered.load(), 1);
    QCOMPARE(notifier.activations, 0);
    QCOMPARE(target.events, 0);

    QSignalSpy awake(dispatcher(), &QAbstractEventDispatcher::awake);
    QSignalSpy aboutToBlock(dispatcher(), &QAbstractEventDispatcher::aboutToBlock);
    QCOMPARE(dispatcher()->processEvents(QEventLoop::ProcessEventsFlags(flags)),
             notifierRuns || timerRuns);
    QCOMPARE(notifier.activations > 0, notifierRuns);
    QCOMPARE(target.events > 0, timerRuns);
    QCOMPARE(awake.count(), 1);
    QCOMPARE(aboutToBlock.count(), blocks ? 1 : 0);
    target.killTimer(id);
}

void tst_KEpollEventDispatcher::nestedLoop()
{
    // A notifier's handler runs a loop of its own; in it, other notifiers, timers and posted
    // events run, and the outer loop goes on once it ends.
    SocketPair outer, inner;
    bool innerRan = false;
    bool timerRan = false;
    Counter counter;
    Notifier innerNotifier(inner.fd[0], QSocketNotifier::Read, [&](Notifier*) {
        inner.drain();
        innerRan = true;
    });
    Notifier outerNotifier(outer.fd[0], QSocketNotifier::Read, [&](Notifier* self) {
        outer.drain();
        self->setEnabled(false);
        QEventLoop nested;
        QTimer::singleShot(5, [&] {
            timerRan = true;
            inner.send();
            QCoreApplication::postEvent(&counter, new QEvent(QEvent::User));
        });
        QTimer poll;
        connect(&poll, &QTimer::timeout, [&] {
            if (innerRan && counter.delivered == 1)
                nested.quit();
        });
        poll.start(1);
        nested.exec();
    });
    outer.send();
    QTRY_VERIFY(innerRan && timerRan && counter.delivered == 1);
    QCOMPARE(outerNotifier.activations, 1);
    // The outer loop still serves the inner notifier.
    inner.send();
    QTRY_COMPARE(innerNotifier.activations, 2);
}

int main(int argc, char* argv[])
{
    QCoreApplication::setEventDispatcher(new KEpollEventDispatcher);
    QCoreApplication app(argc, argv);
    tst_KEpollEventDispatcher test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_kepolleventdispatcher.moc"
