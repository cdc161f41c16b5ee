/*
 * Loads shared libraries at run time and keeps them registered by name in one process-wide
 * instance. A caller whose paths are relative gives the base folder first, then loads a library
 * under a name and later fetches it by that name. One mutex guards the registry and the base
 * folder; a load holds it from lookup to insert, so two threads asking for one name cannot both
 * load it.
 */
#include "klibraries.h"

#include "kquenlog_p.h"

#include <QDir>
#include <QFileInfo>
#include <QMutexLocker>

#if defined(Q_OS_WIN)
#include <windows.h>
#elif defined(Q_OS_UNIX)
#include <dlfcn.h>
#endif

namespace {

void log(const QString& message)
{
    kquen::log([&message] { return message; });
}

} // namespace

KLibraries* KLibraries::getInstance()
{
    static KLibraries instance;
    return &instance;
}

void KLibraries::setAddonsBase(const QString& folder)
{
    KLibraries* const self = getInstance();
    QMutexLocker lock(&self->m_mutex);
    // Copied: the loader outlives the module that gives the folder.
    const QString copy(folder.constData(), folder.size());
    // An empty QDir path means the working directory, so an empty folder is kept empty instead of
    // being made absolute; loads then still refuse relative paths.
    self->m_base = copy.isEmpty() ? QString() : QDir(copy).absolutePath();
}

QString KLibraries::addonsBase()
{
    KLibraries* const self = getInstance();
    QMutexLocker lock(&self->m_mutex);
    return self->m_base;
}

QString KLibraries::folderOf(const void* address)
{
#ifdef Q_OS_UNIX
    Dl_info object{};
    if (dladdr(address, &object) && object.dli_fname && *object.dli_fname)
        return QFileInfo(QString::fromLocal8Bit(object.dli_fname)).absolutePath();
#elif defined(Q_OS_WIN)
    HMODULE module = nullptr;
    wchar_t file[MAX_PATH];
    if (::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS
                                 | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                             static_cast<LPCWSTR>(address), &module)) {
        const DWORD length = ::GetModuleFileNameW(module, file, MAX_PATH);
        // A path that does not fit is cut short and reported with a length of MAX_PATH; the result
        // is then empty rather than a wrong folder.
        if (length > 0 && length < MAX_PATH)
            return QFileInfo(QString::fromWCharArray(file, int(length))).absolutePath();
    }
#else
    Q_UNUSED(address);
#endif
    return {};
}

bool KLibraries::processIsEnding()
{
#ifdef Q_OS_WIN
    using Query = BOOLEAN(WINAPI*)();
    // Looked up once, on the first call; when the function is not found, the answer is false.
    static const Query query = reinterpret_cast<Query>(reinterpret_cast<void (*)()>(
        ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "RtlDllShutdownInProgress")));
    return query && query();
#else
    return false;
#endif
}

bool KLibraries::loadPluginByDllName(const QString& name, const QString& dllName,
                                     const QString& path)
{
    QMutexLocker lock(&m_mutex);
    // The name alone decides: a second call with another path returns true and loads nothing.
    if (m_libraries.contains(name))
        return true;

    // The loader outlives the module that calls it, which may be unloaded first: keep no string
    // whose characters live in the caller's static data (a QStringLiteral).
    const QString key(name.constData(), name.size());
    QString file(path.constData(), path.size());
    if (QDir::isRelativePath(path)) {
        const QString base = m_base;
        if (base.isEmpty()) {
            log(QStringLiteral("KLibraries::loadPluginByDllName no folder to resolve %1 against")
                    .arg(path));
            return false;
        }
        // With base "/opt/app", "./addons/mirvane" becomes "/opt/app/addons/mirvane".
        file = QDir::cleanPath(base + QLatin1Char('/') + path);
    }

    auto library = QSharedPointer<QLibrary>::create(file);
    // A failed load registers nothing, so a later call with the same name tries again.
    if (!library->load()) {
        log(QStringLiteral("KLibraries::loadPluginByDllName cannot load %1: %2")
                .arg(dllName, library->errorString()));
        return false;
    }
    m_libraries.insert(key, library);
    return true;
}

QSharedPointer<QLibrary> KLibraries::itemref(const QString& name) const
{
    QMutexLocker lock(&m_mutex);
    return m_libraries.value(name);
}
