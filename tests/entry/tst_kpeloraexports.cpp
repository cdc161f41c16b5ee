// The exports as a host reaches them: libpelora.so loaded at run time, "request" and
// "UninitPeloraServer" resolved by name, the scripted plug-in answering. The first test must be
// the process's first request.

#include "pelora.h"

#include "kresultrecorder.h"
#include "testplugins.h"

#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLibrary>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

using kpelora::KPeloraIpcResult;
using kpelora::KPeloraPushArg;
using kresultrecorder::Observed;
using kresultrecorder::recorder;

namespace {

QString json(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// The data object travels as compact JSON text inside argMap, not as a nested map, so {"pieces":5}
// reaches the plug-in as a string that it has to parse itself.
KPeloraPushArg makeArg(const QString& action, const QString& taskId, const QJsonObject& data)
{
    KPeloraPushArg arg;
    arg.action = action;
    arg.argMap.insert(QStringLiteral("taskId"), taskId);
    arg.argMap.insert(QStringLiteral("data"), json(data));
    return arg;
}

// Reads the piece number back out of the JSON text under "data". A missing entry, text that does
// not parse and a "seq" that is no integer all give -1, which can never equal an expected number,
// as those count from 0.
int seqOf(const KPeloraIpcResult& result)
{
    const QJsonDocument piece =
        QJsonDocument::fromJson(result.resultMap.value(QStringLiteral("data")).toString().toUtf8());
    return piece.object().value(QStringLiteral("seq")).toInt(-1);
}

} // namespace

class TestKPeloraExports : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void concurrentFirstRequestsBuildOneHandler();
    void refusalArrivesBeforeRequestReturns();
    void piecesArriveOnTheRequesterThreadInOrder();
    void emptyCallbackIsRefused();
    void uninitChangesNothing();

private:
    // Destroying a QLibrary does not unload its library, so the two function pointers below stay
    // usable until the process ends.
    QLibrary m_module;
    // Null until initTestCase resolves it. When initTestCase fails, QtTest runs none of the test
    // functions, so no test calls through a null pointer.
    PeloraRequestFn m_request = nullptr;
    PeloraUninitServerFn m_uninit = nullptr;
    std::unique_ptr<testplugins::PluginAccess> m_plugin;
};

void TestKPeloraExports::initTestCase()
{
#ifdef Q_OS_WIN
    m_module.setFileName(qEnvironmentVariable("PELORA_TEST_BIN")
                         + QStringLiteral("/bin/libpelora.dll"));
#else
    m_module.setFileName(qEnvironmentVariable("PELORA_TEST_BIN")
                         + QStringLiteral("/lib/libpelora.so"));
#endif
    QVERIFY2(m_module.load(), qPrintable(m_module.errorString()));
    // resolve looks the plain name up in the symbol table. A function exported under a C++ mangled
    // name would give null here, which the two checks below report.
    m_request = reinterpret_cast<PeloraRequestFn>(m_module.resolve("request"));
    m_uninit = reinterpret_cast<PeloraUninitServerFn>(m_module.resolve("UninitPeloraServer"));
    QVERIFY2(m_request, "the module exports \"request\" undecorated");
    QVERIFY2(m_uninit, "the module exports \"UninitPeloraServer\" undecorated");

    m_plugin = std::make_unique<testplugins::PluginAccess>(
        testplugins::libraryPath(QStringLiteral("scripted")));
    QVERIFY2(m_plugin->isLoaded(), qPrintable(m_plugin->errorString()));
}

// Holds two threads at a gate, lets both call request together, and then reads from the plug-in's
// counters and the log how many handlers were built for the two calls.
void TestKPeloraExports::concurrentFirstRequestsBuildOneHandler()
{
    // When another test function has already made a request, the handler exists and there is no
    // race left to observe. Calling qSkip directly only records the skip, so the return is needed
    // to leave the function.
    if (m_plugin->counter("created") != 0) {
        QTest::qSkip("needs to make the process's first request", __FILE__, __LINE__);
        return;
    }
    // Capturing starts before the threads do, so the init line counted at the end cannot be
    // missed.
    testplugins::LogCapture log;

    // Two host threads (not started by Qt, each with its own event loop) make their first request
    // at the same moment; each gets its piece on its own thread.
    std::mutex gateMutex;
    std::condition_variable gate;
    bool open = false;
    // Each Side is written by its own thread alone and read here after join, which is why the
    // plain members need no lock.
    struct Side
    {
        std::shared_ptr<Observed> observed = std::make_shared<Observed>();
        QThread* thread = nullptr;
        bool returned = false;
    };
    Side sides[2];

    const auto host = [&](Side& side, const QString& taskId) {
        // For a thread that Qt did not start, currentThread makes a QThread object to stand for
        // it. The pointer is later compared with the one the callback recorded, and is not
        // followed after the thread has ended.
        side.thread = QThread::currentThread();
        {
            std::unique_lock<std::mutex> lock(gateMutex);
            // The predicate covers a thread that gets here after notify_all: it finds open already
            // true and goes on instead of waiting for a signal that has passed.
            gate.wait(lock, [&open] { return open; });
        }
        side.returned = m_request(makeArg(QStringLiteral("send_completion_msg"), taskId,
                                          QJsonObject{{QStringLiteral("pieces"), 1}}),
                                  recorder(side.observed));
        // The piece comes through this thread's event loop, so the loop has to run here. The
        // recorder does not end the loop; the 5 ms timer looks at the count and does so, also when
        // request returned false and no piece will come.
        QEventLoop loop;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &loop, [&loop, &side]() {
            if (side.observed->count() > 0 || !side.returned)
                loop.quit();
        });
        poll.start(5);
        // Bounds the wait, so that a lost piece fails the count check below instead of leaving
        // join hanging.
        QTimer::singleShot(20000, &loop, &QEventLoop::quit);
        loop.exec();
    };
    std::thread first(host, std::ref(sides[0]), QStringLiteral("race-1"));
    std::thread second(host, std::ref(sides[1]), QStringLiteral("race-2"));
    {
        std::lock_guard<std::mutex> lock(gateMutex);
        open = true;
    }
    gate.notify_all();
    first.join();
    second.join();

    for (Side& side : sides) {
        QVERIFY(side.returned);
        QCOMPARE(side.observed->count(), 1);
        QCOMPARE(side.observed->threads.first(), side.thread);
    }
    // One client created for two invokes shows that both requests went through the same handler.
    QCOMPARE(m_plugin->counter("created"), 1);
    QCOMPARE(m_plugin->counter("invokes"), 2);
    // The list's count matches whole lines, so the trailing space is part of what is compared.
    QCOMPARE(log.lines().count(QStringLiteral("KPeloraServerHandler::init ")), 1);
}

