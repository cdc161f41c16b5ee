#include "kxloggerlite.h"

#include "khandoffwakeup.h"

#include <QAbstractEventDispatcher>
#include <QByteArray>
#include <QCoreApplication>
#include <QLoggingCategory>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QThread>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <cwchar>
#include <mutex>

#include <unistd.h>

namespace {

struct Category
{
    explicit Category(const std::wstring& categoryTag)
        : tag(categoryTag)
        , name(QByteArrayLiteral("pelora.") + QString::fromStdWString(categoryTag).toUtf8())
        , category(name.constData())
    {
    }
    const std::wstring tag;
    const QByteArray name; // outlives category, which keeps a pointer to it
    QLoggingCategory category;
};

// Categories are made once per tag and kept for the life of the process (Qt's registry of
// categories never sees one go away). They sit in a fixed table that is read without a lock:
// a slot, once filled, never changes, so the per-line check is a few atomic loads and string
// compares. Only adding a tag takes the mutex.
constexpr int maxCategories = 32;

struct LoggerState
{
    std::mutex mutex;
    std::atomic<Category*> categories[maxCategories] = {};
    Category* overflow = nullptr; // shared by tags past the table's size
    std::shared_ptr<const KxLoggerLite::Sink> sink;
    std::atomic<bool> hasSink{false};
};

LoggerState& state()
{
    static LoggerState s;
    return s;
}

QLoggingCategory& categoryFor(LoggerState& s, const wchar_t* tag)
{
    // The tag's length once, then a length check and one memory compare per slot: this runs
    // for every line that might be written, enabled or not.
    const std::size_t length = std::wcslen(tag);
    for (auto& slot : s.categories) {
        Category* category = slot.load(std::memory_order_acquire);
        if (!category)
            break;
        if (category->tag.size() == length && std::wmemcmp(category->tag.data(), tag, length) == 0)
            return category->category;
    }
    std::lock_guard<std::mutex> lock(s.mutex);
    for (auto& slot : s.categories) {
        Category* category = slot.load(std::memory_order_relaxed);
        if (!category) {
            category = new Category(tag);
            slot.store(category, std::memory_order_release);
            return category->category;
        }
        if (category->tag == tag)
            return category->category;
    }
    if (!s.overflow)
        s.overflow = new Category(L"other");
    return s.overflow->category;
}

std::shared_ptr<const KxLoggerLite::Sink> currentSink(LoggerState& s)
{
    if (!s.hasSink.load(std::memory_order_acquire))
        return {};
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.sink;
}

// The buffer behind bufferStandardError. Made once and never destroyed: lines may be written
// while statics are being destroyed, and the exit flush runs from atexit.
class BufferedStandardError
{
public:
    static BufferedStandardError& instance()
    {
        static BufferedStandardError* const writer = new BufferedStandardError;
        return *writer;
    }

    void install()
    {
        std::call_once(m_installed, [this] {
            m_flusher = new KHandOffWakeup([this] { flush(); });
            if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance())
                QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, m_flusher,
                                 [this] { flush(); });
            std::atexit([] { BufferedStandardError::instance().flush(); });
        });
        qInstallMessageHandler(&BufferedStandardError::handle);
    }

    void flush()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        writeOutLocked();
    }

private:
    // Past this many bytes the buffer is written at once.
    static constexpr int flushBytes = 8192;

    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message)
    {
        instance().append(type, qFormatLogMessage(type, context, message));
    }

    void append(QtMsgType type, const QString& line)
    {
        const QByteArray bytes = line.toLocal8Bit();
        bool post = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            const bool wasEmpty = m_buffer.isEmpty();
            m_buffer.append(bytes);
            m_buffer.append('\n');
            if (type != QtDebugMsg && type != QtInfoMsg) {
                writeOutLocked();
            } else if (m_buffer.size() >= flushBytes) {
                writeOutLocked();
            } else if (wasEmpty && m_flusher && QThread::currentThread() != m_flusher->thread()) {
                // The loop that flushes may be idle already: it is told to write soon.
                post = true;
            }
        }
        if (post)
            m_flusher->post();
    }

    void writeOutLocked()
    {
        const char* data = m_buffer.constData();
        qsizetype left = m_buffer.size();
        while (left > 0) {
            const ssize_t written = ::write(STDERR_FILENO, data, static_cast<size_t>(left));
            if (written < 0 && errno == EINTR)
                continue;
            // Nowhere to write: the lines are dropped, as an unwritable stderr drops them.
            if (written <= 0)
                break;
            data += written;
            left -= written;
        }
        m_buffer.resize(0); // keeps the reserved capacity
    }

    BufferedStandardError() { m_buffer.reserve(2 * flushBytes); }

    std::once_flag m_installed;
    std::mutex m_mutex;
    QByteArray m_buffer;
    // Lives on the installing thread, never deleted; its wake-up flushes there.
    KHandOffWakeup* m_flusher = nullptr;
};

} // namespace

void KxLoggerLite::bufferStandardError()
{
    BufferedStandardError::instance().install();
}

void KxLoggerLite::flush()
{
    BufferedStandardError::instance().flush();
}

namespace {

// One line: to the installed sink, then through the tag's category when it is on for the level.
void writeLine(const std::wstring& tag, const std::wstring& message, QtMsgType level)
{
    LoggerState& s = state();
    if (const auto sink = currentSink(s))
        (*sink)(tag, message);
    const QLoggingCategory& category = categoryFor(s, tag.c_str());
    if (!category.isEnabled(level))
        return;
    const QMessageLogger logger(nullptr, 0, nullptr, category.categoryName());
    (level == QtWarningMsg ? logger.warning() : logger.info()).noquote()
        << QString::fromStdWString(message);
}

} // namespace

void KxLoggerLite::writeInfo(const std::wstring& tag, const std::wstring& message)
{
    writeLine(tag, message, QtInfoMsg);
}

void KxLoggerLite::writeWarning(const std::wstring& tag, const std::wstring& message)
{
    writeLine(tag, message, QtWarningMsg);
}

bool KxLoggerLite::isEnabled(const std::wstring& tag)
{
    return isEnabled(tag.c_str());
}

bool KxLoggerLite::isEnabled(const wchar_t* tag)
{
    LoggerState& s = state();
    return s.hasSink.load(std::memory_order_acquire) || categoryFor(s, tag).isInfoEnabled();
}

void KxLoggerLite::setSink(Sink sink)
{
    LoggerState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.sink = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
    s.hasSink.store(static_cast<bool>(s.sink), std::memory_order_release);
}
