#include "klibraries.h"

#include "kquenlog_p.h"

#include <QDir>
#include <QFileInfo>
#include <QMutexLocker>

#ifdef Q_OS_UNIX
#include <dlfcn.h>
#include <link.h>
#endif

namespace {

#ifdef Q_OS_UNIX
// The folder of the loaded object whose file name starts with prefix, or an empty string.
int findObject(struct dl_phdr_info* info, size_t, void* data)
{
    auto* found = static_cast<QString*>(data);
    if (!info->dlpi_name || !*info->dlpi_name)
        return 0;
    const QFileInfo file(QString::fromLocal8Bit(info->dlpi_name));
    if (!file.fileName().startsWith(QLatin1String("libpelora.so")))
        return 0;
    *found = file.absolutePath();
    return 1;
}

QString folderOfModule()
{
    QString folder;
    dl_iterate_phdr(&findObject, &folder);
    if (!folder.isEmpty())
        return folder;
    // The module is not loaded as a shared object (tests link its code directly): use the
    // folder of this library, which is installed beside it.
    Dl_info self{};
    if (dladdr(reinterpret_cast<void*>(&folderOfModule), &self) && self.dli_fname)
        return QFileInfo(QString::fromLocal8Bit(self.dli_fname)).absolutePath();
    return {};
}
#else
QString folderOfModule()
{
    return {};
}
#endif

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

QString KLibraries::addonsBase()
{
    const QByteArray base = qgetenv("PELORA_ADDONS_BASE");
    if (!base.isEmpty())
        return QDir(QString::fromLocal8Bit(base)).absolutePath();
    return folderOfModule();
}

bool KLibraries::loadPluginByDllName(const QString& name, const QString& dllName,
                                     const QString& path)
{
    QMutexLocker lock(&m_mutex);
    if (m_libraries.contains(name))
        return true;

    // The loader outlives the module that calls it, which may be unloaded first: keep no string
    // whose characters live in the caller's static data (a QStringLiteral).
    const QString key(name.constData(), name.size());
    QString file(path.constData(), path.size());
    if (QDir::isRelativePath(path)) {
        const QString base = addonsBase();
        if (base.isEmpty()) {
            log(QStringLiteral("KLibraries::loadPluginByDllName no folder to resolve %1 against")
                    .arg(path));
            return false;
        }
        file = QDir::cleanPath(base + QLatin1Char('/') + path);
    }

    auto library = QSharedPointer<QLibrary>::create(file);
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
