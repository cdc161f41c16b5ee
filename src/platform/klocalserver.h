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
// It listens on KLocalSocketPath::resolve(name), user-only. A stale socket file is removed only
// after a connect to it has failed; when a live process answers on it, the server logs that and
// does not take the name over. Every accepted peer must run as this process's effective user
// (SO_PEERCRED on Linux); any other peer is closed at once with one log line.
//
// For each accepted connection, incomingConnection asks createConnection for the object that
// serves it and starts that connection. The server keeps a reference to every live connection
// and lets go of it, after connectionFinished has been handled, with a queued call.
//
// Lives on the thread that created it; all of its calls and all of its connections' work run
// there.
class QUEN_EXPORT KLocalServer : public QObject
{
    Q_OBJECT

public:
    KLocalServer(const QString& name, QObject* parent = nullptr);
    ~KLocalServer() override;

    // Starts listening. An empty path means the name given to the constructor. True when
    // listening afterwards.
    bool serve(const QString& path);

    // Stops accepting; live connections go on. May be called more than once.
    void stop();

    bool isServing() const;

    // The socket path listened on (or to be listened on).
    QString fullServerName() const;

    // Number of connections the server still holds (for diagnostics and tests).
    int connectionCount() const;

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
