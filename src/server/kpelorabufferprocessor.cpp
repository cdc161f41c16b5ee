#include "kpelorabufferprocessor.h"

#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TTransportException.h>
#include <thrift/transport/TVirtualTransport.h>

#include <algorithm>
#include <cstring>
#include <type_traits>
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

// More are made when more replies are outstanding; only this many keep their protocol while
// they wait for reuse.
constexpr std::size_t maxPooledReplies = 8;

// Ends the use of slot that generation names: the slot goes back to the pool and its call's
// completion is handed out. Empty when that use has ended already (a completion called again,
// or after its call failed). Slots are never freed while the pool lives, so such a late call
// still finds its slot; beyond the few that wait for reuse, a returned slot lets go of its
// protocol and transport (the bulk of it), which a later use makes anew.
std::function<void(bool)> endUse(KPeloraBufferProcessor::ReplySlot* slot, std::uintptr_t generation)
{
    KPeloraBufferProcessor::ReplyPool& pool = *slot->pool;
    std::function<void(bool)> done;
    std::shared_ptr<KPeloraReplyOutput> transport;
    std::shared_ptr<TProtocol> protocol;
    const std::lock_guard<std::mutex> lock(pool.mutex);
    if (slot->generation != generation)
        return done;
    ++slot->generation;
    done.swap(slot->done);
    slot->transport->lend(nullptr);
    if (pool.free.size() >= maxPooledReplies) {
        transport = std::move(slot->transport);
        protocol = std::move(slot->protocol);
        pool.free.insert(pool.free.begin(), slot);
    } else {
        pool.free.push_back(slot);
    }
    return done;
}

// What the generated processor is given as a call's completion: small and trivially copyable,
// so that std::function keeps it in place and copying it allocates nothing.
struct ReplyCompletion
{
    KPeloraBufferProcessor::ReplySlot* slot;
    std::uintptr_t generation;

    void operator()(bool healthy) const
    {
        const std::function<void(bool)> done = endUse(slot, generation);
        if (done)
            done(healthy);
    }
};

static_assert(std::is_trivially_copyable<ReplyCompletion>::value
                  && sizeof(ReplyCompletion) <= 2 * sizeof(void*),
              "a completion that std::function keeps in place");

} // namespace

KPeloraBufferProcessor::KPeloraBufferProcessor(
    std::shared_ptr<apache::thrift::async::TAsyncProcessor> underlying,
    std::shared_ptr<apache::thrift::protocol::TProtocolFactory> factory)
    : m_underlying(std::move(underlying))
    , m_factory(std::move(factory))
    , m_replies(std::make_unique<ReplyPool>())
{
}

KPeloraBufferProcessor::~KPeloraBufferProcessor() = default;

void KPeloraBufferProcessor::process(std::function<void(bool healthy)> done,
                                     std::shared_ptr<TBufferBase> ibuf,
                                     std::shared_ptr<TBufferBase> obuf)
{
    ReplySlot* slot = nullptr;
    std::uintptr_t generation = 0;
    {
        const std::lock_guard<std::mutex> lock(m_replies->mutex);
        if (!m_replies->free.empty()) {
            slot = m_replies->free.back();
            m_replies->free.pop_back();
        } else {
            auto made = std::make_unique<ReplySlot>();
            made->pool = m_replies.get();
            slot = made.get();
            m_replies->slots.push_back(std::move(made));
        }
        if (!slot->transport) {
            slot->transport = std::make_shared<KPeloraReplyOutput>();
            slot->protocol = m_factory->getProtocol(slot->transport);
        }
        slot->done = std::move(done);
        slot->transport->lend(std::move(obuf));
        generation = slot->generation;
    }
    const ReplyCompletion completion{slot, generation};

    // A call that fails with an exception (an undecodable message) is never completed: its
    // slot goes back, and its completion is dropped uncalled.
    struct Failure
    {
        const ReplyCompletion& completion;
        bool armed = true;
        ~Failure()
        {
            if (armed)
                endUse(completion.slot, completion.generation);
        }
    } failure{completion};

    auto* const frame = dynamic_cast<TMemoryBuffer*>(ibuf.get());
    if (m_inputBusy || !frame) {
        m_underlying->process(completion, m_factory->getProtocol(ibuf), slot->protocol);
        failure.armed = false;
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
    m_underlying->process(completion, m_inputProtocol, slot->protocol);
    failure.armed = false;
}