// The action differs from the known one only in its capital S, so this also shows that names are
// matched by case. No event loop runs between the call and the checks: the refusal must come by a
// direct call. The return value is still true, since the caller did get an answer.
void TestKPeloraExports::refusalArrivesBeforeRequestReturns()
{
    const auto observed = std::make_shared<Observed>();
    KPeloraPushArg arg = makeArg(QStringLiteral("Send_completion_msg"), QStringLiteral("r1"), {});
    arg.contextMap.insert(QStringLiteral("socketDescriptor"), QStringLiteral("5"));

    QVERIFY(m_request(arg, recorder(observed)));
    QCOMPARE(observed->count(), 1);
    QCOMPARE(observed->threads.first(), QThread::currentThread());
    QCOMPARE(observed->results.first().state, 4);
    QVERIFY(observed->results.first().resultMap.isEmpty());
    // By now the callback and any copies made of it are gone, so a refused request leaves nothing
    // behind.
    QCOMPARE(observed->destroyed.load(), 1);
}

void TestKPeloraExports::piecesArriveOnTheRequesterThreadInOrder()
{
    const int pieces = 5;
    const auto observed = std::make_shared<Observed>();
    QVERIFY(m_request(makeArg(QStringLiteral("send_completion_msg"), QStringLiteral("p1"),
                              QJsonObject{{QStringLiteral("pieces"), pieces}}),
                      recorder(observed)));
    // This does not depend on how fast the plug-in is: results for this thread wait for its event
    // loop, which has not run since the call.
    QVERIFY2(observed->count() == 0, "the plug-in answers from its own thread, after the call");

    QTRY_COMPARE_WITH_TIMEOUT(observed->count(), pieces, 20000);
    for (int seq = 0; seq < pieces; ++seq) {
        const KPeloraIpcResult& result = observed->results.at(seq);
        QCOMPARE(observed->threads.at(seq), QThread::currentThread());
        QCOMPARE(result.state, 0);
        QCOMPARE(seqOf(result), seq);
        QCOMPARE(result.resultMap.value(QStringLiteral("taskId")).toString(), QStringLiteral("p1"));
        // Only the last piece carries the finished mark: of five pieces, the one with seq 4.
        QCOMPARE(result.resultMap.value(QStringLiteral("msg_finished")).toBool(),
                 seq == pieces - 1);
    }
    QTRY_COMPARE_WITH_TIMEOUT(observed->destroyed.load(), 1, 20000);
    // The count noted when the callback object went equals the number of pieces, so it was not
    // released while a result was still to come.
    QCOMPARE(observed->deliveredAtDestruction.load(), pieces);
}

void TestKPeloraExports::emptyCallbackIsRefused()
{
    testplugins::LogCapture log;
    // Earlier tests have raised the counter already, so the check compares with this value and not
    // with zero.
    const int invokes = m_plugin->counter("invokes");
    QVERIFY(!m_request(makeArg(QStringLiteral("send_completion_msg"), QStringLiteral("e1"), {}),
                       kpelora::ResultCallback()));
    QCOMPARE(m_plugin->counter("invokes"), invokes);
    QVERIFY2(log.lines().isEmpty(), qPrintable(log.lines().join(QLatin1Char('\n'))));
}

void TestKPeloraExports::uninitChangesNothing()
{
    m_uninit();
    m_uninit();
    const auto observed = std::make_shared<Observed>();
    QVERIFY(m_request(makeArg(QStringLiteral("send_completion_msg"), QStringLiteral("u1"),
                              QJsonObject{{QStringLiteral("pieces"), 2}}),
                      recorder(observed)));
    QTRY_COMPARE_WITH_TIMEOUT(observed->count(), 2, 20000);
    // Still the one client of this process: the two uninit calls neither destroyed it nor made the
    // next request build another.
    QCOMPARE(m_plugin->counter("created"), 1);
    QCOMPARE(m_plugin->counter("destroyed"), 0);
}

QTEST_GUILESS_MAIN(TestKPeloraExports)
#include "tst_kpeloraexports.moc"
