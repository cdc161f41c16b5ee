#ifndef KIPCSERVERCONNECTION_H
#define KIPCSERVERCONNECTION_H

#include "kipcconnectionlimits.h"
#include "quen_export.h"

#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>

namespace apache {
namespace thrift {
namespace async {
class TAsyncBufferProcessor;
}
} // namespace thrift
} // namespace apache

class KIPCServerConnectionPrivate;

// One accepted connection: reads framed Thrift messages from the local socket, hands each to
// the processor with an input buffer and an output buffer of its own, and writes each reply
// when the processor's completion is called (pipelined: complete frames are dispatched as they
// arrive, several calls may be open at once, and each reply is written, as one frame, when its
// own completion comes).
//
// Every bound comes from KIPCConnectionLimits (setLimits, before start; the connection reads no
// setting of its own):
// - Wire framing: a 4-byte unsigned big-endian length, then that many bytes (the layout of
//   Thrift's framed transport). A frame over maxFrameBytes closes the connection before anything
//   is allocated for it.
// - At most maxInFlight messages are with the processor at once (handed over, completion not
//   yet called). At the cap the connection stops reading, and frames already read wait, until
//   completions come back: a client that pipelines without end is paced by its own replies.
// - The frame in progress holds only the bytes that arrived; those bytes count against the
//   server's partialFrameBudget, and a frame that stays incomplete for frameTimeout (while the
//   connection reads) closes the connection.
// - Unsent output past maxOutputBytes, or pushes taken by the kernel and unanswered past
//   maxPendingPushes, close the connection.
// Every close that the connection decides on writes one line with its identity and the reason.
//
// Both directions share the socket: a frame that isPushAnswer recognises while pushes
// (sendPush) wait for their answer is the answer to the oldest of them; every other frame goes
// to the processor.
//
// Completion false, or an exception that the processor lets out, closes the connection after
// what is already queued has been written. A connection that is closing dispatches nothing
// more: frames read and not yet dispatched are dropped.
//
// Lives on the thread that started it, and is used and destroyed only there; completions may be
// called from any thread (they are moved to the connection's thread, in call order; a direct
// call when already there). connectionFinished is emitted once, from the event loop, when the
// peer has gone or the connection was closed; the socket is closed right after the signal, so
// its number is not reused before the handlers have run. A handler may destroy the connection.
// Destroying a connection that has not finished closes its socket without the signal. It must
// not be destroyed from inside its processor's process call.
class QUEN_EXPORT KIPCServerConnection : public QObject,
                                         public std::enable_shared_from_this<KIPCServerConnection>
{
    Q_OBJECT

public:
    KIPCServerConnection(std::shared_ptr<apache::thrift::async::TAsyncBufferProcessor> processor,
                         quint32 socketDescriptor);
    ~KIPCServerConnection() override;

    quint32 getSocketDescriptor() const;

    // The bounds of this connection; before start() only (later calls change nothing).
    void setLimits(const KIPCConnectionLimits& limits);
    const KIPCConnectionLimits& limits() const;

    // Messages handed to the processor whose completion has not come yet.
    std::size_t inFlight() const;

    // A number that identifies this connection and is never reused in the process (the kernel
    // reuses descriptor numbers).
    quint64 connectionId() const;

    // True from a successful start until the connection begins to close (close(), a broken
    // exchange, a limit passed or the peer gone); afterwards nothing more can be sent.
    bool isOpen() const;

    // Takes over the socket descriptor (made non-blocking) and starts reading. Called by the
    // accept path, on the thread the connection lives on. False when already started or when the
    // descriptor cannot be used; the descriptor then still belongs to the caller.
    bool start();

    // Closes after queued output is written; connectionFinished follows.
    void close();

    // Called with the answer's message bytes (the frame without its length); valid only during
    // the call.
    using PushAnswer = std::function<void(const std::uint8_t* data, std::uint32_t size)>;

    // Sends one message (a push) to the client at once, as one frame; answer is called when the
    // client's answer arrives (answers are matched first in, first out). False when the
    // connection cannot send (not open, or a limit is passed and it closes). Connection's thread
    // only. Pushes still waiting when the connection finishes are never answered. An empty
    // answer sends a message that expects none (a one-way message).
    bool sendPush(const std::uint8_t* data, std::uint32_t size, PushAnswer answer);

    // While output is held (calls nest), what the connection writes (replies and pushes) is
    // queued instead of written, and the last releaseOutput hands all of it to the kernel in one
    // call, in the order it was written. The connection holds its own output while it
    // dispatches the frames of one read; the IPC server holds it while it hands over a batch of
    // results. Hold and release within one event-loop turn: nothing is written in between.
    // A peer found gone at the release finishes the connection then (a sendPush made while held
    // has already answered true). Connection's thread only.
    void holdOutput();
    void releaseOutput();

Q_SIGNALS:
    void connectionFinished();

private:
    friend class KIPCServerConnectionPrivate;
    std::unique_ptr<KIPCServerConnectionPrivate> d;
};

#endif // KIPCSERVERCONNECTION_H
