#ifndef KIPCCOMPLETIONPORT_P_H
#define KIPCCOMPLETIONPORT_P_H

#include <QThread>

#include <atomic>
#include <memory>
#include <mutex>

namespace apache {
namespace thrift {
namespace transport {
class TMemoryBuffer;
}
} // namespace thrift
} // namespace apache

class KIPCServerConnection;
class KIPCServerConnectionPrivate;

// Where the processor's completions find their connection. Shared (a shared_ptr graph) by the
// connection and every completion it hands out; completions may run on any thread and may
// outlive the connection. The connection detaches itself (under the mutex) before it is
// destroyed, so a completion either reaches a live connection or is dropped.
class KIPCCompletionPort : public std::enable_shared_from_this<KIPCCompletionPort>
{
public:
    // Called by a completion, on any thread.
    void complete(bool healthy,
                  const std::shared_ptr<apache::thrift::transport::TMemoryBuffer>& out);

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

#endif // KIPCCOMPLETIONPORT_P_H
