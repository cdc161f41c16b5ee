#ifndef KIPCSERVERCONNECTION_H
#define KIPCSERVERCONNECTION_H

#include "quen_export.h"

#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>

namespace apache { namespace thrift {
namespace async { class TAsyncBufferProcessor; }
namespace transport { class TMemoryBuffer; }
} }

class KIPCServerConnectionPrivate;

// One accepted connection: reads framed Thrift messages from the local socket, hands each to
// the processor with an input buffer and an output buffer of its own, and writes each reply
// when the processor's completion is called (pipelined: several calls may be open at once).
//
// Wire framing: a 4-byte unsigned big-endian length, then that many bytes (the layout of
// Thrift's framed transport). A frame over the limit ($PELORA_MAX_FRAME_BYTES, 16 MiB by
// default) closes the connection before anything is allocated for it.
//
// Completion false closes the connection after what is already queued has been written.
// A connection whose unsent output passes its bound (64 MiB by default) or whose unanswered
// pushes pass 4096 is closed with one log line.
//
// Lives on the thread that started it; completions may be called from any thread (they are
// moved to the connection's thread, in call order). connectionFinished is emitted once, when
// the peer has gone or the connection was closed.
class QUEN_EXPORT KIPCServerConnection : public QObject,
                                         public std::enable_shared_from_this<KIPCServerConnection>
{
    Q_OBJECT

public:
    KIPCServerConnection(std::shared_ptr<apache::thrift::async::TAsyncBufferProcessor> processor,
                         quint32 socketDescriptor);
    ~KIPCServerConnection() override;

    quint32 getSocketDescriptor() const;

    // A number that identifies this connection and is never reused in the process (the kernel
    // reuses descriptor numbers).
    quint64 connectionId() const;

    // True from a successful start until the connection finishes.
    bool isOpen() const;

    // Takes over the socket descriptor and starts reading. Called by the accept path.
    bool start();

    // Closes after queued output is written; connectionFinished follows.
    void close();

    // Sends one message (a push) to the client at once. When the client's answer arrives (a
    // reply or exception frame named "newChatMsg", matched first in, first out), it is copied
    // into answerBuffer and answered is called. False when the connection cannot send.
    bool sendPush(const std::uint8_t* data, std::uint32_t size,
                  apache::thrift::transport::TMemoryBuffer* answerBuffer,
                  std::function<void()> answered);

Q_SIGNALS:
    void connectionFinished();

private:
    std::unique_ptr<KIPCServerConnectionPrivate> d;
};

#endif // KIPCSERVERCONNECTION_H
