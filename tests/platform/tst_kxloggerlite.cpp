// KxLoggerLite: lines through Qt's logging under "pelora.<tag>", and the capturing sink.

#include "kxloggerlite.h"

#include <QtTest>

#include <fcntl.h>
#include <unistd.h>

#include <mutex>

#include <thread>
#include <vector>

namespace {

// Drives KxLoggerLite's static functions and checks what comes out at three places: a Qt message
// handler that appends to one shared list, a sink set by the test, and standard error redirected
// to a file. The tests set filter rules, install a handler or sink, write lines and compare the
// result. Rules and handler belong to the whole process, so init() empties the list before a test
// and cleanup() undoes the settings after it. The list has a mutex because lines can arrive from
// several threads at once.
struct Captured
{
    std::mutex mutex;
    QStringList lines;
};

Captured& captured()
{
    // Built on first use; the language makes this initialisation happen once even when several
    // threads get here together.
    static Captured c;
    return c;
}

void captureMessages(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    Captured& c = captured();
    std::lock_guard<std::mutex> lock(c.mutex);
    // The category and the message go in through one arg() call, so a "%1" inside either is kept
    // as text. An info line "one" under the tag quen is stored as "4 pelora.quen one", since
    // QtInfoMsg is 4.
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
    void bufferedStandardError();
};

void tst_KxLoggerLite::init()
{
    std::lock_guard<std::mutex> lock(captured().mutex);
    captured().lines.clear();
}

// A failing QCOMPARE or QVERIFY returns from the test at once, so the sink or handler it had
// installed is removed here.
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
    // U+1F600 lies outside the 16-bit range: two units in a QString, but a single wchar_t where
    // that type has 32 bits. The row shows that the conversion keeps it whole.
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
    // The handler takes the same mutex that is locked next; with it still installed, a message
    // logged under that lock would block this thread on itself.
    qInstallMessageHandler(nullptr);

    std::lock_guard<std::mutex> lock(captured().mutex);
    // Compares the whole list, so a duplicate or an extra line fails as well as a missing one.
    QCOMPARE(captured().lines,
             QStringList{QStringLiteral("%1 pelora.%2 %3").arg(int(QtInfoMsg)).arg(tag, message)});
}

void tst_KxLoggerLite::sinkSeesEveryLine()
{
    // Qt's logging off for the category: the sink still sees the line, Qt's handler does not.
    QLoggingCategory::setFilterRules(QStringLiteral("pelora.*=false"));
    qInstallMessageHandler(captureMessages);
    QList<QPair<QString, QString>> seen;
    // The sink refers to a local variable, so it has to be removed before this function returns.
    KxLoggerLite::setSink([&seen](const std::wstring& tag, const std::wstring& message) {
        seen.append({QString::fromStdWString(tag), QString::fromStdWString(message)});
    });
    KxLoggerLite::writeInfo(L"kpeloraipc", L"one");
    KxLoggerLite::writeInfo(L"quen", L"two");
    KxLoggerLite::setSink({});
    KxLoggerLite::writeInfo(L"quen", L"after removal");
    qInstallMessageHandler(nullptr);

    const QList<QPair<QString, QString>> expected{
        {QStringLiteral("kpeloraipc"), QStringLiteral("one")},
        {QStringLiteral("quen"), QStringLiteral("two")}};
    QCOMPARE(seen, expected);
    std::lock_guard<std::mutex> lock(captured().mutex);
    QVERIFY2(captured().lines.isEmpty(), qPrintable(captured().lines.join(QLatin1Char('\n'))));
}

void tst_KxLoggerLite::isEnabledFollowsRulesAndSink()
{
    QLoggingCategory::setFilterRules(QStringLiteral("pelora.*=false"));
    QVERIFY(!KxLoggerLite::isEnabled(L"quen"));
    // A sink that does nothing is enough: its presence alone must turn the tag on while the rules
    // say off.
    KxLoggerLite::setSink([](const std::wstring&, const std::wstring&) {});
    QVERIFY(KxLoggerLite::isEnabled(L"quen"));
    KxLoggerLite::setSink({});
    QVERIFY(!KxLoggerLite::isEnabled(L"quen"));
    // The last matching rule wins, so info lines of quen are on while other tags stay off.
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
            // Odd threads share the tag quen and even ones get tag0, tag2, tag4 and tag6, so both
            // shared and separate categories are used concurrently.
            const std::wstring tag = t % 2 ? L"quen" : L"tag" + std::to_wstring(t);
            for (int i = 0; i < lines; ++i) {
                if (KxLoggerLite::isEnabled(tag))
                    KxLoggerLite::writeInfo(tag, L"line " + std::to_wstring(i));
            }
        });
    }
    // Joined before the sink goes, so all 8 * 200 = 1600 lines meet it, and sunk can then be read
    // without the mutex.
    for (std::thread& worker : workers)
        worker.join();
    KxLoggerLite::setSink({});
    qInstallMessageHandler(nullptr);
    QCOMPARE(sunk, threads * lines);
    std::lock_guard<std::mutex> lock(captured().mutex);
    QCOMPARE(captured().lines.size(), threads * lines);
}

