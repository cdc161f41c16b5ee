#ifndef IKPELORAIPCSERVER_H
#define IKPELORAIPCSERVER_H

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class KPeloraDeliveryGate;

namespace kpelora {
class IMirvaneNotify;
}

// What a connection's service handler needs of the IPC server that accepted the connection:
// its request handler, the identity of the connection under a descriptor, the book of the
// requests each connection has running, the way onto the server thread and the gate that
// keeps it alive while a delivering thread hands a result over. Implemented by
// KPeloraIpcServer; the service handler sits a layer below it and reaches it only through this
// interface.
//
// A QObject, so that a service handler can hold it through a guarded pointer (QPointer) and
// find it gone. Every function but runOnServerThread and runsAtOnce is for the server thread
// only. No object
// is ever deleted through this interface.
class IKPeloraIpcServer : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    // The request handler that serves the connections; never owned by the caller.
    virtual kpelora::IMirvaneNotify* requestHandler() const = 0;

    // The identity of the connection registered under socketDescriptor now, 0 when none.
    virtual quint64 connectionId(quint32 socketDescriptor) const = 0;

    // A request of the connection, named by the task id its client gave, was handed to the
    // request handler / has passed its final piece or refusal to the connection.
    virtual void requestDispatched(quint64 connectionId, const QString& taskId) = 0;
    virtual void requestEnded(quint64 connectionId, const QString& taskId) = 0;

    // Runs task on the server thread, in order with every task and push handed over before it;
    // socketDescriptor names the connection that task writes to. Any thread.
    virtual void runOnServerThread(quint32 socketDescriptor, std::function<void()> task) = 0;

    // True when a task handed over now would run at once: the caller is on the server thread,
    // no hand-over batch is running and nothing handed over earlier waits. A result delivered
    // then may be written straight away without breaking the order of its request's results.
    // Any thread (false off the server thread).
    virtual bool runsAtOnce() const = 0;

    // The gate that a delivering thread passes before it reaches the server; the server closes
    // it before it is destroyed. Any thread.
    virtual const std::shared_ptr<KPeloraDeliveryGate>& deliveries() const = 0;

protected:
    ~IKPeloraIpcServer() override = default;
};

#endif // IKPELORAIPCSERVER_H
