/*
 * Checks on which thread a KPeloraResultHandOff runs the callback it wraps, in what order, and
 * when it lets the callback go. Each test wraps a recorder, calls the hand-off from the same or
 * another thread, and reads the outcome from the shared Observed. A call on the receiving thread
 * delivers at once, while one from elsewhere waits for that thread's event loop, so the tests run
 * the loop before they expect such a result. Once the QThread object of the requesting thread is
 * gone, results are dropped, but the callback is still destroyed once.
 */
#include "kpeloraresulthandoff.h"

#include "kresultrecorder.h"
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

using kpelora::KPeloraIpcResult;
using kresultrecorder::Observed;
using kresultrecorder::recorder;

namespace {

KPeloraIpcResult piece(int seq)
{
    KPeloraIpcResult result(kpelora::StatePiece);
    result.resultMap.insert(QStringLiteral("seq"), seq);
    return result;
}

} // namespace

class TestKPeloraResultHandOff : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void sameThreadDeliversAtOnce();
    void otherThreadDeliversInOrder();
    void threadStartedByQThreadDeliversToItsObjectsThread();
    void threadNotStartedByQtDeliversToItself();
    void callbackDestroyedOnceAfterLastDelivery();
    void droppedWhenThreadObjectIsGone_data();
    void droppedWhenThreadObjectIsGone();
};

void TestKPeloraResultHandOff::sameThreadDeliversAtOnce()
{
    const auto observed = std::make_shared<Observed>();
    const KPeloraResultHandOff handOff(recorder(observed));

    // A full push result goes in, context included, and the recorder gets a KPeloraIpcResult.
    // State and resultMap are the parts checked on arrival.
    kpelora::KPeloraPushResult pushed;
    pushed.state = kpelora::StateRefused;
    pushed.resultMap.insert(QStringLiteral("k"), 1);
    pushed.contextMap.insert(QStringLiteral("socketDescriptor"), QStringLiteral("3"));
    handOff(pushed);

    QCOMPARE(observed->count(), 1);
    QCOMPARE(observed->threads.first(), QThread::currentThread());
    QCOMPARE(observed->results.first().state, 4);
    QCOMPARE(observed->results.first().resultMap, pushed.resultMap);
}

void TestKPeloraResultHandOff::otherThreadDeliversInOrder()
{
    const auto observed = std::make_shared<Observed>();
    kpelora::ResultCallback handOff = KPeloraResultHandOff(recorder(observed));

    // Initialised with a constant, so the lambda below may read it without capturing it.
    const int pieces = 200;
    std::thread producer([handOff = std::move(handOff)]() mutable {
        for (int seq = 0; seq < pieces; ++seq)
            handOff(piece(seq));
        // Lets go of the producer's hand-off while its results are still queued; the queued
        // deliveries then have to keep the callback alive by themselves.
        handOff = nullptr;
    });
    producer.join();
    // The producer has ended and this thread's event loop has not run yet, so a count above zero
    // would mean that the callback ran on the producer's thread.
    QVERIFY2(observed->count() == 0, "results from another thread wait for the event loop");

    QTRY_COMPARE_WITH_TIMEOUT(observed->count(), pieces, 20000);
    for (int seq = 0; seq < pieces; ++seq) {
        QCOMPARE(observed->results.at(seq).resultMap.value(QStringLiteral("seq")).toInt(), seq);
        QCOMPARE(observed->threads.at(seq), QThread::currentThread());
    }
    QTRY_COMPARE_WITH_TIMEOUT(observed->destroyed.load(), 1, 20000);
}

void TestKPeloraResultHandOff::threadStartedByQThreadDeliversToItsObjectsThread()
{
    const auto observed = std::make_shared<Observed>();
    // The QThread object is created here, so its thread affinity is this thread: results of a
    // request made inside it come here, even when produced inside it.
    std::unique_ptr<QThread> worker(QThread::create([observed]() {
        const KPeloraResultHandOff handOff(recorder(observed));
        handOff(piece(0));
    }));
    worker->start();
    QVERIFY(worker->wait(20000));
    // The worker has ended without ever running an event loop of its own, so the result can only
    // arrive through this thread's loop.
    QTRY_COMPARE_WITH_TIMEOUT(observed->count(), 1, 20000);
    QCOMPARE(observed->threads.first(), QThread::currentThread());
}

