// KxLoggerLite: lines through Qt's logging under "pelora.<tag>", and the capturing sink.

#include "kxloggerlite.h"

#include <QtTest>

#include <mutex>

#include <thread>
#include <vector>

namespace {

struct Captured
{
    std::mutex mutex;
    QStringList lines;
};

Captured& captured()
{
    static Captured c;
    return c;
}

void captureMessages(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    Captured& c = captured();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.lines.append(QStringLiteral("%1 %2 %3")
                       .arg(int(type))
                       .arg(QString::fromUtf8(context.category ? context.category : ""), message));
}

} // namespace

class tst_KxLoggerLite : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void lineReachesQtLogging_data();
    void lineReachesQtLogging();
    void sinkSeesEveryLine();
    void isEnabledFollowsRulesAndSink();
    void linesFromManyThreads();
};

void tst_KxLoggerLite::init()
{
    std::lock_guard<std::mutex> lock(captured().mutex);
    captured().lines.clear();
}

void tst_KxLoggerLite::cleanup()
{
    KxLoggerLite::setSink({});
    qInstallMessageHandler(nullptr);
    QLoggingCategory::setFilterRules(QString());
}

void tst_KxLoggerLite::lineReachesQtLogging_data()
{
    QTest::addColumn<QString>("tag");
    QTest::addColumn<QString>("message");
    QTest::newRow("plain") << QStringLiteral("quen") << QStringLiteral("Class::function text");
    QTest::newRow("wide characters")
        << QStringLiteral("Mirvane") << QStringLiteral(u"f r\u00e9sum\u00e9 \u4e2d\U0001F600");
}

void tst_KxLoggerLite::lineReachesQtLogging()
{
    QFETCH(QString, tag);
    QFETCH(QString, message);
    QLoggingCategory::setFilterRules(QStringLiteral("pelora.*=true"));
    qInstallMessageHandler(captureMessages);
    KxLoggerLite::writeInfo(tag.toStdWString(), message.toStdWString());
    qInstallMessageHandler(nullptr);

    std::lock_guard<std::mutex> lock(captured().mutex);
    QCOMPARE(captured().lines,
             QStringList{QStringLiteral("%1 pelora.%2 %3").arg(int(QtInfoMsg)).arg(tag, message)});
}

void tst_KxLoggerLite::sinkSeesEveryLine()
{
    // Qt's logging off for the category: the sink still sees the line, Qt's handler does not.
    QLoggingCategory::setFilterRules(QStringLiteral("pelora.*=false"));
    qInstallMessageHandler(captureMessages);
    QList<QPair<QString, QString>> seen;
    KxLoggerLite::setSink([&seen](const std::wstring& tag, const std::wstring& message) {
        seen.append({QString::fromStdWString(tag), QString::fromStdWString(message)});
    });
    KxLoggerLite::writeInfo(L"kpeloraipc", L"one");
    KxLoggerLite::writeInfo(L"quen", L"two");
    KxLoggerLite::setSink({});
    KxLoggerLite::writeInfo(L"quen", L"after removal");
    qInstallMessageHandler(nullptr);

    const QList<QPair<QString, QString>> expected{{QStringLiteral("kpeloraipc"), QStringLiteral("one")},
                                                  {QStringLiteral("quen"), QStringLiteral("two")}};
    QCOMPARE(seen, expected);
    std::lock_guard<std::mutex> lock(captured().mutex);
    QVERIFY2(captured().lines.isEmpty(), qPrintable(captured().lines.join(QLatin1Char('\n'))));
}

void tst_KxLoggerLite::isEnabledFollowsRulesAndSink()
{
    QLoggingCategory::setFilterRules(QStringLiteral("pelora.*=false"));
    QVERIFY(!KxLoggerLite::isEnabled(L"quen"));
    KxLoggerLite::setSink([](const std::wstring&, const std::wstring&) {});
    QVERIFY(KxLoggerLite::isEnabled(L"quen"));
    KxLoggerLite::setSink({});
    QVERIFY(!KxLoggerLite::isEnabled(L"quen"));
    QLoggingCategory::setFilterRules(QStringLiteral("pelora.*=false\npelora.quen.info=true"));
    QVERIFY(KxLoggerLite::isEnabled(L"quen"));
    QVERIFY(!KxLoggerLite::isEnabled(L"other"));
}

void tst_KxLoggerLite::linesFromManyThreads()
{
    QLoggingCategory::setFilterRules(QStringLiteral("pelora.*=true"));
    qInstallMessageHandler(captureMessages);
    std::mutex mutex;
    int sunk = 0;
    KxLoggerLite::setSink([&](const std::wstring&, const std::wstring&) {
        std::lock_guard<std::mutex> lock(mutex);
        ++sunk;
    });
    constexpr int threads = 8;
    constexpr int lines = 200;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t] {
            const std::wstring tag = t % 2 ? L"quen" : L"tag" + std::to_wstring(t);
            for (int i = 0; i < lines; ++i) {
                if (KxLoggerLite::isEnabled(tag))
                    KxLoggerLite::writeInfo(tag, L"line " + std::to_wstring(i));
            }
        });
    }
    for (std::thread& worker : workers)
        worker.join();
    KxLoggerLite::setSink({});
    qInstallMessageHandler(nullptr);
    QCOMPARE(sunk, threads * lines);
    std::lock_guard<std::mutex> lock(captured().mutex);
    QCOMPARE(captured().lines.size(), threads * lines);
}

int main(int argc, char** argv)
{
    // The tests set their own logging rules; the rules from the environment would win over them.
    qunsetenv("QT_LOGGING_RULES");
    QCoreApplication app(argc, argv);
    tst_KxLoggerLite test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_kxloggerlite.moc"
