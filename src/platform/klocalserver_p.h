#ifndef KLOCALSERVER_P_H
#define KLOCALSERVER_P_H

#include "klocalserver.h"

#include <QLocalServer>

#include <map>
#include <memory>

// The QLocalServer behind a KLocalServer: it only hands each accepted native descriptor on, so
// that no QLocalSocket is made for it.
class KLocalServerListener : public QLocalServer
{
public:
    KLocalServerListener(KLocalServerPrivate* owner, QObject* parent);

protected:
    void incomingConnection(quintptr socketDescriptor) override;

private:
    KLocalServerPrivate* const m_owner;
};

// The state of one KLocalServer; lives on its thread.
class KLocalServerPrivate
{
public:
    KLocalServerPrivate(KLocalServer* q, const QString& name);
    ~KLocalServerPrivate();

    void accept(quintptr socketDescriptor);

    // Takes the lock that makes this process the one server for path; false (logged) when
    // another server holds it.
    bool lock(const QString& path);
    void unlock();
    // Makes path free for listening: nothing there, or a stale socket that nobody answers on,
    // which is removed. False (logged) when a live server answers or something else is there.
    bool clearStaleSocket(const QString& path);
    // True when the peer runs as this process's effective user; logs and false otherwise.
    bool peerIsSameUser(int fd);

    KLocalServer* const q;
    const QString m_name;
    QString m_path;
    KLocalServerListener* m_listener = nullptr; // a QObject child of q
    int m_lockFd = -1;
    // Every live connection, by connection id; each entry goes with a queued call after the
    // connection's connectionFinished.
    std::map<quint64, std::shared_ptr<KIPCServerConnection>> m_connections;
};

#endif // KLOCALSERVER_P_H
