/*
 * Installs a sink in the static logger for the object's lifetime and stores each line as
 * "tag|message" for tests to search. One mutex guards the list, so lines may arrive from other
 * threads during a query.
 */
#ifndef TESTLOG_H
#define TESTLOG_H

#include "kxloggerlite.h"

#include <mutex>
#include <QString>
#include <QStringList>

// Captures the platform logger's lines while it exists.
class TestLog
{
public:
    TestLog()
    {
        // The sink holds this, so the object must not be copied and must clear the sink when
        // destroyed.
        KxLoggerLite::setSink([this](const std::wstring& tag, const std::wstring& message) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lines.append(QString::fromStdWString(tag) + QLatin1Char('|')
                           + QString::fromStdWString(message));
        });
    }
    ~TestLog() { KxLoggerLite::setSink({}); }
    TestLog(const TestLog&) = delete;
    TestLog& operator=(const TestLog&) = delete;

    // Lines ("tag|message") that contain text.
    QStringList matching(const QString& text) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines.filter(text);
    }
    // Takes no lock itself: matching() does, and std::mutex is not recursive.
    int count(const QString& text) const { return matching(text).size(); }
    QStringList lines() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }

private:
    mutable std::mutex m_mutex;
    QStringList m_lines;
};

#endif // TESTLOG_H
