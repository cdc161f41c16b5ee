#ifndef KPELORACLIENT_P_H
#define KPELORACLIENT_P_H

#include "kframereader.h"
#include "kpeloraclient.h"

#include <QByteArray>
#include <QHash>
#include <QLocalSocket>
#include <QPointer>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

// The state behind KPeloraClient. Lives and is used on the client's thread only.
//
// Each connection has its own QLocalSocket; ending a connection detaches that socket at once
// (so nothing it emits later reaches the client) and deletes it, later if the end happens inside
// one of the socket's own signals.
class KPeloraClientPrivate
{
public:
    enum State { Idle, Connecting, Connected };

    explicit KPeloraClientPrivate(KPeloraClient* client);
    ~KPeloraClientPrivate();

    void connectTo(const QString& path);
    // Ends the current connection (if any): pending calls fail with callError and callMessage;
    // errorOccurred(error, message) is emitted first when report is set, disconnected() last
    // when there was a connection. Returns false when the client was deleted meanwhile.
    bool finish(KPeloraClient::Error error, const QString& message, KPeloraClient::Error callError,
                const QString& callMessage, bool report);
    // Detaches and disposes of the socket without emitting anything.
    void dropSocket();

    qint32 nextCallId();
    void sendFrame(const QByteArray& frame);
    void failCall(qint32 callId, KPeloraClient::Error error, const QString& message);

    // Socket events; each may end the connection.
    void onConnected(QLocalSocket* socket);
    void onReadyRead(QLocalSocket* socket);
    void onSocketError(QLocalSocket* socket, QLocalSocket::LocalSocketError error);
    void onDisconnected(QLocalSocket* socket);

    // Reads and dispatches every whole frame received so far. Returns false when the
    // connection ended or the client was deleted while dispatching.
    bool readFrames();
    // Decodes one message and acts on it. Returns false as readFrames does.
    bool dispatchMessage(const std::uint8_t* data, std::uint32_t size);
    void onTimer(int timerId);

    // KPeloraCall's side: its registration while it runs, and the requests it sends itself
    // (a stop), whose reply nobody waits for.
    void addCall(KPeloraCall* call, qint32 callId);
    void removeCall(KPeloraCall* call);
    void sendUnwatched(const QString& action, const KPeloraClient::ArgMap& args);
    // Fails every running KPeloraCall; false when the client was deleted meanwhile.
    bool failCalls(KPeloraClient::Error error, const QString& message);

    KPeloraClient* const q;
    QLocalSocket* m_socket = nullptr;
    State m_state = Idle;
    QString m_path;
    // Bumped whenever a connection ends, so that code running across an emit can tell that the
    // connection it worked for is gone.
    quint64 m_generation = 0;
    // Nesting depth of socket signal handlers: a socket is deleted later while inside one.
    int m_socketDepth = 0;

    // The current connection's received bytes not yet dispatched; made at each connect, with
    // the frame limit of that moment.
    std::unique_ptr<KFrameReader> m_reader;
    QList<QByteArray> m_queuedFrames; // calls made while connecting

    // Calls waiting for their reply: call id to its timer id (0 without a timer), and back.
    std::map<qint32, int> m_pending;
    QHash<int, qint32> m_timerCalls;

    // Running KPeloraCalls: by call id while they wait for their reply, by task id until they
    // end (pushes carry the task id only).
    QHash<qint32, KPeloraCall*> m_callsById;
    QHash<QString, KPeloraCall*> m_callsByTask;

    // True while QLocalSocket::connectToServer runs: what it emits meanwhile is handled later,
    // from the event loop, so that connectToServer() never reports before it returns.
    bool m_inConnect = false;
    qint64 m_serverPid = 0;

    qint32 m_lastCallId = 0;
    int m_callTimeout = 30000;
    int m_idleTimeout = 30000;
    quint32 m_maxFrameBytes = 64u * 1024 * 1024;
};

#endif // KPELORACLIENT_P_H
