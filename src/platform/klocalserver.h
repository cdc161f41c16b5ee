#ifndef KLOCALSERVER_H
#define KLOCALSERVER_H

#include "quen_export.h"

#include <QObject>
#include <QString>

#include <memory>

class KIPCServerConnection;
class KLocalServerPrivate;

// A named local-socket server.
//
// It listens on an AF_UNIX stream socket of its own at KLocalSocketPath::locate(name): the socket
// file has mode 0600 and lives in the checked runtime folder (see KLocalSocketPath); when that
// folder is refused, the server logs why and does not serve. While serving it holds an exclusive
// lock on "<socket path>.lock" (opened without following a link, and refused unless it is a
// regular file of this user; the file is left in place), so that of two servers started at once
// for one path exactly one serves. A socket file already at the path is removed only after a
// non-blocking connect to it has been refused; when a live process answers on it (or something
// that is not a socket is there), the server logs that and does not take the name over. Every
// accepted peer must run as this process's effective user (SO_PEERCRED on Linux); any other
// peer is closed at once with one log line.
//
// The listener is never given up while serving. When accepting fails because descriptors ran
// out (EMFILE, ENFILE), the server logs it once, closes each waiting connection at once with the
// help of a spare descriptor kept for that (or pauses accepting for a moment when even that
// fails), and logs once more when accepting works again; the socket file stays. With a cap on
// live connections (setMaxConnections), a connection past it is closed at once; the first one of
// each run of refusals is logged.
//
// For each accepted connection, incomingConnection asks createConnection for the object that
// serves it and starts that connection. The server keeps a reference to every live connection
// and lets go of it, after connectionFinished has been handled, with a queued call. Nothing
// here waits for a socket.
//
// A listening socket made by someone else (socket activation: the service manager binds and
// listens, then starts the process with the socket as a descriptor) can be served instead of
// one of the server's own: adopt takes it when it is a listening AF_UNIX stream socket bound at
// the server's path. Such a socket's file belongs to whoever made it: stop closes the
// descriptor and leaves the file in place. A process that was handed a socket at start leaves
// it with handOverListener; the next serve of any server of the process whose path is the
// socket's adopts it.
//
// Lives on the thread that created it; all of its calls and all of its connections' work run
// there. Log lines go to KxLoggerLite under the tag "quen".
class QUEN_EXPORT KLocalServer : public QObject
{
    Q_OBJECT

public:
    KLocalServer(const QString& name, QObject* parent = nullptr);
    ~KLocalServer() override;

    // Starts listening. An empty path means the name given to the constructor; a relative one is
    // placed in the runtime folder as above, an absolute one is used as it stands. True when
    // listening afterwards (also when it already was).
    bool serve(const QString& path);

    // Serves on fd, a listening socket made elsewhere, instead of one of the server's own: fd
    // must be an AF_UNIX stream socket that listens and is bound at the path serve would use
    // (the constructor's name, placed as above). The lock is taken as serve takes it. True when
    // the server listens on fd afterwards; it then owns fd (closed on stop, the socket file is
    // left). False, logged, when the server already listens, when fd is refused (checkListener)
    // or the lock is held elsewhere; fd then stays the caller's.
    bool adopt(int fd);

    // Whether fd is an AF_UNIX stream socket that listens and is bound at path; *error (when
    // given) says what is off otherwise.
    static bool checkListener(int fd, const QString& path, QString* error = nullptr);

    // Leaves fd, a listening socket this process was given, to the next serve (of any server
    // in the process) that resolves to the path fd is bound at; that serve adopts it instead of
    // making a socket of its own. A socket left earlier and not yet taken is replaced (and
    // stays its caller's).
    static void handOverListener(int fd);

    // The descriptor left with handOverListener and not yet adopted, or -1.
    static int handedOverListener();

    // The process that listens on path: its pid (SO_PEERCRED of a connection to it), 0 when
    // nobody answers, -1 when somebody listens but the connection could not be made at once (a
    // full backlog). The connect does not wait.
    static qint64 listenerPid(const QString& path);

    // Stops accepting, removes the socket file and lets go of the lock; live connections go on.
    // May be called more than once; serve may be called again afterwards.
    void stop();

    bool isServing() const;

    // The socket path listened on (or to be listened on); empty when the runtime folder is
    // refused.
    QString fullServerName() const;

    // Number of connections the server still holds (for diagnostics and tests).
    int connectionCount() const;

    // The most connections held at once; a connection accepted while that many are held is
    // closed at once. 0 (the default) or less: no cap.
    void setMaxConnections(int maxConnections);
    int maxConnections() const;

    // Where the private runtime folder is made when $XDG_RUNTIME_DIR cannot be used (see
    // KLocalSocketPath); empty (the default) means KLocalSocketPath::defaultPrivateBase().
    // Takes effect on the next serve.
    void setPrivateFolderBase(const QString& base);

protected:
    // The accept path: checks the peer, asks createConnection and starts what it returns.
    virtual void incomingConnection(quintptr socketDescriptor);

    // The object that serves a newly accepted connection; an empty pointer refuses it (the
    // socket is closed). The default refuses every connection.
    virtual std::shared_ptr<KIPCServerConnection> createConnection(quint32 socketDescriptor);

private:
    friend class KLocalServerPrivate;
    std::unique_ptr<KLocalServerPrivate> d;
};

#endif // KLOCALSERVER_H
