#ifndef KLOGCAPTURE_H
#define KLOGCAPTURE_H

#include <QString>
#include <QStringList>

#include <functional>
#include <mutex>

// Captures the platform logger's lines for a test: installs a sink while it exists. Lines
// arrive on any thread; the hook, when set, is called on the writing thread after the line is
// stored.
class KLogCapture
{
public:
    using Hook = std::function<void(const QString& tag, const QString& line)>;

    KLogCapture();
    ~KLogCapture();
    KLogCapture(const KLogCapture&) = delete;
    KLogCapture& operator=(const KLogCapture&) = delete;

    // Lines written under tag, in the order they were written.
    QStringList lines(const QString& tag = QStringLiteral("kpeloraipc")) const;
    // How many lines under "kpeloraipc" are exactly line.
    int count(const QString& line) const;
    // How many lines under "kpeloraipc" begin with prefix.
    int countPrefix(const QString& prefix) const;
    void clear();
    void setHook(Hook hook);

private:
    void append(const QString& tag, const QString& line);

    mutable std::mutex m_mutex;
    QList<QPair<QString, QString>> m_lines;
    Hook m_hook;
};

#endif // KLOGCAPTURE_H
