/*
 * Passes the public calls on to the private object, which holds the state and makes the thread and
 * state checks; nothing is checked or stored here.
 */
#include "kipcserverconnection.h"
#include "kipcserverconnection_p.h"

KIPCServerConnection::KIPCServerConnection(
    std::shared_ptr<apache::thrift::async::TAsyncBufferProcessor> processor,
    quint32 socketDescriptor)
    : d(std::make_unique<KIPCServerConnectionPrivate>(this, std::move(processor), socketDescriptor))
{
}

// Defaulted here, where the private class is complete, as unique_ptr needs to delete it.
KIPCServerConnection::~KIPCServerConnection() = default;

void KIPCServerConnection::setLimits(const KIPCConnectionLimits& limits)
{
    d->setLimits(limits);
}

const KIPCConnectionLimits& KIPCServerConnection::limits() const
{
    return d->limits();
}

std::size_t KIPCServerConnection::inFlight() const
{
    return d->inFlight();
}

quint32 KIPCServerConnection::getSocketDescriptor() const
{
    return d->m_socketDescriptor;
}

quint64 KIPCServerConnection::connectionId() const
{
    return d->m_connectionId;
}

bool KIPCServerConnection::isOpen() const
{
    // Already false while closing, though queued output may still be going out.
    return d->m_state == KIPCServerConnectionPrivate::State::Open;
}

bool KIPCServerConnection::start()
{
    return d->start();
}

void KIPCServerConnection::close()
{
    d->close();
}

void KIPCServerConnection::holdOutput()
{
    d->holdOutput();
}

void KIPCServerConnection::releaseOutput()
{
    d->releaseOutput();
}

bool KIPCServerConnection::sendPush(const std::uint8_t* data, std::uint32_t size, PushAnswer answer)
{
    // When this returns false, the answer has been dropped without a call.
    return d->sendPush(data, size, std::move(answer));
}
