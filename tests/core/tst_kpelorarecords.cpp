/*
 * Checks the value semantics of the kpelora argument and result records: what a
 * default-constructed one holds, what survives when a push record is narrowed to its smaller base,
 * and whether copies can be changed separately. Each test builds its own records on the stack, so
 * the tests share no state and can run in any order.
 */
#include "kpelorarecords.h"

#include <QtTest>

using kpelora::KPeloraArgBase;
using kpelora::KPeloraIpcResult;
using kpelora::KPeloraPushArg;
using kpelora::KPeloraPushResult;

class TestKPeloraRecords : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test finds tests as private slots through the meta-object, so a function declared outside
    // this section would not be run.
    void defaults();
    void pushResultPassedAsResult();
    void leadingPartCopy();
    void copiesAreIndependent();
};

void TestKPeloraRecords::defaults()
{
    const KPeloraPushArg arg;
    QVERIFY(arg.action.isEmpty());
    QVERIFY(arg.argMap.isEmpty());
    QVERIFY(arg.contextMap.isEmpty());

    const KPeloraIpcResult result;
    // An unfilled result starts at 9, so it can't be mistaken for StatePiece, which is 0.
    QCOMPARE(result.state, 9);
    QVERIFY(result.resultMap.isEmpty());

    const KPeloraPushResult pushed;
    QCOMPARE(pushed.state, 9);
    QVERIFY(pushed.resultMap.isEmpty());
    QVERIFY(pushed.contextMap.isEmpty());

    const KPeloraIpcResult refused(kpelora::StateRefused);
    QCOMPARE(refused.state, 4);
    QVERIFY(refused.resultMap.isEmpty());
}

void TestKPeloraRecords::pushResultPassedAsResult()
{
    KPeloraPushResult pushed;
    pushed.state = kpelora::StatePiece;
    pushed.resultMap.insert(QStringLiteral("data"), QStringLiteral("{}"));
    pushed.contextMap.insert(QStringLiteral("socketDescriptor"), QStringLiteral("12"));

    // What a receiver keeps of a result is a KPeloraIpcResult: state and map, no context.
    KPeloraIpcResult kept;
    // The parameter binds to the base part of the pushed result, so the assignment copies state
    // and resultMap and leaves contextMap behind.
    const kpelora::ResultCallback callback = [&kept](const KPeloraIpcResult& result) {
        kept = result;
    };
    callback(pushed);

    QCOMPARE(kept.state, 0);
    QCOMPARE(kept.resultMap, pushed.resultMap);
    static_assert(sizeof(kept) == sizeof(KPeloraIpcResult), "a kept result has no context");
}

void TestKPeloraRecords::leadingPartCopy()
{
    KPeloraPushArg arg;
    arg.action = QStringLiteral("send_completion_msg");
    arg.argMap.insert(QStringLiteral("taskId"), QStringLiteral("t1"));
    arg.contextMap.insert(QStringLiteral("socketDescriptor"), QStringLiteral("7"));

    const KPeloraArgBase leading = arg;
    QCOMPARE(leading.action, arg.action);
    QCOMPARE(leading.argMap, arg.argMap);

    // The cast selects construction from the base; passing arg itself would pick the copy
    // constructor and bring the "socketDescriptor" entry along.
    const KPeloraPushArg rebuilt(static_cast<const KPeloraArgBase&>(arg));
    QCOMPARE(rebuilt.action, arg.action);
    QCOMPARE(rebuilt.argMap, arg.argMap);
    QVERIFY2(rebuilt.contextMap.isEmpty(), "the leading part carries no context");
}

void TestKPeloraRecords::copiesAreIndependent()
{
    KPeloraPushArg arg;
    arg.action = QStringLiteral("a");
    arg.argMap.insert(QStringLiteral("k"), 1);
    arg.contextMap.insert(QStringLiteral("c"), QStringLiteral("1"));
    KPeloraPushArg argCopy = arg;
    argCopy.action = QStringLiteral("b");
    // Qt maps share their data until one is written to; this insert replaces 1 with 2 in the copy
    // alone, and arg must still read 1.
    argCopy.argMap.insert(QStringLiteral("k"), 2);
    argCopy.contextMap.clear();
    QCOMPARE(arg.action, QStringLiteral("a"));
    QCOMPARE(arg.argMap.value(QStringLiteral("k")).toInt(), 1);
    QCOMPARE(arg.contextMap.value(QStringLiteral("c")), QStringLiteral("1"));

    KPeloraPushResult pushed;
    pushed.state = 0;
    pushed.resultMap.insert(QStringLiteral("k"), 1);
    pushed.contextMap.insert(QStringLiteral("c"), QStringLiteral("1"));
    KPeloraPushResult pushedCopy = pushed;
    pushedCopy.state = 4;
    pushedCopy.resultMap.remove(QStringLiteral("k"));
    pushedCopy.contextMap.insert(QStringLiteral("c"), QStringLiteral("2"));
    QCOMPARE(pushed.state, 0);
    QCOMPARE(pushed.resultMap.value(QStringLiteral("k")).toInt(), 1);
    QCOMPARE(pushed.contextMap.value(QStringLiteral("c")), QStringLiteral("1"));

    // Slicing must also give an independent map: writing 3 here leaves 1 in pushed.
    KPeloraIpcResult sliced = pushed;
    sliced.resultMap.insert(QStringLiteral("k"), 3);
    QCOMPARE(pushed.resultMap.value(QStringLiteral("k")).toInt(), 1);
}

// The guiless main creates a QCoreApplication, so the test needs no display.
QTEST_GUILESS_MAIN(TestKPeloraRecords)
#include "tst_kpelorarecords.moc"
