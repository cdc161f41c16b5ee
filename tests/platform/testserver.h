#ifndef TESTSERVER_H
#define TESTSERVER_H

#include "KPeloraServices.h"
#include "kipcserverconnection.h"
#include "klocalserver.h"

#include <thrift/async/TAsyncProtocolProcessor.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// A small service for the platform tests, served through the generated asynchronous processor.
// Actions of peloraIpcCall:
//   "echo":   answered at once: state 0, resultMap = argMap plus "action".
//   "later":  the completion is kept until answer(argMap["key"]) is called.
//   "thread": answered from a thread of its own.
//   "big":    answered at once with resultMap {"blob": argMap["size"] bytes}.
// newChatMsg is never answered. Lives on the connection's thread.
class TestService : public kpeloraipc::KPeloraServicesCobSvIf
{
public:
    using Completion = std::function<void(const kpeloraipc::PeloraIpcResult&)>;

    ~TestService() override;

    void peloraIpcCall(Completion cob, const kpeloraipc::PeloraIpcArg& arg) override;
    void newChatMsg(Completion cob, const kpeloraipc::PeloraIpcArg& arg) override;

    // Answers the "later" call with that key; false when there is none.
    bool answer(const std::string& key, int32_t state = 0);
    // Takes the completion of the "later" call with that key (to call it elsewhere).
    Completion take(const std::string& key);
    void joinThreads();

    std::vector<std::string> m_actions; // actions in the order of arrival

private:
    std::map<std::string, Completion> m_later;
    std::vector<std::thread> m_threads;
};

std::shared_ptr<apache::thrift::async::TAsyncProtocolProcessor>
makeProcessor(std::shared_ptr<TestService> service);

// A local server whose connections are served by TestService, each with m_limits. It remembers each connection
// (weakly), its service and processor (strongly, so that late completions stay safe), and how
// often it finished.
class TestServer : public KLocalServer
{
public:
    struct Entry
    {
        quint32 m_socketDescriptor = 0;
        quint64 m_connectionId = 0;
        std::weak_ptr<KIPCServerConnection> m_connection;
        std::shared_ptr<TestService> m_service;
        std::shared_ptr<apache::thrift::async::TAsyncProtocolProcessor> m_processor;
        int m_finished = 0;
    };

    explicit TestServer(const QString& name = QStringLiteral("_KPELORA_SERVER_IPC_"));
    ~TestServer() override;

    int created() const { return int(m_entries.size()); }
    Entry& entry(int index) { return *m_entries.at(std::size_t(index)); }
    std::shared_ptr<KIPCServerConnection> connection(int index)
    {
        return entry(index).m_connection.lock();
    }

    bool m_refuse = false;
    // Given to every connection made from here on; recognises push answers with
    // testwire::isPushAnswer.
    KIPCConnectionLimits m_limits;

protected:
    std::shared_ptr<KIPCServerConnection> createConnection(quint32 socketDescriptor) override;

private:
    std::vector<std::unique_ptr<Entry>> m_entries;
};

#endif // TESTSERVER_H
