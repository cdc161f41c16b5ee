#ifndef TESTPLUGINS_H
#define TESTPLUGINS_H

// What tests share to drive the test plug-ins: where each one is built, access to the extra
// exports of a loaded one, and a capture of the platform logger's lines.

#include "kxloggerlite.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLibrary>
#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>
#include <string>

namespace testplugins {

// The folder to put in PELORA_ADDONS_BASE for the plug-in called name ("complete", "no-create",
// "no-destroy", "null-create", "scripted"; "absent" holds no plug-in).
inline QString folder(const QString& name)
{
    return qEnvironmentVariable("PELORA_TEST_BIN") + QStringLiteral("/tests/plugins/") + name;
}

inline QString libraryPath(const QString& name)
{
#ifdef Q_OS_WIN
    return folder(name) + QStringLiteral("/addons/mirvane.dll");
#else
    return folder(name) + QStringLiteral("/addons/libmirvane.so");
#endif
}

// The extra exports of a test plug-in. Loading the file that the module's loader loads gives the
// same library, so the counters are the ones the module's calls move. Never unloads it.
class PluginAccess
{
public:
    explicit PluginAccess(const QString& path)
        : m_library(path)
    {
        m_library.load();
    }

    bool isLoaded() const { return m_library.isLoaded(); }
    QString errorString() const { return m_library.errorString(); }

    // "created", "destroyed" or "invokes"; -1 when the plug-in has no counters.
    int counter(const char* name)
    {
        using Fn = int (*)(const char*);
        const auto fn = reinterpret_cast<Fn>(m_library.resolve("TestPluginCounter"));
        return fn ? fn(name) : -1;
    }

    // One object per invoke since load or the last reset (scripted plug-in only).
    QJsonArray records()
    {
        using Fn = void (*)(QByteArray*);
        const auto fn = reinterpret_cast<Fn>(m_library.resolve("TestPluginRecords"));
        QByteArray text;
        if (fn)
            fn(&text);
        return QJsonDocument::fromJson(text).array();
    }

    void reset()
    {
        using Fn = void (*)();
        if (const auto fn = reinterpret_cast<Fn>(m_library.resolve("TestPluginReset")))
            fn();
    }

    // Calls every stashed stream callback with flag; how many returned true, or -1.
    int flushStash(bool flag)
    {
        using Fn = int (*)(bool);
        const auto fn = reinterpret_cast<Fn>(m_library.resolve("TestPluginFlushStash"));
        return fn ? fn(flag) : -1;
    }

    // Pieces delivered so far by the unjoined threads of the scripted plug-in, or -1.
    int unjoinedCalls()
    {
        using Fn = int (*)();
        const auto fn = reinterpret_cast<Fn>(m_library.resolve("TestPluginUnjoinedCalls"));
        return fn ? fn() : -1;
    }

    // Stops and joins the unjoined threads of the scripted plug-in.
    void stopUnjoined()
    {
        using Fn = void (*)();
        if (const auto fn = reinterpret_cast<Fn>(m_library.resolve("TestPluginStopUnjoined")))
            fn();
    }

    // The last client passed to "DestroyChatClient" (simple plug-ins only).
    const void* lastDestroyed()
    {
        using Fn = const void* (*)();
        const auto fn = reinterpret_cast<Fn>(m_library.resolve("TestPluginLastDestroyed"));
        return fn ? fn() : nullptr;
    }

private:
    QLibrary m_library;
};

// Collects the lines written under one tag while it exists. Thread-safe.
class LogCapture
{
public:
    explicit LogCapture(const std::wstring& tag = L"Mirvane")
        : m_state(std::make_shared<State>())
    {
        const std::shared_ptr<State> state = m_state;
        KxLoggerLite::setSink([state, tag](const std::wstring& lineTag, const std::wstring& line) {
            if (lineTag != tag)
                return;
            std::lock_guard<std::mutex> lock(state->mutex);
            state->lines.append(QString::fromStdWString(line));
        });
    }

    ~LogCapture() { KxLoggerLite::setSink({}); }

    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    QStringList lines() const
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        return m_state->lines;
    }

    // The lines so far, and forgets them.
    QStringList take()
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        QStringList lines;
        lines.swap(m_state->lines);
        return lines;
    }

private:
    struct State
    {
        std::mutex mutex;
        QStringList lines;
    };
    std::shared_ptr<State> m_state;
};

} // namespace testplugins

#endif // TESTPLUGINS_H