// The QThread object that Qt makes for a foreign thread belongs to that same thread, unlike one
// built with QThread::create. The results therefore go to the requester, which has to run an event
// loop to get them.
void TestKPeloraResultHandOff::threadNotStartedByQtDeliversToItself()
{
    const auto observed = std::make_shared<Observed>();
    // Carries the hand-off out of the thread that made it, so that this thread can act as the
    // producer.
    std::promise<kpelora::ResultCallback> made;
    std::future<kpelora::ResultCallback> handOff = made.get_future();
    QThread* requester = nullptr;

    std::thread thread([&made, &requester, observed]() {
        requester = QThread::currentThread();
        made.set_value(KPeloraResultHandOff(recorder(observed)));
        QEventLoop loop;
        QTimer timer;
        QObject::connect(&timer, &QTimer::timeout, &loop, [&loop, observed]() {
            if (observed->count() == 1)
                loop.quit();
        });
        timer.start(5);
        // Ends the loop after 20 seconds at the latest, so a lost result shows as a wrong count
        // and not as a join that never returns.
        QTimer::singleShot(20000, &loop, &QEventLoop::quit);
        loop.exec();
    });

    kpelora::ResultCallback callback = handOff.get();
    callback(piece(0));
    callback = nullptr;
    thread.join();

    QCOMPARE(observed->count(), 1);
    QCOMPARE(observed->threads.first(), requester);
}

void TestKPeloraResultHandOff::callbackDestroyedOnceAfterLastDelivery()
{
    const auto observed = std::make_shared<Observed>();
    kpelora::ResultCallback handOff = KPeloraResultHandOff(recorder(observed));
    kpelora::ResultCallback copy = handOff;

    // The body is mutable because it clears the two hand-offs one after the other, with a call on
    // the copy in between: destroying one must not end the callback for the other.
    std::thread producer([handOff = std::move(handOff), copy = std::move(copy)]() mutable {
        handOff(piece(0));
        copy(piece(1));
        handOff = nullptr;
        copy(piece(2));
        copy = nullptr;
    });
    producer.join();
    QVERIFY2(observed->destroyed == 0, "queued deliveries keep the callback alive");

    QTRY_COMPARE_WITH_TIMEOUT(observed->destroyed.load(), 1, 20000);
    QCOMPARE(observed->deliveredAtDestruction.load(), 3);
    // Gives a delivery or a second destruction that is still pending the chance to show itself
    // before the last check.
    QCoreApplication::processEvents();
    QCOMPARE(observed->destroyed.load(), 1);
}

void TestKPeloraResultHandOff::droppedWhenThreadObjectIsGone_data()
{
    QTest::addColumn<bool>("queuedFirst");
    QTest::newRow("result sent after the thread object is gone") << false;
    QTest::newRow("result queued, then the thread object is gone") << true;
}

void TestKPeloraResultHandOff::droppedWhenThreadObjectIsGone()
{
    QFETCH(bool, queuedFirst);
    const auto observed = std::make_shared<Observed>();
    kpelora::ResultCallback handOff;
    // QThread::wait orders the thread's end inside Qt, where the thread sanitizer cannot see
    // it; the flag makes the hand-over of handOff visible.
    std::atomic<bool> made{false};
    // Made inside the worker, the hand-off is bound to the worker's QThread object, which the test
    // can then delete while this thread lives on.
    auto worker = std::unique_ptr<QThread>(QThread::create([&handOff, &made, observed]() {
        handOff = KPeloraResultHandOff(recorder(observed));
        made.store(true, std::memory_order_release);
    }));
    worker->start();
    QVERIFY(worker->wait(20000));
    QVERIFY(made.load(std::memory_order_acquire));
    QVERIFY(handOff);

    if (queuedFirst) {
        std::thread producer([&handOff]() { handOff(piece(0)); });
        // Joining first makes sure that the result is queued before the QThread object is deleted.
        producer.join();
        worker.reset();
    } else {
        worker.reset();
        std::thread producer([&handOff]() { handOff(piece(0)); });
        producer.join();
        // Sent from the thread on which the QThread object lived: the direct path has to drop its
        // result as well, not just the queued one.
        handOff(piece(1));
    }
    handOff = nullptr;
    // A result wrongly left in the queue would be delivered here and make the count below differ
    // from 0.
    QCoreApplication::processEvents();

    QCOMPARE(observed->count(), 0);
    QCOMPARE(observed->destroyed.load(), 1);
}

QTEST_GUILESS_MAIN(TestKPeloraResultHandOff)
#include "tst_kpeloraresulthandoff.moc"
