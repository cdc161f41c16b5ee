// The state machine of one connection: reading and dispatch, completions, closing. Its parts
// live in files of their own: framing (kframereader), output (kipcoutputqueue), unanswered
// pushes (kipcpushwindow), the frame in progress (kipcframeinprogress) and the system calls
// (kipcsocketio_unix). What is left is one state machine over them, kept in one file so that
// every transition can be read in one place.

#include "kipcserverconnection_p.h"

#include "kipcsocketio_p.h"
#include "kquenlog_p.h"

#include <thrift/TConfiguration.h>
#include <thrift/Thrift.h>
#include <thrift/async/TAsyncBufferProcessor.h>
#include <thrift/transport/TBufferTransports.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <limits>

using apache::thrift::TConfiguration;
using apache::thrift::transport::TMemoryBuffer;

namespace {

// The first allocation of a reply's buffer; it grows as the reply is written.
constexpr std::uint32_t initialReplyBytes = 1024;
// A reply buffer that grew beyond this is not kept for the next message.
constexpr std::uint32_t maxSpareReplyBytes = 64 * 1024;

using kquen::log;

// Thrift refuses to read more than its configured message size from a memory buffer; make room
// for any frame that the frame limit lets in.
std::shared_ptr<TConfiguration> configurationFor(std::uint32_t frameLimit)
{
    const int messageSize = int(std::min<std::uint64_t>(
        std::max<std::uint64_t>(frameLimit, TConfiguration::DEFAULT_MAX_MESSAGE_SIZE), INT_MAX));
    return std::make_shared<TConfiguration>(messageSize);
}

std::atomic<quint64> lastConnectionId{0};

} // namespace

KIPCServerConnectionPrivate::KIPCServerConnectionPrivate(
    KIPCServerConnection* owner,
    std::shared_ptr<apache::thrift::async::TAsyncBufferProcessor> processor,
    quint32 socketDescriptor)
    : q(owner)
    , m_processor(std::move(processor))
    , m_socketDescriptor(socketDescriptor)
    , m_connectionId(lastConnectionId.fetch_add(1, std::memory_order_relaxed) + 1)
    , m_reader(m_limits.maxFrameBytes)
    , m_configuration(configurationFor(m_limits.maxFrameBytes))
    , m_port(std::make_shared<KIPCCompletionPort>())
{
}

KIPCServerConnectionPrivate::~KIPCServerConnectionPrivate()
{
    m_port->detach();
    m_frame.stop();
    if (m_destroyed)
        *m_destroyed = true;
    m_readNotifier.reset();
    m_writeNotifier.reset();
    if (m_fd >= 0)
        KIPCSocketIo::closeDescriptor(m_fd);
}

QString KIPCServerConnectionPrivate::describe() const
{
    return QStringLiteral("connection %1 (socket %2)").arg(m_connectionId).arg(m_socketDescriptor);
}

void KIPCServerConnectionPrivate::setLimits(const KIPCConnectionLimits& limits)
{
    if (m_state != State::Idle)
        return;
    m_limits = limits;
    m_reader.setMaxFrameBytes(m_limits.maxFrameBytes);
    m_output.setMaxBytes(m_limits.maxOutputBytes);
    m_pushes.setMaxPending(m_limits.maxPendingPushes);
    m_configuration = configurationFor(m_limits.maxFrameBytes);
}

bool KIPCServerConnectionPrivate::start()
{
    if (m_state != State::Idle)
        return false;
    if (QThread::currentThread() != q->thread()) {
        log([&] {
            return QStringLiteral("KIPCServerConnection::start %1: not started on the thread it "
                                  "lives on")
                .arg(describe());
        });
        return false;
    }
    const int fd = int(m_socketDescriptor);
    QString error;
    if (!KIPCSocketIo::makeNonBlocking(fd, &error)) {
        log([&] {
            return QStringLiteral("KIPCServerConnection::start %1: unusable descriptor: %2")
                .arg(describe(), error);
        });
        return false;
    }
    m_fd = fd;
    m_readNotifier = std::make_unique<KIPCSocketNotifier>(fd, KIPCSocketNotifier::Read,
                                                          [this] { onReadable(); });
    m_writeNotifier = std::make_unique<KIPCSocketNotifier>(fd, KIPCSocketNotifier::Write,
                                                           [this] { onWritable(); });
    m_writeNotifier->setEnabled(false);
    m_frame.start(m_limits.partialFrameBudget, m_limits.frameTimeout, [this] { onFrameTimeout(); });
    m_port->attach(q, this);
    m_state = State::Open;
    return true;
}

