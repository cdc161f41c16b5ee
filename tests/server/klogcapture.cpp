/*
 * Each line the logger passes to the sink goes through append(), which stores it with its tag
 * under the mutex that the readers take too. The counting methods work on the copy that lines()
 * returns, so they compare without holding the lock.
 */
#include "klogcapture.h"

#include "kxloggerlite.h"

KLogCapture::KLogCapture()
{
    KxLoggerLite::setSink([this](const std::wstring& tag, const std::wstring& message) {
        append(QString::fromStdWString(tag), QString::fromStdWString(message));
    });
}

KLogCapture::~KLogCapture()
{
    KxLoggerLite::setSink({});
}

QStringList KLogCapture::lines(const QString& tag) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    QStringList found;
    for (const auto& line : m_lines) {
        if (line.first == tag)
            found.append(line.second);
    }
    return found;
}

int KLogCapture::count(const QString& line) const
{
    return lines().count(line);
}

int KLogCapture::countPrefix(const QString& prefix) const
{
    int found = 0;
    for (const QString& line : lines()) {
        if (line.startsWith(prefix))
            ++found;
    }
    return found;
}

void KLogCapture::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.clear();
}

void KLogCapture::setHook(Hook hook)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hook = std::move(hook);
}

void KLogCapture::append(const QString& tag, const QString& line)
{
    // The hook is copied under the lock and called after it is released, so a hook may call
    // lines() or setHook() without deadlocking on the non-recursive mutex.
    Hook hook;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.append(qMakePair(tag, line));
        hook = m_hook;
    }
    if (hook)
        hook(tag, line);
}
