#ifndef KPELORABUFFERPROCESSOR_H
#define KPELORABUFFERPROCESSOR_H

#include <thrift/async/TAsyncBufferProcessor.h>
#include <thrift/async/TAsyncProcessor.h>
#include <thrift/protocol/TProtocol.h>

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
// while the input protocol is being read (from inside a call) gets protocols of its own.
class KPeloraBufferProcessor : public apache::thrift::async::TAsyncBufferProcessor
{
public:
    KPeloraBufferProcessor(std::shared_ptr<apache::thrift::async::TAsyncProcessor> underlying,
                           std::shared_ptr<apache::thrift::protocol::TProtocolFactory> factory);
    ~KPeloraBufferProcessor() override;

    void process(std::function<void(bool healthy)> done,
                 std::shared_ptr<apache::thrift::transport::TBufferBase> ibuf,
                 std::shared_ptr<apache::thrift::transport::TBufferBase> obuf) override;

    struct ReplySlot
    {
        std::shared_ptr<KPeloraReplyOutput> transport;
        std::shared_ptr<apache::thrift::protocol::TProtocol> protocol;
    };
    // Output protocols not in use; shared with the completions, which may outlive this object.
    struct ReplyPool
    {
        std::mutex mutex;
        std::vector<std::shared_ptr<ReplySlot>> free; // guarded by mutex
    };

private:
    const std::shared_ptr<apache::thrift::async::TAsyncProcessor> m_underlying;
    const std::shared_ptr<apache::thrift::protocol::TProtocolFactory> m_factory;
    std::shared_ptr<KPeloraFrameInput> m_input;
    std::shared_ptr<apache::thrift::protocol::TProtocol> m_inputProtocol;
    bool m_inputBusy = false;
    const std::shared_ptr<ReplyPool> m_replies;
};

#endif // KPELORABUFFERPROCESSOR_H
