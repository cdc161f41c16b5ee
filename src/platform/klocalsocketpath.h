#ifndef KLOCALSOCKETPATH_H
#define KLOCALSOCKETPATH_H

#include "quen_export.h"

#include <QString>

// Where a named local socket lives. Servers listen and clients connect on the same path, found
// by the same checks.
//
// The folder is $XDG_RUNTIME_DIR when that is an absolute path to a directory (not a symbolic
// link) owned by the effective user, with no access for group or others. Otherwise (also when
// it is unset) it is a private folder of our own, <private base>/pelora-<euid> (the base is
// /tmp unless the caller names another one): created with mode 0700 when absent, and checked
// the same way each time; when anything about it is off, there is no folder at all (the
// error says what is off). Nothing here follows a symbolic link.
//
// On Windows a local socket is a named pipe: a name becomes \\.\pipe\<name> (one that starts
// with that prefix stays as it is), and the folder (<private base>/pelora, the base being
// %LOCALAPPDATA% unless the caller names another one; made when absent, refused when it is not
// a directory or is a reparse point) holds only the servers' lock files. The peer's user is
// the user of its process's token, compared by SID.
class QUEN_EXPORT KLocalSocketPath
{
public:
    struct Location
    {
        QString path;     // the folder, or the socket path in it; empty when refused
        QString error;    // why there is no path
        QString fallback; // why $XDG_RUNTIME_DIR (when set) was not used; empty otherwise

        bool isValid() const { return !path.isEmpty(); }
    };

    // The base of the private folder when the caller names none.
    static QString defaultPrivateBase();

    // The runtime folder as above. An empty privateBase means defaultPrivateBase().
    static Location runtimeFolder(const QString& privateBase = QString());

    // name inside runtimeFolder(privateBase); an absolute name is the caller's own choice and
    // is returned as it stands, with no folder checked.
    static Location locate(const QString& name, const QString& privateBase = QString());

    // locate(name).path; *error (when given) says why it is empty.
    static QString resolve(const QString& name, QString* error = nullptr);

    // Who is at the other end of the connected local socket fd: its effective user and, where
    // the system tells it (SO_PEERCRED on Linux), its process id (0 otherwise). The one place
    // that asks: the server's peer check, the client's server check and the listener probe.
    struct PeerCredentials
    {
        bool known = false; // false: error holds errno (Windows: the system's error code)
        qint64 uid = -1;    // -1 on Windows, where a user is a SID
        qint64 pid = 0;
        int error = 0;
        bool sameUser = false; // known, and the peer runs as this process's effective user
    };
    static PeerCredentials peerCredentials(qintptr fd);

    // For a client connected on fd to the socket at path: true when the process that listens
    // there runs as this process's effective user (SO_PEERCRED on Linux). Otherwise false, and
    // *error says so ("the socket PATH is served by user N, not by this user"); *serverUid
    // (when given) gets the listener's user, or -1 when it cannot be told.
    static bool checkServerUser(qintptr fd, const QString& path, QString* error,
                                qint64* serverUid = nullptr);
};

#endif // KLOCALSOCKETPATH_H