// Standard error sent to a file for the life of the object.
class StandardErrorToFile
{
public:
    explicit StandardErrorToFile(const QString& path)
        : m_saved(::dup(STDERR_FILENO))
    {
        // After dup2 descriptor 2 refers to the file by itself, so fd can be closed.
        const int fd =
            ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~StandardErrorToFile()
    {
        // Flushed while descriptor 2 still leads to the file; after the dup2 below, waiting lines
        // would go to the original standard error.
        KxLoggerLite::flush();
        qInstallMessageHandler(nullptr);
        ::dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
    }

private:
    const int m_saved;
};

void tst_KxLoggerLite::bufferedStandardError()
{
    // Declared before the redirection and so destroyed after it: standard error is restored before
    // the folder is removed.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("stderr"));
    const auto contents = [&path] {
        QFile file(path);
        QString text =
            file.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(file.readAll()) : QString();
#ifdef Q_OS_WIN
        // Standard error is in text mode there: each line ends in CR LF.
        text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
#endif
        return text;
    };
    QLoggingCategory::setFilterRules(QStringLiteral("pelora.*=true"));
    StandardErrorToFile redirected(path);
    KxLoggerLite::bufferStandardError();

    // Info lines wait in the buffer; a warning writes them, in order, and itself at once.
    KxLoggerLite::writeInfo(L"quen", L"one");
    KxLoggerLite::writeInfo(L"quen", L"two");
    QCOMPARE(contents(), QString());
    qWarning("a warning");
    // The warning has no prefix because qWarning() uses Qt's default category.
    QCOMPARE(contents(), QStringLiteral("pelora.quen: one\npelora.quen: two\na warning\n"));

    // A line of another thread reaches the file while this thread's loop runs; so does a line
    // of this thread once its loop has nothing left to do.
    const auto runLoopUntil = [&contents](const QString& text) {
        // Reads the file every 5 ms while the loop runs, and returns a last check because the loop
        // may also have ended by the time limit.
        QEventLoop loop;
        QTimer check;
        QObject::connect(&check, &QTimer::timeout, &loop, [&] {
            if (contents().endsWith(text))
                loop.quit();
        });
        check.start(5);
        QTimer::singleShot(10000, &loop, &QEventLoop::quit); // bound only: the check below fails
        loop.exec();
        return contents().endsWith(text);
    };
    std::thread([] { KxLoggerLite::writeInfo(L"quen", L"from a thread"); }).join();
    QVERIFY(runLoopUntil(QStringLiteral("pelora.quen: from a thread\n")));
    KxLoggerLite::writeInfo(L"quen", L"idle");
    QVERIFY(runLoopUntil(QStringLiteral("pelora.quen: idle\n")));

    // Many lines go out in a few writes, none lost; flush() writes the rest.
    for (int i = 0; i < 1000; ++i)
        KxLoggerLite::writeInfo(L"quen", L"many " + std::to_wstring(i));
    KxLoggerLite::flush();
    const QStringList lines = contents().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // The five earlier lines are "one", "two", the warning, "from a thread" and "idle".
    QCOMPARE(lines.size(), 5 + 1000);
    QCOMPARE(lines.last(), QStringLiteral("pelora.quen: many 999"));
}

int main(int argc, char** argv)
{
    // The tests set their own logging rules; the rules from the environment would win over them.
    qunsetenv("QT_LOGGING_RULES");
    // The event loop and timers in bufferedStandardError() need an application object.
    QCoreApplication app(argc, argv);
    tst_KxLoggerLite test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_kxloggerlite.moc"
