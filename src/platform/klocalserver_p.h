#ifndef KLOCALSERVER_P_H
#define KLOCALSERVER_P_H

#include "klocalserver.h"

#include <QSocketNotifier>
#include <QtGlobal>
#include <QString>
#include <QTimer>

#include <map>
#include <memory>

// The state of one KLocalServer; lives on its thread.
//
// The calls into the operating system (the listening socket, the lock, the peer check) are in
// klocalserver_unix.cpp and its two neighbours, and in klocalserver_win.cpp for the named pipe
// of Windows; klocalserver.cpp holds what does not depend on the system.
class KLocalServerPrivate
{
public:
    KLocalServerPrivate(KLocalServer* q, const QString& name);
    ~KLocalServerPrivate();

    // The socket path for a name given to serve (or the constructor's name); empty, with
    // *error set, when the runtime folder is refused.
    QString pathFor(const QString& name, QString* error, QString* fallback) const;

    // Takes the lock that makes this process the one server for path; false (logged) when
    // another server holds it or the lock file is not a regular file of this user.
    bool lock(const QString& path);
    void unlock();
    // Makes path free for listening: nothing there, or a stale socket that nobody answers on,
    // which is removed. False (logged) when a live server answers or something else is there.
    bool clearStaleSocket(const QString& path);
    // Binds and listens on path (socket file mode 0600) and starts watching for connections.
    // False (logged) when that fails; nothing is left open then.
    bool listen(const QString& path);
    // Serves on fd, which listens already: makes it non-blocking and close-on-exec and starts
    // watching for connections.
    void startAccepting(int fd);
    // Stops watching, closes the listening socket and removes its file (when it is still the
    // one this server made; an adopted socket's file is left).
    void closeListener();
    bool isListening() const;

#ifndef Q_OS_WIN
    // Accepts what waits on the listener and hands each connection to incomingConnection.
    void acceptPending();
    // Descriptors ran out while accepting (error is EMFILE or ENFILE).
    void descriptorsExhausted(int error);
    // An accept succeeded: ends a run of exhaustion (logged once).
    void acceptWorks();
#else
    // Takes the client that connected to instance to incomingConnection, leaving a new instance
    // waiting in its place.
    void acceptPending(struct KPipeInstance* instance);
    // Makes a new instance of the pipe in instance and waits for a client on it; false (logged
    // once per run of failures) when the system refuses it.
    bool armInstance(struct KPipeInstance* instance);
#endif
    // Stops accepting for a moment (resumeDelayMs); acceptPending runs again afterwards.
    void pauseAccepting();
    // How long accepting pauses when the system refused a connection's resources (descriptors,
    // a pipe instance) and nothing could be done about it at once.
    static constexpr int resumeDelayMs = 100;
    // A connection that was accepted but is not served: closed at once.
    static void closeDescriptor(int fd);

    // True when the peer runs as this process's effective user; logs and false otherwise.
    bool peerIsSameUser(int fd);
    // True when the cap leaves room for one more connection. A refusal is logged once for
    // each run of refusals.
    bool roomForConnection();

    KLocalServer* const q;
    const QString m_name;
    QString m_path;
    QString m_privateBase;
#ifndef Q_OS_WIN
    int m_lockFd = -1;
    int m_listenFd = -1;
#else
    // The lock file, open without sharing (a HANDLE), and the waiting pipe instance.
    void* m_lockHandle = nullptr;
    std::shared_ptr<struct KPipeListener> m_pipe;
    // The pipe's name is still in use by connections of an earlier server, though nobody
    // listens on it: the first instance is then made without FILE_FLAG_FIRST_PIPE_INSTANCE.
    bool m_pipeInUse = false;
#endif
    // The identity of the socket file this server made, so that stop removes only that one.
    quint64 m_socketDevice = 0;
    quint64 m_socketInode = 0;
    bool m_ownsSocketFile = false; // false for an adopted socket
    // Owned here alone (no QObject parent), on q's thread: the notifier while listening, the
    // timer from the first pause on.
#ifndef Q_OS_WIN
    std::unique_ptr<QSocketNotifier> m_notifier;
#endif
    std::unique_ptr<QTimer> m_resumeTimer;
    // A descriptor held in reserve on /dev/null: when the process has no descriptor left, it is
    // closed to accept (and close) a waiting connection, then opened again.
    int m_spareFd = -1;
    bool m_exhausted = false; // within a run of failed accepts for want of descriptors
    quint64 m_droppedWhileExhausted = 0;
    int m_maxConnections = 0;
    bool m_overCap = false; // within a run of connections refused over the cap
    quint64 m_refusedOverCap = 0;
    // Every live connection, by connection id; each entry goes with a queued call after the
    // connection's connectionFinished.
    std::map<quint64, std::shared_ptr<KIPCServerConnection>> m_connections;
};

#endif // KLOCALSERVER_P_H
