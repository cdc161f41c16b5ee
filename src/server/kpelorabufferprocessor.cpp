#include "kpelorabufferprocessor.h"

#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TTransportException.h>
#include <thrift/transport/TVirtualTransport.h>

#include <algorithm>
#include <cstring>
#include <utility>

using apache::thrift::TConfiguration;
using apache::thrift::protocol::TProtocol;
using apache::thrift::transport::TBufferBase;
using apache::thrift::transport::TMemoryBuffer;
using apache::thrift::transport::TTransportException;
using apache::thrift::transport::TVirtualTransport;

// A read-only view of one frame, pointed at the next frame for every call. Its message size
// limit comes from the connection's configuration and starts afresh with every frame, as a
// buffer made for the frame would.
class KPeloraFrameInput : public TVirtualTransport<KPeloraFrameInput, TBufferBase>
{
public:
    explicit KPeloraFrameInput(std::shared_ptr<TConfiguration> configuration)
        : TVirtualTransport(std::move(configuration))
    {
    }

    void observe(std::uint8_t* data, std::uint32_t size)
    {
        setReadBuffer(data, size);
        setWriteBuffer(nullptr, 0);
        resetConsumedMessageSize();
    }

    bool isOpen() const override { return true; }

    std::uint32_t readEnd() override
    {
        resetConsumedMessageSize();
        return 0;
    }

protected:
    std::uint32_t readSlow(std::uint8_t* buf, std::uint32_t len) override
    {
        const auto give = std::min(len, static_cast<std::uint32_t>(rBound_ - rBase_));
        if (give > 0) {
            std::memcpy(buf, rBase_, give);
            rBase_ += give;
        }
        return give;
    }

    void writeSlow(const std::uint8_t*, std::uint32_t) override
    {
        throw TTransportException(TTransportException::BAD_ARGS, "the frame is read only");
    }

    const std::uint8_t* borrowSlow(std::uint8_t*, std::uint32_t*) override { return nullptr; }
};

// Writes a reply into the output buffer of the call it is lent to.
class KPeloraReplyOutput : public TVirtualTransport<KPeloraReplyOutput>
{
public:
    void lend(std::shared_ptr<TBufferBase> target) { m_target = std::move(target); }

    bool isOpen() const override { return m_target != nullptr; }
    void write(const std::uint8_t* buf, std::uint32_t len)
    {
        if (!m_target)
            throw TTransportException(TTransportException::NOT_OPEN, "no reply buffer");
        m_target->write(buf, len);
    }
    std::uint32_t writeEnd() override { return m_target ? m_target->writeEnd() : 0; }
    void flush() override
    {
        if (m_target)
            m_target->flush();
    }

private:
    std::shared_ptr<TBufferBase> m_target;
};

namespace {

// More are made when more replies are outstanding; only this many wait for reuse.
constexpr std::size_t maxPooledReplies = 8;

} // namespace

KPeloraBufferProcessor::KPeloraBufferProcessor(
    std::shared_ptr<apache::thrift::async::TAsyncProcessor> underlying,
    std::shared_ptr<apache::thrift::protocol::TProtocolFactory> factory)
    : m_underlying(std::move(underlying))
    , m_factory(std::move(factory))
    , m_replies(std::make_shared<ReplyPool>())
{
}

KPeloraBufferProcessor::~KPeloraBufferProcessor() = default;

void KPeloraBufferProcessor::process(std::function<void(bool healthy)> done,
                                     std::shared_ptr<TBufferBase> ibuf,
                                     std::shared_ptr<TBufferBase> obuf)
{
    std::shared_ptr<ReplySlot> slot;
    {
        const std::lock_guard<std::mutex> lock(m_replies->mutex);
        if (!m_replies->free.empty()) {
            slot = std::move(m_replies->free.back());
            m_replies->free.pop_back();
        }
    }
    if (!slot) {
        slot = std::make_shared<ReplySlot>();
        slot->transport = std::make_shared<KPeloraReplyOutput>();
        slot->protocol = m_factory->getProtocol(slot->transport);
    }
    slot->transport->lend(std::move(obuf));
    auto completion = [pool = m_replies, slot, done = std::move(done)](bool healthy) {
        slot->transport->lend(nullptr);
        {
            const std::lock_guard<std::mutex> lock(pool->mutex);
            if (pool->free.size() < maxPooledReplies)
                pool->free.push_back(slot);
        }
        done(healthy);
    };

    auto* const frame = dynamic_cast<TMemoryBuffer*>(ibuf.get());
    if (m_inputBusy || !frame) {
        m_underlying->process(std::move(completion), m_factory->getProtocol(ibuf), slot->protocol);
        return;
    }
    if (!m_input) {
        m_input = std::make_shared<KPeloraFrameInput>(frame->getConfiguration());
        m_inputProtocol = m_factory->getProtocol(m_input);
    }
    std::uint8_t* data = nullptr;
    std::uint32_t size = 0;
    frame->getBuffer(&data, &size);
    m_input->observe(data, size);

    // The input is read before the call returns; a call dispatched from inside this one must
    // not point it elsewhere meanwhile.
    struct Busy
    {
        bool& flag;
        ~Busy() { flag = false; }
    } busy{m_inputBusy};
    m_inputBusy = true;
    m_underlying->process(std::move(completion), m_inputProtocol, slot->protocol);
}
