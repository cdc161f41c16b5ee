#ifndef KPELORACLIENT_H
#define KPELORACLIENT_H

#include "peloraclient_export.h"

#include <QMap>
#include <QObject>
#include <QString>

#include <memory>

class KPeloraClientPrivate;

// A front-end's connection to the module's local socket.
//
// call() sends one request (an action and a map of string arguments) and returns the call's id;
// the first result of the request comes back as replyReceived with that id, and every later
// result arrives as pushReceived (results carry the request's "taskId", by which a front-end
// tells its requests apart). Every push is answered on the wire at once, before pushReceived is
// emitted, so the module never counts it as unanswered.
//
// A call that gets no reply within callTimeout() ends with callFailed(Timeout); a reply that
// arrives later is ignored. When the connection ends, every call still waiting for its reply
// ends with callFailed, then disconnected() is emitted; an end that the client did not ask for
// (the server went away, a socket error, an unreadable message) is also reported by
// errorOccurred first.
//
// Wire format: each message is one Thrift message (compact protocol) framed by a 4-byte
// big-endian length. Call ids are chosen here, increasing from 1 (0 is what the module's
// pushes carry).
//
// Lives on the thread that created it and must be used only there; it never blocks, so that
// thread needs a running event loop. Signals are emitted on that thread. The client may be
// deleted from inside any of its signals.
class PELORACLIENT_EXPORT KPeloraClient : public QObject
{
    Q_OBJECT

public:
    enum Error {
        NoError,
        ConnectError,     // no server answers on the socket path
        ConnectionClosed, // the connection ended before the reply
        Timeout,          // no reply within callTimeout()
        ProtocolError,    // the server sent something that is not a message of the service
        ServerException,  // the server answered the call with an exception
        NotConnected,     // the call was made while there was no connection
        ForeignServer,    // the socket is served by another user; nothing was sent
    };
    Q_ENUM(Error)

    using ArgMap = QMap<QString, QString>;

    explicit KPeloraClient(QObject* parent = nullptr);
    ~KPeloraClient() override;

    // The module's socket path for this user: the name "_KPELORA_SERVER_IPC_" placed as the
    // platform places it (in $XDG_RUNTIME_DIR when that is a safe folder of this user, otherwise
    // in the private folder /tmp/pelora-<uid>). Empty when there is no safe folder; *error (when
    // given) then says what is off.
    static QString defaultSocketPath(QString* error = nullptr);

    // Starts connecting to path (empty: defaultSocketPath()); an existing connection is closed
    // first, as by disconnectFromServer(). connected() or errorOccurred(ConnectError) follows;
    // both may be emitted before this returns. Once connected, and before anything is sent, the
    // server's user is checked (SO_PEERCRED): a socket served by another user ends the
    // connection with errorOccurred(ForeignServer), and the calls made so far fail with it
    // without having been sent.
    void connectToServer(const QString& path = QString());

    // Closes the connection. Calls still waiting end with callFailed(ConnectionClosed), then
    // disconnected() is emitted (if there was a connection). No errorOccurred.
    void disconnectFromServer();

    bool isConnected() const;
    QString socketPath() const;

    // Sends a request. Returns its call id (> 0). Calls made while connecting are sent once
    // connected; a call made with no connection at all fails with NotConnected, reported
    // through the event loop (never before call() returns).
    qint32 call(const QString& action, const ArgMap& args);

    // How long a call waits for its reply, in milliseconds; 0 waits forever. 30000 by
    // default. Applies to calls made afterwards.
    void setCallTimeout(int msecs);
    int callTimeout() const;

    // The largest frame accepted from the server; a longer one is a protocol error. 64 MiB by
    // default.
    void setMaxFrameBytes(quint32 bytes);
    quint32 maxFrameBytes() const;

    // Calls that still wait for their reply.
    int pendingCallCount() const;

Q_SIGNALS:
    void connected();
    void disconnected();
    void replyReceived(qint32 callId, qint32 state, const KPeloraClient::ArgMap& resultMap);
    void pushReceived(const KPeloraClient::ArgMap& resultMap);
    void callFailed(qint32 callId, KPeloraClient::Error error, const QString& message);
    void errorOccurred(KPeloraClient::Error error, const QString& message);

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    friend class KPeloraClientPrivate;
    std::unique_ptr<KPeloraClientPrivate> d;
};

#endif // KPELORACLIENT_H
