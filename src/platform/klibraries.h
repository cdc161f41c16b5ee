#ifndef KLIBRARIES_H
#define KLIBRARIES_H

#include "quen_export.h"

#include <QLibrary>
#include <QMap>
#include <QMutex>
#include <QSharedPointer>
#include <QString>

// The process-wide plug-in loader.
//
// A plug-in is loaded once and registered under a name; it stays loaded for the rest of the
// process (nothing is ever unloaded, so resolved entry points stay valid). A relative path is
// resolved against the base folder that its user gives (setAddonsBase), never against the
// working directory; without one, relative paths are refused. Suffix and prefix are left to
// QLibrary, so "./addons/mirvane" finds "addons/libmirvane.so".
//
// The one instance is a function-local static, owned by the process; thread-safe.
class QUEN_EXPORT KLibraries
{
public:
    // The process-wide loader; never null on this platform.
    static KLibraries* getInstance();

    // Loads the library at path and registers it under name. True when a library is loaded and
    // registered under name afterwards (also when it already was). dllName is the library's
    // own name, kept for messages.
    bool loadPluginByDllName(const QString& name, const QString& dllName, const QString& path);

    // The library registered under name, shared with the loader, or null.
    QSharedPointer<QLibrary> itemref(const QString& name) const;

    // The folder against which relative plug-in paths are resolved (made absolute); empty
    // until one is given. Affects later loads only.
    static void setAddonsBase(const QString& folder);
    static QString addonsBase();

    // The folder of the loaded object (shared library or program) that holds address, or an
    // empty string when the system cannot tell.
    static QString folderOf(const void* address);

    // True while the process is ending (Windows: ExitProcess is detaching the DLLs; its other
    // threads are gone by then, and a teardown that waits for one of them would wait forever).
    // Always false on POSIX systems, where a library's teardown at exit runs as at any unload.
    static bool processIsEnding();

private:
    KLibraries() = default;

    mutable QMutex m_mutex;
    QMap<QString, QSharedPointer<QLibrary>> m_libraries;
    QString m_base;
};

#endif // KLIBRARIES_H
