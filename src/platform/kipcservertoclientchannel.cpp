#include "kipcservertoclientchannel.h"

#include "kipcserverconnection.h"
#include "kquenlog_p.h"

#include <thrift/transport/TBufferTransports.h>

using apache::thrift::transport::TMemoryBuffer;

KIPCServerToClientChannel::KIPCServerToClientChannel(KIPCServerConnection* connection)
    : m_connection(connection)
{
}

bool KIPCServerToClientChannel::good() const
{
    return m_connection && m_connection->isOpen();
}

bool KIPCServerToClientChannel::error() const
{
    return !good();
}

bool KIPCServerToClientChannel::timedOut() const
{
    return false;
}

void KIPCServerToClientChannel::sendMessage(const VoidCallback& cob, TMemoryBuffer* message)
{
    if (!m_connection || !message)
        return;
    std::uint8_t* bytes = nullptr;
    std::uint32_t size = 0;
    message->getBuffer(&bytes, &size);
    if (!m_connection->sendPush(bytes, size, KIPCServerConnection::PushAnswer()))
        return;
    if (cob)
        cob();
}

void KIPCServerToClientChannel::recvMessage(const VoidCallback&, TMemoryBuffer*)
{
    kquen::log([] {
        return QStringLiteral("KIPCServerToClientChannel::recvMessage not supported: the server "
                              "only receives answers to its own calls");
    });
}

void KIPCServerToClientChannel::sendAndRecvMessage(const VoidCallback& cob, TMemoryBuffer* sendBuf,
                                                   TMemoryBuffer* recvBuf)
{
    if (!m_connection || !sendBuf)
        return;
    std::uint8_t* bytes = nullptr;
    std::uint32_t size = 0;
    sendBuf->getBuffer(&bytes, &size);
    // The answer may come after this channel (and the client stub that owns recvBuf) is gone:
    // then it is dropped. cob is copied once, into a capture that is not const, so that the
    // answer's function object takes it over by a move (a plain copy capture of a const
    // reference is const, and moving the lambda would copy it once more).
    m_connection->sendPush(bytes, size,
                           [channel = QPointer<KIPCServerToClientChannel>(this),
                            cob = VoidCallback(cob),
                            recvBuf](const std::uint8_t* answer, std::uint32_t length) {
                               if (!channel)
                                   return;
                               if (recvBuf) {
                                   recvBuf->resetBuffer();
                                   recvBuf->write(answer, length);
                               }
                               if (cob)
                                   cob();
                           });
}
