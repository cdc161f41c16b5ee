#include "klocalsocketpath.h"

#include <QDir>

QString KLocalSocketPath::resolve(const QString& name)
{
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (runtime.isEmpty())
        return name;
    return QDir(QString::fromLocal8Bit(runtime)).filePath(name);
}
