#ifndef KSCRIPTEDPLUGINPROBE_H
#define KSCRIPTEDPLUGINPROBE_H

#include "klibraries.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLibrary>

// What the scripted test plug-in that the module's loader loaded reports about itself, read
// through its extra exports. For the server tests, in process or with the module loaded.
namespace kservertest {

// The scripted plug-in's counters ("created", "destroyed", "invokes"); -1 when not loaded.
inline int pluginCounter(const char* name)
{
    const QSharedPointer<QLibrary> library =
        KLibraries::getInstance()->itemref(QStringLiteral("mirvane"));
    if (!library)
        return -1;
    using Counter = int (*)(const char*);
    const auto counter = reinterpret_cast<Counter>(library->resolve("TestPluginCounter"));
    return counter ? counter(name) : -1;
}

// One object per invoke since the plug-in was loaded.
inline QJsonArray pluginRecords()
{
    const QSharedPointer<QLibrary> library =
        KLibraries::getInstance()->itemref(QStringLiteral("mirvane"));
    if (!library)
        return {};
    using Records = void (*)(QByteArray*);
    const auto records = reinterpret_cast<Records>(library->resolve("TestPluginRecords"));
    if (!records)
        return {};
    QByteArray text;
    records(&text);
    return QJsonDocument::fromJson(text).array();
}

// Calls every stashed stream callback once with flag ("TestPluginFlushStash"); how many
// returned true, or -1 when not loaded.
inline int pluginFlushStash(bool flag)
{
    const QSharedPointer<QLibrary> library =
        KLibraries::getInstance()->itemref(QStringLiteral("mirvane"));
    if (!library)
        return -1;
    using Flush = int (*)(bool);
    const auto flush = reinterpret_cast<Flush>(library->resolve("TestPluginFlushStash"));
    return flush ? flush(flag) : -1;
}

// Pieces delivered so far by the scripted plug-in's unjoined threads ("TestPluginUnjoinedCalls"),
// or -1 when not loaded.
inline int pluginUnjoinedCalls()
{
    const QSharedPointer<QLibrary> library =
        KLibraries::getInstance()->itemref(QStringLiteral("mirvane"));
    if (!library)
        return -1;
    using Calls = int (*)();
    const auto calls = reinterpret_cast<Calls>(library->resolve("TestPluginUnjoinedCalls"));
    return calls ? calls() : -1;
}

// Stops and joins the scripted plug-in's unjoined threads ("TestPluginStopUnjoined").
inline void pluginStopUnjoined()
{
    const QSharedPointer<QLibrary> library =
        KLibraries::getInstance()->itemref(QStringLiteral("mirvane"));
    if (!library)
        return;
    using Stop = void (*)();
    if (const auto stop = reinterpret_cast<Stop>(library->resolve("TestPluginStopUnjoined")))
        stop();
}

// Drops the records and the stash ("TestPluginReset").
inline void pluginReset()
{
    const QSharedPointer<QLibrary> library =
        KLibraries::getInstance()->itemref(QStringLiteral("mirvane"));
    if (!library)
        return;
    using Reset = void (*)();
    if (const auto reset = reinterpret_cast<Reset>(library->resolve("TestPluginReset")))
        reset();
}

} // namespace kservertest

#endif // KSCRIPTEDPLUGINPROBE_H
