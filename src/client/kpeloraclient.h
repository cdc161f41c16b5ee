#ifndef KPELORACLIENT_H
#define KPELORACLIENT_H

#include "peloraclient_export.h"

#include <QBasicTimer>
#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

class KPeloraCall;
class KPeloraClientPrivate;

// A front-end's connection to the module's local socket.
//
// startCall() is the way to make a request: it returns a KPeloraCall that owns the request and
// reports its pieces, its end and its failure (see KPeloraCall below).
//
// The low-level API, call(), sends one request (an action and a map of string arguments) and
// returns the call's id;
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
// Threads: the client and its calls live on the thread that created the client and must be
// used only there; nothing blocks, so that thread needs a running Qt event loop, and every
// signal is emitted on it. The client and a call may be deleted from inside any of their
// signals. To use the client from other threads, move the work there with queued signals or
// QMetaObject::invokeMethod.
//
// An application that is not written with Qt needs a QCoreApplication (made once, on the
// thread that uses the client) and must run its event loop while calls are open:
//
//     int main(int argc, char** argv)
//     {
//         QCoreApplication app(argc, argv);
//         KPeloraClient client;
//         client.connectToServer();
//         KPeloraCall* call = client.startCall("send_completion_msg",
//             {{"component", "chat_completion"}, {"data", R"({"content":"hello"})"}});
//         QObject::connect(call, &KPeloraCall::pieceReceived,
//                          [](const QJsonObject& data, bool) { use(data); });
//         QObject::connect(call, &KPeloraCall::finished, &app, &QCoreApplication::quit);
//         QObject::connect(call, &KPeloraCall::failed, &app, [&] { app.exit(1); });
//         return app.exec();
//     }
//
// An application with a loop of its own can instead call QCoreApplication::processEvents()
// from it, often enough for the answer's pace.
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
        Refused,          // the server refused the action (state 4; KPeloraCall only)
        HostGone,         // the server ended the connection (KPeloraCall only)
        InvalidCall,      // the call cannot be made: its task id is one of a running call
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
    // first, as by disconnectFromServer(). connected() or errorOccurred(ConnectError) follows,
    // always after this returns: calls made in between are queued and, when the connect fails,
    // fail with ConnectError. Once connected, and before anything is sent, the
    // server's user is checked (SO_PEERCRED): a socket served by another user ends the
    // connection with errorOccurred(ForeignServer), and the calls made so far fail with it
    // without having been sent.
    void connectToServer(const QString& path = QString());

    // Closes the connection. Calls still waiting end with callFailed(ConnectionClosed), then
    // disconnected() is emitted (if there was a connection). No errorOccurred.
    void disconnectFromServer();

    bool isConnected() const;
    QString socketPath() const;
    // The process id of the server (SO_PEERCRED), once connected; 0 otherwise.
    qint64 serverPid() const;

    // Starts a request of action with args and returns the call that owns it. Without a
    // "taskId" argument a fresh one is added. The call is a child of parent (of the client
    // when none is given); delete it when done with it (deleting a running call stops the
    // request on the server). Its outcome always comes through the event loop, never before
    // startCall() returns. Calls started here are reported by their KPeloraCall only, not by
    // replyReceived, pushReceived or callFailed.
    KPeloraCall* startCall(const QString& action, const ArgMap& args, QObject* parent = nullptr);

    // Sends a request. Returns its call id (> 0). Calls made while connecting are sent once
    // connected; a call made with no connection at all fails with NotConnected, reported
    // through the event loop (never before call() returns).
    qint32 call(const QString& action, const ArgMap& args);

    // How long a call waits for its reply (its first piece), in milliseconds; 0 waits forever.
    // 30000 by default. Applies to calls made afterwards.
    void setCallTimeout(int msecs);
    int callTimeout() const;

    // How long a KPeloraCall waits for each piece after the first, in milliseconds; 0 waits
    // forever. 30000 by default. Applies to calls made afterwards.
    void setIdleTimeout(int msecs);
    int idleTimeout() const;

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
    friend class KPeloraCall;
    std::unique_ptr<KPeloraClientPrivate> d;
};

// One request made with KPeloraClient::startCall(), from its start to its last piece.
//
// pieceReceived is emitted for each piece of the answer, in order, with the piece's data
// parsed (the JSON object the wire carries as text) and whether it is the last one; after the
// last piece, finished() follows. A piece that ends the answer with an "error" object (a
// failure the plug-in reports, "cancelled" after cancel()) is such a last piece:
// pieceErrorCode() then gives its code. When the call cannot end that way, failed() is
// emitted once instead, with the reason:
//   Refused          the server refused the action (state 4: not an action the module serves,
//                    or no plug-in is loaded); nothing follows
//   Timeout          no first piece within callTimeout(), or no next piece within
//                    idleTimeout(); the request is then stopped on the server
//   HostGone         the server ended the connection (it stopped, or died) before the last
//                    piece
//   ConnectionClosed the client closed the connection (disconnectFromServer(), another
//                    connectToServer())
//   ForeignServer    the socket is served by another user; nothing was sent
//   ConnectError     no server answers on the socket
//   NotConnected     the call was started with no connection at all
//   ProtocolError, ServerException, InvalidCall as KPeloraClient::Error says
// Every call still running fails when the connection ends, not only those waiting for their
// first piece. After finished() or failed(), the call emits nothing more.
//
// cancel() asks the server to stop the request (the action "stop_completion_msg" with the
// call's task id); the call then ends with its "cancelled" piece. Destroying a running call
// does the same, without waiting for that piece. Lives on the client's thread, as the client.
class PELORACLIENT_EXPORT KPeloraCall : public QObject
{
    Q_OBJECT

public:
    ~KPeloraCall() override;

    QString action() const;
    QString taskId() const;
    // True from the start until finished() or failed().
    bool isRunning() const;
    // The reason of failed(); NoError otherwise.
    KPeloraClient::Error error() const;
    QString errorString() const;
    // The "code" of the "error" object of the last piece, when it has one; empty otherwise.
    QString pieceErrorCode() const;
    // The result map of the last piece received, as the wire carried it.
    KPeloraClient::ArgMap lastResult() const;

    // Stops the request on the server; nothing happens when the call no longer runs.
    void cancel();

Q_SIGNALS:
    void pieceReceived(const QJsonObject& data, bool last);
    void finished();
    void failed(KPeloraClient::Error error, const QString& message);

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    friend class KPeloraClient;
    friend class KPeloraClientPrivate;
    KPeloraCall(KPeloraClient* client, qint32 callId, const QString& action, const QString& taskId,
                QObject* parent);

    // Called by the client's private part.
    void onReply(qint32 state, const KPeloraClient::ArgMap& map);
    void onPush(const KPeloraClient::ArgMap& map);
    void fail(KPeloraClient::Error error, const QString& message);
    void deliver(const KPeloraClient::ArgMap& map);
    void detach();
    void sendStop();

    QPointer<KPeloraClient> m_client;
    qint32 m_callId = 0;
    QString m_action;
    QString m_taskId;
    bool m_running = true;
    bool m_replied = false;
    bool m_cancelled = false;
    KPeloraClient::Error m_error = KPeloraClient::NoError;
    QString m_errorString;
    QString m_pieceErrorCode;
    KPeloraClient::ArgMap m_last;
    QList<KPeloraClient::ArgMap> m_early; // pushes that came before the reply
    int m_firstTimeout = 0;
    int m_idleTimeout = 0;
    QBasicTimer m_timer;
};

#endif // KPELORACLIENT_H
