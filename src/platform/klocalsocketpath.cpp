#include "klocalsocketpath.h"

// What does not depend on the system; klocalsocketpath_unix.cpp and klocalsocketpath_win.cpp
// hold the rest.

QString KLocalSocketPath::resolve(const QString& name, QString* error)
{
    const Location location = locate(name);
    if (error)
        *error = location.error;
    return location.path;
}
