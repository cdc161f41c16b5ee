#ifndef KIPCSERVERCONNECTION_P_H
#define KIPCSERVERCONNECTION_P_H

#include "kframereader_p.h"
#include "kipcserverconnection.h"

#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace apache { namespace thrift { class TConfiguration; } }

// A socket notifier that calls a function when it fires, without a signal in between.
class KIPCSocketNotifier : public QSocketNotifier
{
public:
    KIPCSocketNotifier(int fd, Type type, std::function<void()> activated);

protected:
    bool event(QEvent* event) override;

private:
    const std::function<void()> m_activated;
};

// Where the processor's completions find their connection. Shared by the connection and every
// completion it hands out; completions may run on any thread and may outlive the connection.
// The connection detaches itself (under the mutex) before it is destroyed, so a completion
// either reaches a live connection or is dropped.
class KIPCCompletionPort : public std::enable_shared_from_this<KIPCCompletionPort>
{
public:
    // Called by a completion, on any thread.
    void complete(bool healthy, const std::shared_ptr<apache::thrift::transport::TMemoryBuffer>& out);

    // Owner thread only.
    void attach(KIPCServerConnection* receiver, KIPCServerConnectionPrivate* target);
    void detach();

private:
    std::mutex m_mutex;
    KIPCServerConnection* m_receiver = nullptr;
    KIPCServerConnectionPrivate* m_target = nullptr;
    std::atomic<QThread*> m_thread{nullptr};
    // Completions posted to the owner thread and not yet run: while there are any, a completion
    // on the owner thread is posted too, so that replies go out in the order of their
    // completions.
    std::atomic<int> m_queued{0};
};

// The state of one KIPCServerConnection. Lives on the connection's thread; only
// KIPCCompletionPort is touched from other threads.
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

    KIPCServerConnectionPrivate(KIPCServerConnection* q,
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
    void completed(bool healthy, const std::shared_ptr<apache::thrift::transport::TMemoryBuffer>& out);

    KIPCServerConnection* const q;
    const std::shared_ptr<apache::thrift::async::TAsyncBufferProcessor> m_processor;
    const quint32 m_socketDescriptor;
    const quint64 m_connectionId;
    State m_state = State::Idle;

private:
    // One piece of output not yet taken by the kernel; m_keep owns the bytes.
    struct Chunk
    {
        std::shared_ptr<const void> m_keep;
        const std::uint8_t* m_data;
        std::size_t m_size;
    };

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
    void releaseBudget();
    void onFrameTimeout();

    // Writes what the kernel takes at once and queues the rest (the parts of one frame).
    bool write(const std::uint8_t* header, std::size_t headerSize, const std::uint8_t* payload,
               std::size_t payloadSize, std::shared_ptr<const void> payloadOwner);
    bool enqueue(Chunk chunk);
    // Queues a copy of the two byte ranges, appended to the last queued copy when it has room,
    // so that many small frames become one piece of output.
    bool enqueueCopy(const std::uint8_t* first, std::size_t firstSize, const std::uint8_t* second,
                     std::size_t secondSize);
    bool flushQueue();
    // Counts the pushes the kernel has taken; closes the connection past the bound.
    bool notePushesSent();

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
    // What the frame in progress has taken of the budget.
    std::uint64_t m_budgetCharge = 0;
    std::unique_ptr<QTimer> m_frameTimer;
    int m_fd = -1;
    std::unique_ptr<KIPCSocketNotifier> m_readNotifier;
    std::unique_ptr<KIPCSocketNotifier> m_writeNotifier;
    std::deque<Chunk> m_output;
    std::uint64_t m_queuedBytes = 0;
    // The buffer that queued copies go to; reused once no queued chunk refers to it.
    std::shared_ptr<std::vector<std::uint8_t>> m_copyBuffer;
    int m_outputHolds = 0;
    std::deque<KIPCServerConnection::PushAnswer> m_pushes;
    // Per push in m_pushes, the output offset at which its frame ends; the first m_sentPushes
    // of them lie below m_sentBytes, so the kernel has taken them.
    std::deque<std::uint64_t> m_pushEnds;
    std::size_t m_sentPushes = 0;
    std::uint64_t m_acceptedBytes = 0; // every byte handed to write, sent or queued
    std::uint64_t m_sentBytes = 0;     // every byte the kernel has taken
    const std::shared_ptr<KIPCCompletionPort> m_port;
    bool m_inRead = false;
    // Set while frames are dispatched; the destructor sets *m_destroyed so that the dispatch
    // loop stops touching the object when a processor call destroyed it.
    bool* m_destroyed = nullptr;
};

#endif // KIPCSERVERCONNECTION_P_H