void KIPCServerConnectionPrivate::close()
{
    if (m_state != State::Open)
        return;
    m_state = State::Closing;
    // Nothing more is dispatched: the frame in progress no longer counts, and reading goes on
    // only to notice the peer going away.
    m_frame.stop();
    if (m_waitingForCompletions) {
        m_waitingForCompletions = false;
        m_readNotifier->setEnabled(true);
    }
    if (m_output.empty())
        finish();
}

void KIPCServerConnectionPrivate::onReadable()
{
    if (m_inRead || m_fd < 0)
        return;

    if (m_state == State::Closing) {
        // Nothing more is dispatched; keep reading only to notice the peer going away.
        std::uint8_t scratch[4096];
        const KIPCSocketIo::Status status =
            KIPCSocketIo::receive(m_fd, scratch, sizeof scratch).status;
        if (status == KIPCSocketIo::Status::Closed || status == KIPCSocketIo::Status::Failed)
            finish();
        return;
    }
    if (m_state != State::Open)
        return;

    std::size_t space = 0;
    std::uint8_t* const buffer = m_reader.writeSpace(&space);
    const KIPCSocketIo::Result received = KIPCSocketIo::receive(m_fd, buffer, space);

    if (received.status == KIPCSocketIo::Status::Done) {
        m_reader.commit(received.bytes);
        // Every whole frame was dispatched before this read, so a whole one now is new, and
        // so is the frame in progress after it.
        const bool frameCompleted = m_reader.hasFrame();
        if (!dispatchFrames())
            return;
        if (m_state == State::Open)
            noteFrameInProgress(frameCompleted);
    } else if (received.status == KIPCSocketIo::Status::Closed) {
        if (m_reader.incompleteBytes()) {
            abort(QStringLiteral("the peer closed in the middle of a frame (%1 bytes of it "
                                 "received)")
                      .arg(m_reader.incompleteBytes()));
        } else {
            finish();
        }
    } else if (received.status == KIPCSocketIo::Status::Failed) {
        finish(); // reset by the peer: it has gone
    }
}

bool KIPCServerConnectionPrivate::dispatchFrames()
{
    bool destroyed = false;
    m_destroyed = &destroyed;
    m_inRead = true;
    // When one read brought several frames, the replies they produce at once leave in one
    // write (a single frame's reply goes straight out).
    bool held = false;
    while (m_state == State::Open) {
        const std::uint8_t* data = nullptr;
        std::uint32_t size = 0;
        const KFrameReader::Status status = m_reader.peek(&data, &size);
        if (status == KFrameReader::Status::NeedMore)
            break;
        if (status == KFrameReader::Status::TooLarge) {
            abort(QStringLiteral("sent a frame of %1 bytes, over the limit of %2 bytes")
                      .arg(m_reader.announcedSize())
                      .arg(m_reader.maxFrameBytes()));
            break;
        }
        const bool pushAnswer =
            !m_pushes.empty() && m_limits.isPushAnswer && m_limits.isPushAnswer(data, size);
        if (!pushAnswer && m_limits.maxInFlight > 0 && m_inFlight >= m_limits.maxInFlight) {
            // Backpressure: nothing more is read until completions make room; what was read
            // waits in the reader. The wait is the server's, not the client's: the frame in
            // progress is not timed meanwhile.
            m_waitingForCompletions = true;
            m_readNotifier->setEnabled(false);
            m_frame.pause();
            break;
        }
        m_reader.next(&data, &size);
        if (!held && m_reader.hasFrame()) {
            held = true;
            holdOutput();
        }
        if (pushAnswer)
            deliverPushAnswer(data, size);
        else
            dispatchFrame(data, size);
        if (destroyed)
            return false;
    }
    m_destroyed = nullptr;
    m_inRead = false;
    if (held)
        releaseOutput();
    return true;
}

