#ifndef KIPCSERVERTOCLIENTCHANNEL_H
#define KIPCSERVERTOCLIENTCHANNEL_H

#include "quen_export.h"

#include <QObject>
#include <QPointer>

#include <thrift/async/TAsyncChannel.h>

class KIPCServerConnection;

// The server-to-client direction of a connection, as a Thrift asynchronous channel: each call
// is sent at once (KIPCServerConnection::sendPush), and answers are matched to calls first in,
// first out. Lives on the connection's thread and is used only there. The channel holds its
// connection through a guarded pointer: a channel whose connection is gone or closing sends
// nothing and reports not good. The buffers given to sendAndRecvMessage belong to the caller
// (the Thrift client stub); the receive buffer must stay valid while the channel lives.
class QUEN_EXPORT KIPCServerToClientChannel : public QObject,
                                              public apache::thrift::async::TAsyncChannel
{
    Q_OBJECT

public:
    explicit KIPCServerToClientChannel(KIPCServerConnection* connection);

    bool good() const override;
    bool error() const override;
    bool timedOut() const override;

    // Sends message without expecting an answer (a one-way message: the client must not answer
    // it, or its answer would be taken for the answer to a later call) and calls cob once the
    // message is handed to the connection. cob is not called when nothing could be sent.
    void sendMessage(const VoidCallback& cob,
                     apache::thrift::transport::TMemoryBuffer* message) override;

    // Unsupported: the client never sends the server a message of its own on this direction.
    // Logs one line; cob is never called.
    void recvMessage(const VoidCallback& cob,
                     apache::thrift::transport::TMemoryBuffer* message) override;

    // Sends sendBuf's message at once; when the client's answer arrives it is copied into
    // recvBuf and cob is called. When nothing could be sent, or the connection finishes before
    // the answer, cob is never called.
    void sendAndRecvMessage(const VoidCallback& cob,
                            apache::thrift::transport::TMemoryBuffer* sendBuf,
                            apache::thrift::transport::TMemoryBuffer* recvBuf) override;

private:
    QPointer<KIPCServerConnection> m_connection;
};

#endif // KIPCSERVERTOCLIENTCHANNEL_H
