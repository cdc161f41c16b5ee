#include "kipcserverconnection.h"
#include "kipcserverconnection_p.h"

#include "kquenlog_p.h"

#include <QEvent>

#include <thrift/TConfiguration.h>
#include <thrift/Thrift.h>
#include <thrift/async/TAsyncBufferProcessor.h>
#include <thrift/transport/TBufferTransports.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

using apache::thrift::TConfiguration;
using apache::thrift::transport::TMemoryBuffer;

namespace {

// The first allocation of a reply's buffer; it grows as the reply is written.
constexpr std::uint32_t initialReplyBytes = 1024;
// Chunks of queued output handed to the kernel in one call.
constexpr int maxIovecs = 64;
// The least room of a buffer that queued copies go to, and the largest one kept for reuse.
constexpr std::size_t copyBufferBytes = 64 * 1024;
constexpr std::size_t maxKeptCopyBufferBytes = 4 * copyBufferBytes;

using kquen::log;

// Thrift refuses to read more than its configured message size from a memory buffer; make room
// for any frame that the frame limit lets in.
std::shared_ptr<TConfiguration> configurationFor(std::uint32_t frameLimit)
{
    const int messageSize = int(std::min<std::uint64_t>(
        std::max<std::uint64_t>(frameLimit, TConfiguration::DEFAULT_MAX_MESSAGE_SIZE), INT_MAX));
    return std::make_shared<TConfiguration>(messageSize);
}

void writeBigEndian32(std::uint8_t* p, std::uint32_t value)
{
    p[0] = std::uint8_t(value >> 24);
    p[1] = std::uint8_t(value >> 16);
    p[2] = std::uint8_t(value >> 8);
    p[3] = std::uint8_t(value);
}

ssize_t sendVector(int fd, iovec* iov, int count)
{
    msghdr message{};
    message.msg_iov = iov;
    message.msg_iovlen = std::size_t(count);
    ssize_t n;
    do {
        // MSG_NOSIGNAL: a peer that has gone must not raise SIGPIPE in the host process.
        n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
}

bool wouldBlock()
{
    return errno == EAGAIN || errno == EWOULDBLOCK;
}

std::atomic<quint64> lastConnectionId{0};

} // namespace

// ---- KIPCSocketNotifier ------------------------------------------------------------------------

KIPCSocketNotifier::KIPCSocketNotifier(int fd, Type type, std::function<void()> activated)
    : QSocketNotifier(fd, type)
    , m_activated(std::move(activated))
{
}

bool KIPCSocketNotifier::event(QEvent* event)
{
    if (event->type() == QEvent::SockAct || event->type() == QEvent::SockClose) {
        m_activated();
        return true;
    }
    return QSocketNotifier::event(event);
}

// ---- KIPCCompletionPort ------------------------------------------------------------------------

void KIPCCompletionPort::attach(KIPCServerConnection* receiver, KIPCServerConnectionPrivate* target)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_receiver = receiver;
    m_target = target;
    m_thread.store(receiver->thread(), std::memory_order_release);
}

void KIPCCompletionPort::detach()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_receiver = nullptr;
    m_target = nullptr;
}

void KIPCCompletionPort::complete(bool healthy, const std::shared_ptr<TMemoryBuffer>& out)
{
    if (QThread::currentThread() == m_thread.load(std::memory_order_acquire)
        && m_queued.load(std::memory_order_acquire) == 0) {
        // On the owner thread the target cannot go away during the call, and m_target is only
        // ever written there.
        if (m_target)
            m_target->completed(healthy, out);
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_receiver)
        return;
    m_queued.fetch_add(1, std::memory_order_acq_rel);
    // Posting under the mutex: the connection cannot be destroyed before the event is queued,
    // and events posted here keep the order in which their completions took the mutex.
    QMetaObject::invokeMethod(
        m_receiver,
        [port = shared_from_this(), healthy, out] {
            port->m_queued.fetch_sub(1, std::memory_order_acq_rel);
            if (port->m_target)
                port->m_target->completed(healthy, out);
        },
        Qt::QueuedConnection);
}