void KIPCServerConnectionPrivate::deliverPushAnswer(const std::uint8_t* data, std::uint32_t size)
{
    const KIPCServerConnection::PushAnswer answer = m_pushes.takeOldest();
    answer(data, size);
    if (!m_awaitingAnswers)
        return;
    // The window moved on: what waited for room may go (after the dispatch, when output is
    // held meanwhile).
    stopAwaitingAnswers();
    if (m_outputHolds == 0 && (m_state == State::Open || m_state == State::Closing))
        flushQueue();
}

void KIPCServerConnectionPrivate::resume()
{
    m_resumePosted = false;
    if (m_inRead || m_state != State::Open || !m_waitingForCompletions
        || m_inFlight >= m_limits.maxInFlight)
        return;
    m_waitingForCompletions = false;
    if (!dispatchFrames())
        return;
    if (m_state == State::Open && !m_waitingForCompletions) {
        m_readNotifier->setEnabled(true);
        // A frame still in progress is timed afresh from here.
        noteFrameInProgress(true);
    }
}

bool KIPCServerConnectionPrivate::noteFrameInProgress(bool frameCompleted)
{
    const std::uint64_t incomplete = m_reader.incompleteBytes();
    if (m_frame.note(incomplete, frameCompleted))
        return true;
    abort(QStringLiteral("the frames in progress of all connections would hold more "
                         "than %1 bytes (%2 of them in this one's)")
              .arg(m_frame.budget()->maxBytes())
              .arg(incomplete));
    return false;
}

void KIPCServerConnectionPrivate::onFrameTimeout()
{
    if (m_state != State::Open || m_waitingForCompletions || m_reader.incompleteBytes() == 0)
        return;
    abort(QStringLiteral("a frame stayed incomplete for %1 ms (%2 bytes of it received)")
              .arg(m_limits.frameTimeout.count())
              .arg(m_reader.incompleteBytes()));
}

