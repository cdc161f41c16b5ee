#ifndef KLOCALSOCKETPATH_H
#define KLOCALSOCKETPATH_H

#include "quen_export.h"

#include <QString>

// Where a named local socket lives. Servers listen and clients connect on the same path.
class QUEN_EXPORT KLocalSocketPath
{
public:
    // $XDG_RUNTIME_DIR/name when XDG_RUNTIME_DIR is set (a per-user folder); otherwise name
    // itself, which QLocalServer and QLocalSocket place in their own default folder.
    static QString resolve(const QString& name);
};

#endif // KLOCALSOCKETPATH_H
