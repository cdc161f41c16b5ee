#include "testserver.h"

#include "testwire.h"

#include <thrift/protocol/TCompactProtocol.h>

using kpeloraipc::PeloraIpcArg;
using kpeloraipc::PeloraIpcResult;

TestService::~TestService()
{
    joinThreads();
}

void TestService::joinThreads()
{
    for (std::thread& thread : m_threads)
        thread.join();
    m_threads.clear();
}

void TestService::peloraIpcCall(Completion cob, const PeloraIpcArg& arg)
{
    m_actions.push_back(arg.action);
    PeloraIpcResult result;
    result.state = 0;
    if (arg.action == "echo") {
        result.resultMap = arg.argMap;
        result.resultMap["action"] = arg.action;
        cob(result);
    } else if (arg.action == "later") {
        m_later[arg.argMap.count("key") ? arg.argMap.at("key") : std::string()] = std::move(cob);
    } else if (arg.action == "thread") {
        result.resultMap = arg.argMap;
        m_threads.emplace_back([cob = std::move(cob), result] { cob(result); });
    } else if (arg.action == "big") {
        const std::size_t size = std::stoul(arg.argMap.at("size"));
        result.resultMap["blob"] = std::string(size, 'b');
        cob(result);
    } else {
        result.state = 4;
        cob(result);
    }
}

void TestService::newChatMsg(Completion, const PeloraIpcArg& arg)
{
    m_actions.push_back("newChatMsg:" + arg.action);
}

bool TestService::answer(const std::string& key, int32_t state)
{
    Completion cob = take(key);
    if (!cob)
        return false;
    PeloraIpcResult result;
    result.state = state;
    result.resultMap["key"] = key;
    cob(result);
    return true;
}

TestService::Completion TestService::take(const std::string& key)
{
    const auto it = m_later.find(key);
    if (it == m_later.end())
        return {};
    Completion cob = std::move(it->second);
    m_later.erase(it);
    return cob;
}

std::shared_ptr<apache::thrift::async::TAsyncProtocolProcessor>
makeProcessor(std::shared_ptr<TestService> service)
{
    return std::make_shared<apache::thrift::async::TAsyncProtocolProcessor>(
        std::make_shared<kpeloraipc::KPeloraServicesAsyncProcessor>(std::move(service)),
        std::make_shared<apache::thrift::protocol::TCompactProtocolFactory>());
}

TestServer::TestServer(const QString& name)
    : KLocalServer(name)
{
    m_limits.isPushAnswer = &testwire::isPushAnswer;
}

TestServer::~TestServer()
{
    stop();
    for (const auto& entry : m_entries)
        entry->m_service->joinThreads();
}

std::shared_ptr<KIPCServerConnection> TestServer::createConnection(quint32 socketDescriptor)
{
    if (m_refuse)
        return {};
    auto entry = std::make_unique<Entry>();
    entry->m_socketDescriptor = socketDescriptor;
    entry->m_service = std::make_shared<TestService>();
    entry->m_processor = makeProcessor(entry->m_service);
    auto connection = std::make_shared<KIPCServerConnection>(entry->m_processor, socketDescriptor);
    connection->setLimits(m_limits);
    entry->m_connection = connection;
    entry->m_connectionId = connection->connectionId();
    Entry* const raw = entry.get();
    connect(connection.get(), &KIPCServerConnection::connectionFinished, this,
            [raw] { ++raw->m_finished; });
    m_entries.push_back(std::move(entry));
    return connection;
}
