#include "kxloggerlite.h"

#include <QByteArray>
#include <QLoggingCategory>
#include <QString>

#include <atomic>
#include <memory>
#include <mutex>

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
    for (auto& slot : s.categories) {
        Category* category = slot.load(std::memory_order_acquire);
        if (!category)
            break;
        if (category->tag == tag)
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

} // namespace

void KxLoggerLite::writeInfo(const std::wstring& tag, const std::wstring& message)
{
    LoggerState& s = state();
    if (const auto sink = currentSink(s))
        (*sink)(tag, message);
    const QLoggingCategory& category = categoryFor(s, tag.c_str());
    if (category.isInfoEnabled())
        QMessageLogger(nullptr, 0, nullptr, category.categoryName()).info().noquote()
            << QString::fromStdWString(message);
}

void KxLoggerLite::writeWarning(const std::wstring& tag, const std::wstring& message)
{
    LoggerState& s = state();
    if (const auto sink = currentSink(s))
        (*sink)(tag, message);
    const QLoggingCategory& category = categoryFor(s, tag.c_str());
    if (category.isWarningEnabled())
        QMessageLogger(nullptr, 0, nullptr, category.categoryName()).warning().noquote()
            << QString::fromStdWString(message);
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
