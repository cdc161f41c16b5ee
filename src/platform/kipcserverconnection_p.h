#ifndef KIPCSERVERCONNECTION_P_H
#define KIPCSERVERCONNECTION_P_H

#include "kframereader.h"
#include "kipccompletionport_p.h"
#include "kipcframeinprogress_p.h"
#include "kipcoutputqueue_p.h"
#include "kipcpushwindow_p.h"
#include "kipcserverconnection.h"
#include "kipcsocketnotifier_p.h"

#include <QTimer>

#include <memory>

namespace apache {
namespace thrift {
class TConfiguration;
}
} // namespace apache

// The state of one KIPCServerConnection: the state machine, dispatch to the processor and the
// limits on reading. Framing is KFrameReader's, writing KIPCOutputQueue's, push accounting
// KIPCPushWindow's, and the system calls sit behind KIPCSocketIo.
//
// Owned by its KIPCServerConnection (a std::unique_ptr); lives on the connection's thread, and
// only KIPCCompletionPort is touched from other threads.
class KIPCServerConnectionPrivate
{
public:
    enum class State {
        Idle,      // constructed, not started
        Open,      // reading and dispatching
        Closing,   // no more dispatch; writing what is queued, then finishing
        Finishing, // finish posted; nothing more is read or written
        Finished,  // connectionFinished emitted
    };

    KIPCServerConnectionPrivate(
        KIPCServerConnection* q,
        std::shared_ptr<apache::thrift::async::TAsyncBufferProcessor> processor,
        quint32 socketDescriptor);
    ~KIPCServerConnectionPrivate();

    void setLimits(const KIPCConnectionLimits& limits);
    const KIPCConnectionLimits& limits() const { return m_limits; }
    std::size_t inFlight() const { return m_inFlight; }
    bool start();
    void close();
    bool sendPush(const std::uint8_t* data, std::uint32_t size,
                  KIPCServerConnection::PushAnswer answer);

    void holdOutput();
    void releaseOutput();

    // Owner thread; called by KIPCCompletionPort.
    void completed(bool healthy,
                   const std::shared_ptr<apache::thrift::transport::TMemoryBuffer>& out);

    KIPCServerConnection* const q;
    const std::shared_ptr<apache::thrift::async::TAsyncBufferProcessor> m_processor;
    const quint32 m_socketDescriptor;
    const quint64 m_connectionId;
    State m_state = State::Idle;

private:
    void onReadable();
    void onWritable();
    // False when a processor call destroyed the connection.
    bool dispatchFrames();
    void deliverPushAnswer(const std::uint8_t* data, std::uint32_t size);
    void dispatchFrame(const std::uint8_t* data, std::uint32_t size);
    // Dispatches what was read while the connection waited for completions, and reads again
    // when there is room. From the event loop.
    void resume();
    // After a read: charges the frame in progress to the budget and (re)arms its timer. False
    // when the connection was closed for it.
    bool noteFrameInProgress(bool frameCompleted);
    void onFrameTimeout();

    // Writes one frame through the output queue; false when the connection ends for it.
    // mayWriteNow false: the frame joins the queue even when the kernel could take it now.
    bool write(const std::uint8_t* header, std::size_t headerSize, const std::uint8_t* payload,
               std::size_t payloadSize, std::shared_ptr<const void> payloadOwner,
               bool mayWriteNow = true);
    bool flushQueue();
    void abortPushesUnanswered();
    // The window is full: output waits for answers, for the frame timeout at most.
    void awaitPushAnswers();
    // Output no longer waits for answers (one came, or the connection ends).
    void stopAwaitingAnswers();

    // Ends the connection: stops all I/O now and emits connectionFinished from a queued call.
    void finish();
    void finishNow();
    // finish(), with one log line saying why.
    void abort(const QString& why);
    QString describe() const;

    KIPCConnectionLimits m_limits;
    KFrameReader m_reader;
    std::shared_ptr<apache::thrift::TConfiguration> m_configuration;
    // Messages with the processor; at m_limits.maxInFlight the read notifier is off.
    std::size_t m_inFlight = 0;
    bool m_waitingForCompletions = false;
    bool m_resumePosted = false;
    KIPCFrameInProgress m_frame;
    int m_fd = -1;
    std::unique_ptr<KIPCSocketNotifier> m_readNotifier;
    std::unique_ptr<KIPCSocketNotifier> m_writeNotifier;
    KIPCOutputQueue m_output;
    int m_outputHolds = 0;
    KIPCPushWindow m_pushes;
    // Output stopped at the window's end; m_answerTimer (frame timeout) runs meanwhile.
    bool m_awaitingAnswers = false;
    std::unique_ptr<QTimer> m_answerTimer;
    const std::shared_ptr<KIPCCompletionPort> m_port;
    // The output buffer of the last message, taken again for the next one when nothing else
    // holds it any more (its reply has gone out) and it has not grown large.
    std::shared_ptr<apache::thrift::transport::TMemoryBuffer> m_spareReply;
    bool m_inRead = false;
    // Set while frames are dispatched; the destructor sets *m_destroyed so that the dispatch
    // loop stops touching the object when a processor call destroyed it.
    bool* m_destroyed = nullptr;
};

#endif // KIPCSERVERCONNECTION_P_H
