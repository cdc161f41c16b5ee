/*
 * Checks that responseChatMsg calls the given callback directly on the thread that calls it,
 * handing on state and resultMap unchanged. No event loop runs in these tests, so a result that
 * was queued instead would never be seen. An empty callback makes the method return false.
 */
#include "kpeloraserverforprocess.h"

#include <QThread>
#include <QtTest>

using kpelora::KPeloraIpcResult;
using kpelora::KPeloraPushResult;

class TestKPeloraServerForProcess : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void passesTheResultPartOnTheCallingThread();
    void emptyCallbackIsRefused();
};

void TestKPeloraServerForProcess::passesTheResultPartOnTheCallingThread()
{
    KPeloraServerForProcess* const server = KPeloraServerForProcess::instance();
    QVERIFY(server);
    // Repeated calls give the same object, so callers need not keep the pointer.
    QCOMPARE(KPeloraServerForProcess::instance(), server);

    KPeloraPushResult pushed;
    pushed.state = kpelora::StatePiece;
    pushed.resultMap.insert(QStringLiteral("data"), QStringLiteral("{\"seq\":1}"));
    pushed.resultMap.insert(QStringLiteral("msg_finished"), false);
    pushed.contextMap.insert(QStringLiteral("socketDescriptor"), QStringLiteral("9"));

    QList<KPeloraIpcResult> seen;
    QList<QThread*> threads;
    // Captures the locals by reference and takes no lock: the producer alone writes to them, and
    // this thread reads them after the wait below.
    const kpelora::ResultCallback callback = [&](const KPeloraIpcResult& result) {
        seen.append(result);
        threads.append(QThread::currentThread());
    };

    // Any thread may call it; the callback runs on the caller's.
    bool returned = false;
    QThread* producerThread = nullptr;
    std::unique_ptr<QThread> producer(QThread::create([&]() {
        producerThread = QThread::currentThread();
        returned = server->responseChatMsg(pushed, callback);
    }));
    producer->start();
    // Has to succeed before anything is read; until the producer has ended, the lists may still be
    // changing.
    QVERIFY(producer->wait(20000));

    QVERIFY(returned);
    QCOMPARE(seen.size(), 1);
    QCOMPARE(threads.first(), producerThread);
    QCOMPARE(seen.first().state, 0);
    QCOMPARE(seen.first().resultMap, pushed.resultMap);
}

void TestKPeloraServerForProcess::emptyCallbackIsRefused()
{
    KPeloraPushResult pushed;
    pushed.state = kpelora::StatePiece;
    QVERIFY2(
        !KPeloraServerForProcess::instance()->responseChatMsg(pushed, kpelora::ResultCallback()),
        "an empty callback cannot take a result");
}

QTEST_GUILESS_MAIN(TestKPeloraServerForProcess)
#include "tst_kpeloraserverforprocess.moc"
