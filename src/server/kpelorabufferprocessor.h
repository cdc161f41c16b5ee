#ifndef KPELORABUFFERPROCESSOR_H
#define KPELORABUFFERPROCESSOR_H

#include <thrift/async/TAsyncBufferProcessor.h>
#include <thrift/async/TAsyncProcessor.h>
#include <thrift/protocol/TProtocol.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class KPeloraFrameInput;
class KPeloraReplyOutput;

// The buffer processor of one connection over the generated service processor: the stock one
// makes an input and an output protocol (and their shared_ptrs) for every call. This one reads
// every call through one input protocol over the frame it is given, and writes every reply
// through an output protocol taken from a small pool: a reply that comes later (an answer from
// a plug-in's thread, handed to the server thread) still writes through the protocol its call
// was dispatched with, which goes back to the pool when its completion runs. A call dispatched
// while the input protocol is being read (from inside a call) gets an input protocol of its own.
//
// The completion handed to the generated processor holds only its slot's address and use: the
// generated dispatch copies it four times per call, and a function object that small and plain
// is copied without an allocation. A call's completion may only run while this processor
// exists, as the generated reply routine (which reads the processor) requires anyway.
class KPeloraBufferProcessor : public apache::thrift::async::TAsyncBufferProcessor
{
public:
    KPeloraBufferProcessor(std::shared_ptr<apache::thrift::async::TAsyncProcessor> underlying,
                           std::shared_ptr<apache::thrift::protocol::TProtocolFactory> factory);
    ~KPeloraBufferProcessor() override;

    void process(std::function<void(bool healthy)> done,
                 std::shared_ptr<apache::thrift::transport::TBufferBase> ibuf,
                 std::shared_ptr<apache::thrift::transport::TBufferBase> obuf) override;

    struct ReplyPool;
    // One call's output protocol and the completion the call was given. Owned by the pool; a
    // call's completion names its slot and the slot's use (generation), so a completion that
    // came late or twice finds its slot reused and does nothing. The generation is as wide as a
    // pointer, so that a completion (slot and generation) fits in std::function's own storage on
    // 32-bit builds too; a completion stale by 2^32 uses of one slot is not a case to meet.
    struct ReplySlot
    {
        ReplyPool* pool = nullptr;
        std::uintptr_t generation = 0;
        std::shared_ptr<KPeloraReplyOutput> transport;
        std::shared_ptr<apache::thrift::protocol::TProtocol> protocol;
        std::function<void(bool healthy)> done;
    };
    // Every slot of the connection, kept until the processor goes (as many as calls were ever
    // outstanding at once, which the connection's in-flight cap bounds); those not in use wait
    // in free, the ones at its end with their protocol. A slot whose call is never completed
    // (a request its plug-in dropped) stays in use: the connection counts such a call as in
    // flight for ever too.
    struct ReplyPool
    {
        std::mutex mutex;
        std::vector<std::unique_ptr<ReplySlot>> slots; // guarded by mutex
        std::vector<ReplySlot*> free;                  // guarded by mutex
    };

private:
    const std::shared_ptr<apache::thrift::async::TAsyncProcessor> m_underlying;
    const std::shared_ptr<apache::thrift::protocol::TProtocolFactory> m_factory;
    std::shared_ptr<KPeloraFrameInput> m_input;
    std::shared_ptr<apache::thrift::protocol::TProtocol> m_inputProtocol;
    bool m_inputBusy = false;
    const std::unique_ptr<ReplyPool> m_replies;
};

#endif // KPELORABUFFERPROCESSOR_H