// ---- KIPCServerConnectionPrivate ---------------------------------------------------------------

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
    releaseBudget();
    if (m_destroyed)
        *m_destroyed = true;
    m_readNotifier.reset();
    m_writeNotifier.reset();
    if (m_fd >= 0)
        ::close(m_fd);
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
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        const int error = errno;
        log([&] {
            return QStringLiteral("KIPCServerConnection::start %1: unusable descriptor: %2")
                .arg(describe(), QString::fromLocal8Bit(std::strerror(error)));
        });
        return false;
    }
    m_fd = fd;
    m_readNotifier = std::make_unique<KIPCSocketNotifier>(fd, QSocketNotifier::Read,
                                                          [this] { onReadable(); });
    m_writeNotifier = std::make_unique<KIPCSocketNotifier>(fd, QSocketNotifier::Write,
                                                           [this] { onWritable(); });
    m_writeNotifier->setEnabled(false);
    if (m_limits.frameTimeout.count() > 0) {
        m_frameTimer = std::make_unique<QTimer>();
        m_frameTimer->setSingleShot(true);
        m_frameTimer->setTimerType(Qt::CoarseTimer);
        m_frameTimer->setInterval(int(std::min<std::chrono::milliseconds::rep>(
            m_limits.frameTimeout.count(), std::numeric_limits<int>::max())));
        QObject::connect(m_frameTimer.get(), &QTimer::timeout, q, [this] { onFrameTimeout(); });
    }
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
    releaseBudget();
    if (m_frameTimer)
        m_frameTimer->stop();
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
        const ssize_t n = ::recv(m_fd, scratch, sizeof scratch, 0);
        if (n == 0 || (n < 0 && errno != EINTR && !wouldBlock()))
            finish();
        return;
    }
    if (m_state != State::Open)
        return;

    std::size_t space = 0;
    std::uint8_t* const buffer = m_reader.writeSpace(&space);
    ssize_t n;
    do {
        n = ::recv(m_fd, buffer, space, 0);
    } while (n < 0 && errno == EINTR);

    if (n > 0) {
        m_reader.commit(std::size_t(n));
        // Every whole frame was dispatched before this read, so a whole one now is new, and
        // so is the frame in progress after it.
        const bool frameCompleted = m_reader.hasFrame();
        if (!dispatchFrames())
            return;
        if (m_state == State::Open)
            noteFrameInProgress(frameCompleted);
    } else if (n == 0) {
        if (m_reader.incompleteBytes()) {
            abort(QStringLiteral("the peer closed in the middle of a frame (%1 bytes of it "
                                 "received)")
                      .arg(m_reader.incompleteBytes()));
        } else {
            finish();
        }
    } else if (!wouldBlock()) {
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
        const bool pushAnswer = !m_pushes.empty() && m_limits.isPushAnswer
            && m_limits.isPushAnswer(data, size);
        if (!pushAnswer && m_limits.maxInFlight > 0 && m_inFlight >= m_limits.maxInFlight) {
            // Backpressure: nothing more is read until completions make room; what was read
            // waits in the reader. The wait is the server's, not the client's: the frame in
            // progress is not timed meanwhile.
            m_waitingForCompletions = true;
            m_readNotifier->setEnabled(false);
            if (m_frameTimer)
                m_frameTimer->stop();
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
    const KIPCServerConnection::PushAnswer answer = std::move(m_pushes.front());
    m_pushes.pop_front();
    m_pushEnds.pop_front();
    if (m_sentPushes > 0)
        --m_sentPushes;
    answer(data, size);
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
    if (KIPCPartialFrameBudget* const budget = m_limits.partialFrameBudget.get()) {
        if (incomplete > m_budgetCharge) {
            if (!budget->take(incomplete - m_budgetCharge)) {
                abort(QStringLiteral("the frames in progress of all connections would hold more "
                                     "than %1 bytes (%2 of them in this one's)")
                          .arg(budget->maxBytes())
                          .arg(incomplete));
                return false;
            }
        } else {
            budget->give(m_budgetCharge - incomplete);
        }
        m_budgetCharge = incomplete;
    }
    if (m_frameTimer) {
        if (incomplete == 0)
            m_frameTimer->stop();
        else if (frameCompleted || !m_frameTimer->isActive())
            m_frameTimer->start();
    }
    return true;
}

void KIPCServerConnectionPrivate::releaseBudget()
{
    if (m_limits.partialFrameBudget)
        m_limits.partialFrameBudget->give(m_budgetCharge);
    m_budgetCharge = 0;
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
    auto out = std::make_shared<TMemoryBuffer>(initialReplyBytes, m_configuration);
    out->write(lengthPlaceholder, sizeof lengthPlaceholder);

    bool* const destroyed = m_destroyed;
    QString failure;
    // Counted before the call: the completion may come inside it.
    ++m_inFlight;
    try {
        m_processor->process(
            [port = m_port, out](bool healthy) { port->complete(healthy, out); }, in, out);
        return;
    } catch (const apache::thrift::TException& e) {
        failure = QString::fromUtf8(e.what());
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    if (destroyed && *destroyed)
        return;
    log([&] {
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
        QMetaObject::invokeMethod(q, [this] { resume(); }, Qt::QueuedConnection);
    }
    if (!healthy) {
        log([&] {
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
    writeBigEndian32(bytes, size - std::uint32_t(KFrameReader::headerSize));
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
    if (answer && m_sentPushes >= m_limits.maxPendingPushes) {
        abort(QStringLiteral("more than %1 pushes unanswered").arg(m_limits.maxPendingPushes));
        return false;
    }
    std::uint8_t header[KFrameReader::headerSize];
    writeBigEndian32(header, size);
    if (!write(header, sizeof header, data, size, nullptr))
        return false;
    if (answer) {
        m_pushes.push_back(std::move(answer));
        m_pushEnds.push_back(m_acceptedBytes);
        return notePushesSent();
    }
    return true;
}

// Only a push that the kernel has taken can have been answered: one still in the output queue
// counts against the output bound, not against the unanswered-push bound. Otherwise a client
// that answers every push, but reads a little slower than a fast stream is produced, would be
// cut off for pushes it has not yet been sent.
bool KIPCServerConnectionPrivate::notePushesSent()
{
    while (m_sentPushes < m_pushEnds.size() && m_pushEnds[m_sentPushes] <= m_sentBytes)
        ++m_sentPushes;
    if (m_sentPushes > m_limits.maxPendingPushes) {
        abort(QStringLiteral("more than %1 pushes unanswered").arg(m_limits.maxPendingPushes));
        return false;
    }
    return true;
}

bool KIPCServerConnectionPrivate::write(const std::uint8_t* header, std::size_t headerSize,
                                        const std::uint8_t* payload, std::size_t payloadSize,
                                        std::shared_ptr<const void> payloadOwner)
{
    const std::size_t total = headerSize + payloadSize;
    m_acceptedBytes += total;
    std::size_t written = 0;
    if (m_output.empty() && !m_outputHolds) {
        iovec iov[2];
        int count = 0;
        if (headerSize)
            iov[count++] = {const_cast<std::uint8_t*>(header), headerSize};
        if (payloadSize)
            iov[count++] = {const_cast<std::uint8_t*>(payload), payloadSize};
        const ssize_t n = sendVector(m_fd, iov, count);
        if (n < 0 && !wouldBlock()) {
            finish(); // the peer has gone
            return false;
        }
        written = n > 0 ? std::size_t(n) : 0;
        m_sentBytes += written;
        if (written == total)
            return true;
    }

    // Queue the rest: in place when the payload has an owner, the header is out and the rest is
    // large, otherwise as a copy. A small reply held in place would keep its whole buffer (a
    // kilobyte or more) for a few dozen bytes, so that a client that stops reading would cost
    // many times the output bound.
    if (payloadOwner && written >= headerSize && payloadSize - (written - headerSize) >= copyBufferBytes) {
        const std::size_t skip = written - headerSize;
        return enqueue({std::move(payloadOwner), payload + skip, payloadSize - skip});
    }
    const std::size_t headerLeft = written < headerSize ? headerSize - written : 0;
    const std::size_t skip = written > headerSize ? written - headerSize : 0;
    return enqueueCopy(header + (headerSize - headerLeft), headerLeft, payload + skip,
                       payloadSize - skip);
}

bool KIPCServerConnectionPrivate::enqueue(Chunk chunk)
{
    if (chunk.m_size > m_limits.maxOutputBytes - m_queuedBytes) {
        abort(QStringLiteral("unsent output would pass %1 bytes (the peer is not reading)")
                  .arg(m_limits.maxOutputBytes));
        return false;
    }
    m_queuedBytes += chunk.m_size;
    m_output.push_back(std::move(chunk));
    // While output is held, releaseOutput writes it (and waits for the kernel if need be).
    if (!m_outputHolds)
        m_writeNotifier->setEnabled(true);
    return true;
}

bool KIPCServerConnectionPrivate::enqueueCopy(const std::uint8_t* first, std::size_t firstSize,
                                              const std::uint8_t* second, std::size_t secondSize)
{
    const std::size_t size = firstSize + secondSize;
    if (size > m_limits.maxOutputBytes - m_queuedBytes) {
        abort(QStringLiteral("unsent output would pass %1 bytes (the peer is not reading)")
                  .arg(m_limits.maxOutputBytes));
        return false;
    }
    // Appending within the capacity never moves the bytes that queued chunks point at.
    std::vector<std::uint8_t>* buffer = m_copyBuffer.get();
    const bool appendable = buffer && !m_output.empty() && m_output.back().m_keep == m_copyBuffer
        && buffer->capacity() - buffer->size() >= size;
    if (!appendable) {
        if (m_copyBuffer && m_copyBuffer.use_count() == 1
            && m_copyBuffer->capacity() <= maxKeptCopyBufferBytes
            && m_copyBuffer->capacity() >= size) {
            m_copyBuffer->clear();
        } else {
            m_copyBuffer = std::make_shared<std::vector<std::uint8_t>>();
            m_copyBuffer->reserve(std::max(size, copyBufferBytes));
        }
        buffer = m_copyBuffer.get();
    }
    const std::size_t at = buffer->size();
    buffer->insert(buffer->end(), first, first + firstSize);
    buffer->insert(buffer->end(), second, second + secondSize);
    if (appendable) {
        m_output.back().m_size += size;
        m_queuedBytes += size;
        return true;
    }
    m_queuedBytes += size;
    m_output.push_back({m_copyBuffer, buffer->data() + at, size});
    if (!m_outputHolds)
        m_writeNotifier->setEnabled(true);
    return true;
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
        // The kernel may take at most the bound's worth of unanswered pushes: the bytes from
        // the end of the last push the bound lets wait on stay queued. A push that has to wait
        // for room there means the client is not answering: it is cut off.
        std::uint64_t room = std::numeric_limits<std::uint64_t>::max();
        if (m_limits.maxPendingPushes > 0 && m_pushEnds.size() > m_limits.maxPendingPushes) {
            const std::uint64_t windowEnd = m_pushEnds[m_limits.maxPendingPushes - 1];
            if (m_sentBytes >= windowEnd) {
                abort(QStringLiteral("more than %1 pushes unanswered").arg(m_limits.maxPendingPushes));
                return false;
            }
            room = windowEnd - m_sentBytes;
        }
        iovec iov[maxIovecs];
        int count = 0;
        std::size_t total = 0;
        for (auto it = m_output.begin(); it != m_output.end() && count < maxIovecs && room; ++it) {
            const std::size_t size = std::size_t(std::min<std::uint64_t>(it->m_size, room));
            iov[count++] = {const_cast<std::uint8_t*>(it->m_data), size};
            total += size;
            room -= size;
        }
        const ssize_t n = sendVector(m_fd, iov, count);
        if (n < 0) {
            if (wouldBlock()) {
                m_writeNotifier->setEnabled(true);
                return true;
            }
            finish();
            return false;
        }
        std::size_t left = std::size_t(n);
        m_queuedBytes -= left;
        m_sentBytes += left;
        while (left) {
            Chunk& front = m_output.front();
            if (front.m_size > left) {
                front.m_data += left;
                front.m_size -= left;
                break;
            }
            left -= front.m_size;
            m_output.pop_front();
        }
        if (!notePushesSent())
            return false;
        if (std::size_t(n) < total) {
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
        log([&] {
            return QStringLiteral("KIPCServerConnection::abort %1: %2; closing").arg(describe(), why);
        });
    }
    finish();
}

void KIPCServerConnectionPrivate::finish()
{
    if (m_state != State::Open && m_state != State::Closing)
        return;
    m_state = State::Finishing;
    releaseBudget();
    if (m_frameTimer)
        m_frameTimer->stop();
    m_waitingForCompletions = false;
    m_readNotifier->setEnabled(false);
    m_writeNotifier->setEnabled(false);
    m_output.clear();
    m_queuedBytes = 0;
    m_pushes.clear();
    m_pushEnds.clear();
    m_sentPushes = 0;
    // The signal goes out from the event loop, never from inside a notifier's activation or a
    // caller's call, so that its handlers may destroy the connection.
    QMetaObject::invokeMethod(q, [this] { finishNow(); }, Qt::QueuedConnection);
}

void KIPCServerConnectionPrivate::finishNow()
{
    if (m_state != State::Finishing)
        return;
    m_state = State::Finished;
    m_readNotifier.reset();
    m_writeNotifier.reset();
    m_frameTimer.reset();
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
        ::close(fd);
}

// ---- KIPCServerConnection ----------------------------------------------------------------------

KIPCServerConnection::KIPCServerConnection(
    std::shared_ptr<apache::thrift::async::TAsyncBufferProcessor> processor,
    quint32 socketDescriptor)
    : d(std::make_unique<KIPCServerConnectionPrivate>(this, std::move(processor), socketDescriptor))
{
}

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

bool KIPCServerConnection::sendPush(const std::uint8_t* data, std::uint32_t size,
                                    PushAnswer answer)
{
    return d->sendPush(data, size, std::move(answer));
}

bool KIPCServerConnection::sendPush(const std::uint8_t* data, std::uint32_t size,
                                    apache::thrift::transport::TMemoryBuffer* answerBuffer,
                                    std::function<void()> answered)
{
    return d->sendPush(data, size,
                       [answerBuffer, answered = std::move(answered)](const std::uint8_t* bytes,
                                                                      std::uint32_t length) {
                           if (answerBuffer) {
                               answerBuffer->resetBuffer();
                               answerBuffer->write(bytes, length);
                           }
                           if (answered)
                               answered();
                       });
}
