#include "kxloggerlite.h"

#include <QByteArray>
#include <QLoggingCategory>
#include <QString>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

namespace {

struct Category
{
    explicit Category(const std::wstring& tag)
        : name(QByteArrayLiteral("pelora.") + QString::fromStdWString(tag).toUtf8())
        , category(name.constData())
    {
    }
    QByteArray name; // outlives category, which keeps a pointer to it
    QLoggingCategory category;
};

struct LoggerState
{
    std::mutex mutex;
    std::map<std::wstring, std::unique_ptr<Category>> categories;
    std::shared_ptr<const KxLoggerLite::Sink> sink;
    std::atomic<bool> hasSink{false};
};

LoggerState& state()
{
    static LoggerState s;
    return s;
}

// Categories are made once per tag and kept for the life of the process, so Qt's registry of
// categories never sees one go away.
QLoggingCategory& categoryFor(LoggerState& s, const std::wstring& tag)
{
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.categories.find(tag);
    if (it == s.categories.end())
        it = s.categories.emplace(tag, std::make_unique<Category>(tag)).first;
    return it->second->category;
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
    const QLoggingCategory& category = categoryFor(s, tag);
    if (category.isInfoEnabled())
        QMessageLogger(nullptr, 0, nullptr, category.categoryName()).info().noquote()
            << QString::fromStdWString(message);
}

bool KxLoggerLite::isEnabled(const std::wstring& tag)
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