void KIPCServerConnectionPrivate::dispatchFrame(const std::uint8_t* data, std::uint32_t size)
{
    if (!m_processor) {
        abort(QStringLiteral("no processor to hand the message to"));
        return;
    }

    // The input observes the frame in the read buffer (read during process, never kept); the
    // output starts with room for the frame length, so that the reply goes out in one write.
    static const std::uint8_t lengthPlaceholder[KFrameReader::headerSize] = {};
    auto in = std::make_shared<TMemoryBuffer>(const_cast<std::uint8_t*>(data), size,
                                              TMemoryBuffer::OBSERVE, m_configuration);
    // The last message's output buffer is reused once its reply has gone out (nobody else holds
    // it then, and nobody can take it again): one buffer serves a client that calls and waits.
    std::shared_ptr<TMemoryBuffer> out;
    if (m_spareReply && m_spareReply.use_count() == 1
        && m_spareReply->getBufferSize() <= maxSpareReplyBytes) {
        out = m_spareReply;
        out->resetBuffer();
    } else {
        out = std::make_shared<TMemoryBuffer>(initialReplyBytes, m_configuration);
        m_spareReply = out;
    }
    out->write(lengthPlaceholder, sizeof lengthPlaceholder);

    bool* const destroyed = m_destroyed;
    QString failure;
    // Counted before the call: the completion may come inside it.
    ++m_inFlight;
    try {
        m_processor->process([port = m_port, out](bool healthy) { port->complete(healthy, out); },
                             in, out);
        return;
    } catch (const apache::thrift::TException& e) {
        failure = QString::fromUtf8(e.what());
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    if (destroyed && *destroyed)
        return;
    kquen::warn([&] {
        return QStringLiteral("KIPCServerConnection::dispatchFrame %1: message not processed (%2); "
                              "closing")
            .arg(describe(), failure);
    });
    close();
}

void KIPCServerConnectionPrivate::completed(bool healthy, const std::shared_ptr<TMemoryBuffer>& out)
{
    if (m_inFlight > 0)
        --m_inFlight;
    // While closing, only what was queued before goes out.
    if (m_state != State::Open)
        return;
    if (m_waitingForCompletions && !m_resumePosted && m_inFlight < m_limits.maxInFlight) {
        // From the event loop: this may run inside a caller's call (a reply written while the
        // IPC server hands over results), where dispatching more is not wanted.
        m_resumePosted = true;
        QMetaObject::invokeMethod(
            q, [this] { resume(); }, Qt::QueuedConnection);
    }
    if (!healthy) {
        kquen::warn([&] {
            return QStringLiteral("KIPCServerConnection::completed %1: the processor found the "
                                  "exchange broken (a message it could not serve); closing")
                .arg(describe());
        });
        close();
        return;
    }
    if (!out)
        return;
    std::uint8_t* bytes = nullptr;
    std::uint32_t size = 0;
    out->getBuffer(&bytes, &size);
    if (size <= KFrameReader::headerSize)
        return; // nothing was written (a one-way message)
    KFrameReader::writeHeader(bytes, size - std::uint32_t(KFrameReader::headerSize));
    write(nullptr, 0, bytes, size, out);
}

bool KIPCServerConnectionPrivate::sendPush(const std::uint8_t* data, std::uint32_t size,
                                           KIPCServerConnection::PushAnswer answer)
{
    if (QThread::currentThread() != q->thread()) {
        log([&] {
            return QStringLiteral("KIPCServerConnection::sendPush %1: called from another thread; "
                                  "nothing sent")
                .arg(describe());
        });
        return false;
    }
    if (m_state != State::Open)
        return false;
    // A push past the window waits in the output queue until answers make room for it (the
    // kernel never takes more unanswered pushes than the bound).
    const bool inWindow =
        !answer || m_limits.maxPendingPushes == 0 || m_pushes.waiting() < m_limits.maxPendingPushes;
    std::uint8_t header[KFrameReader::headerSize];
    KFrameReader::writeHeader(header, size);
    if (!write(header, sizeof header, data, size, nullptr, inWindow))
        return false;
    if (answer) {
        m_pushes.add(std::move(answer), m_output.acceptedBytes());
        m_pushes.noteSent(m_output.sentBytes());
    }
    return true;
}

void KIPCServerConnectionPrivate::abortPushesUnanswered()
{
    abort(QStringLiteral("more than %1 pushes unanswered for %2 ms")
              .arg(m_limits.maxPendingPushes)
              .arg(m_limits.frameTimeout.count()));
}

void KIPCServerConnectionPrivate::awaitPushAnswers()
{
    // Output stops at the window's end. A client that answers is only slower than the stream
    // (its answers may still be on their way); one that sends no answer for the frame timeout
    // is cut off, and one that never reads meets the output bound first.
    m_writeNotifier->setEnabled(false);
    if (m_awaitingAnswers)
        return;
    m_awaitingAnswers = true;
    if (m_limits.frameTimeout.count() <= 0)
        return;
    if (!m_answerTimer) {
        m_answerTimer = std::make_unique<QTimer>();
        m_answerTimer->setSingleShot(true);
        QObject::connect(m_answerTimer.get(), &QTimer::timeout, q, [this] {
            if (m_awaitingAnswers && (m_state == State::Open || m_state == State::Closing))
                abortPushesUnanswered();
        });
    }
    m_answerTimer->start(m_limits.frameTimeout);
}

void KIPCServerConnectionPrivate::stopAwaitingAnswers()
{
    m_awaitingAnswers = false;
    if (m_answerTimer)
        m_answerTimer->stop();
}

bool KIPCServerConnectionPrivate::write(const std::uint8_t* header, std::size_t headerSize,
                                        const std::uint8_t* payload, std::size_t payloadSize,
                                        std::shared_ptr<const void> payloadOwner, bool mayWriteNow)
{
    switch (m_output.write(m_fd, header, headerSize, payload, payloadSize, std::move(payloadOwner),
                           mayWriteNow && m_outputHolds == 0 && !m_awaitingAnswers)) {
    case KIPCOutputQueue::WriteResult::Sent:
        return true;
    case KIPCOutputQueue::WriteResult::Queued:
        // While output is held, releaseOutput writes it (and waits for the kernel if need be);
        // while it waits for push answers, the next answer does.
        if (!m_outputHolds && !m_awaitingAnswers)
            m_writeNotifier->setEnabled(true);
        return true;
    case KIPCOutputQueue::WriteResult::PeerGone:
        finish();
        return false;
    case KIPCOutputQueue::WriteResult::OverBound:
        break;
    }
    abort(QStringLiteral("unsent output would pass %1 bytes (the peer is not reading)")
              .arg(m_limits.maxOutputBytes));
    return false;
}

void KIPCServerConnectionPrivate::holdOutput()
{
    ++m_outputHolds;
}

void KIPCServerConnectionPrivate::releaseOutput()
{
    if (m_outputHolds == 0 || --m_outputHolds > 0)
        return;
    if ((m_state == State::Open || m_state == State::Closing) && !m_output.empty()
        && !m_writeNotifier->isEnabled())
        flushQueue();
}

void KIPCServerConnectionPrivate::onWritable()
{
    if (m_state != State::Open && m_state != State::Closing)
        return;
    flushQueue();
}

bool KIPCServerConnectionPrivate::flushQueue()
{
    while (!m_output.empty()) {
        // The kernel may take at most the bound's worth of unanswered pushes; the rest waits
        // for answers.
        std::uint64_t room = 0;
        if (!m_pushes.room(m_output.sentBytes(), &room)) {
            awaitPushAnswers();
            return true;
        }
        const KIPCOutputQueue::FlushResult result = m_output.flush(m_fd, room);
        if (result == KIPCOutputQueue::FlushResult::PeerGone) {
            finish();
            return false;
        }
        m_pushes.noteSent(m_output.sentBytes());
        if (result == KIPCOutputQueue::FlushResult::Blocked) {
            m_writeNotifier->setEnabled(true); // the kernel is full; wait for it
            return true;
        }
    }
    m_writeNotifier->setEnabled(false);
    if (m_state == State::Closing)
        finish();
    return true;
}

void KIPCServerConnectionPrivate::abort(const QString& why)
{
    if (m_state == State::Open || m_state == State::Closing) {
        // A warning: the server cut a client off (a limit, a broken exchange), which the host's
        // default log shows.
        kquen::warn([&] {
            return QStringLiteral("KIPCServerConnection::abort %1: %2; closing")
                .arg(describe(), why);
        });
    }
    finish();
}

void KIPCServerConnectionPrivate::finish()
{
    if (m_state != State::Open && m_state != State::Closing)
        return;
    m_state = State::Finishing;
    m_frame.stop();
    m_waitingForCompletions = false;
    m_readNotifier->setEnabled(false);
    m_writeNotifier->setEnabled(false);
    m_output.clear();
    m_pushes.clear();
    stopAwaitingAnswers();
    // The signal goes out from the event loop, never from inside a notifier's activation or a
    // caller's call, so that its handlers may destroy the connection.
    QMetaObject::invokeMethod(
        q, [this] { finishNow(); }, Qt::QueuedConnection);
}

void KIPCServerConnectionPrivate::finishNow()
{
    if (m_state != State::Finishing)
        return;
    m_state = State::Finished;
    m_readNotifier.reset();
    m_writeNotifier.reset();
    m_frame.end();
    m_reader.release();
    // Every handler sees a live sender, even when one of them drops the last reference.
    const std::shared_ptr<KIPCServerConnection> keep = q->weak_from_this().lock();
    const int fd = m_fd;
    m_fd = -1;
    Q_EMIT q->connectionFinished();
    // Only locals from here on: a handler may have destroyed the connection. The descriptor is
    // closed after the handlers ran, so its number cannot come back in an accept before the
    // finish has been handled.
    if (fd >= 0)
        KIPCSocketIo::closeDescriptor(fd);
}
