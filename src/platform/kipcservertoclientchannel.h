#ifndef KIPCSERVERTOCLIENTCHANNEL_H
#define KIPCSERVERTOCLIENTCHANNEL_H

#include "quen_export.h"

#include <QObject>
#include <QPointer>

#include <thrift/async/TAsyncChannel.h>

class KIPCServerConnection;

// The server-to-client direction of a connection, as a Thrift asynchronous channel: each call
// is sent at once, and answers are matched to calls first in, first out. Lives on the
// connection's thread. A channel whose connection is gone sends nothing and reports not good.
class QUEN_EXPORT KIPCServerToClientChannel : public QObject,
                                              public apache::thrift::async::TAsyncChannel
{
    Q_OBJECT

public:
    explicit KIPCServerToClientChannel(KIPCServerConnection* connection);

    bool good() const override;
    bool error() const override;
    bool timedOut() const override;

    void sendMessage(const VoidCallback& cob,
                     apache::thrift::transport::TMemoryBuffer* message) override;
    void recvMessage(const VoidCallback& cob,
                     apache::thrift::transport::TMemoryBuffer* message) override;
    void sendAndRecvMessage(const VoidCallback& cob,
                            apache::thrift::transport::TMemoryBuffer* sendBuf,
                            apache::thrift::transport::TMemoryBuffer* recvBuf) override;

private:
    QPointer<KIPCServerConnection> m_connection;
};

#endif // KIPCSERVERTOCLIENTCHANNEL_H
