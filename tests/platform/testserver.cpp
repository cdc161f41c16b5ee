/*
 * Decodes each incoming test message, records its action, and completes the call at once, parks
 * its completion under a key or runs it on a new thread. One completion closure serves all these
 * paths: it writes the reply with the call's sequence id into the output buffer and only then
 * reports the exchange healthy. The server gives each connection a processor of its own and keeps
 * both on record until it is destroyed, so a test can still answer a parked call later.
 */
#include "testserver.h"

#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TTransportException.h>

using apache::thrift::protocol::TMessageType;
using apache::thrift::transport::TMemoryBuffer;
using testwire::Body;

TestProcessor::~TestProcessor()
{
    // Destroying a std::thread that is still joinable ends the program, so the threads are joined
    // before m_threads goes.
    joinThreads();
}

void TestProcessor::joinThreads()
{
    for (std::thread& thread : m_threads)
        thread.join();
    // Emptying the list lets this run twice: the server's destructor calls it first and the
    // processor's destructor calls it again.
    m_threads.clear();
}

void TestProcessor::process(std::function<void(bool healthy)> done,
                            std::shared_ptr<apache::thrift::transport::TBufferBase> in,
                            std::shared_ptr<apache::thrift::transport::TBufferBase> out)
{
    using namespace apache::thrift::protocol;
    // A buffer of another kind gives a null pointer here, and the throw below then leaves process
    // without calling done.
    auto input = std::dynamic_pointer_cast<TMemoryBuffer>(in);
    auto output = std::dynamic_pointer_cast<TMemoryBuffer>(out);
    if (!input || !output)
        throw apache::thrift::transport::TTransportException(
            "the test processor takes memory buffers");

    const auto protocol = kwire::protocolOver(input);
    std::string name;
    TMessageType type = T_CALL;
    std::int32_t seqid = 0;
    // A frame that is no message throws here, out of process.
    protocol->readMessageBegin(name, type, seqid);
    if (type != T_CALL) {
        done(false);
        return;
    }
    Body arg;
    try {
        arg = testwire::readBody(*protocol);
        protocol->readMessageEnd();
    } catch (const apache::thrift::TException&) {
        done(false);
        return;
    }
    if (name == testwire::pushName) {
        m_actions.push_back("push:" + arg.action);
        return;
    }
    if (name != testwire::callName) {
        done(false);
        return;
    }

    m_actions.push_back(arg.action);
    // The closure shares ownership of output and copies done and seqid, so it can run after
    // process has returned.
    Completion cob = [output, done, seqid](const Body& reply) {
        const auto writer = kwire::protocolOver(output);
        writer->writeMessageBegin(testwire::callName, T_REPLY, seqid);
        testwire::writeBody(*writer, reply);
        writer->writeMessageEnd();
        done(true);
    };
    Body reply;
    if (arg.action == "echo") {
        reply.fields = arg.fields;
        reply.fields["action"] = arg.action;
        cob(reply);
    } else if (arg.action == "later") {
        // A second call with the same key replaces the completion kept for the first.
        m_later[arg.fields.count("key") ? arg.fields.at("key") : std::string()] = std::move(cob);
    } else if (arg.action == "thread") {
        reply.fields = arg.fields;
        m_threads.emplace_back([cob = std::move(cob), reply] { cob(reply); });
    } else if (arg.action == "big") {
        // The call must carry a decimal "size", since at and stoul throw otherwise. A size of "3"
        // gives the blob "bbb".
        const std::size_t size = std::stoul(arg.fields.at("size"));
        reply.fields["blob"] = std::string(size, 'b');
        cob(reply);
    } else {
        reply.state = 4;
        cob(reply);
    }
}

bool TestProcessor::answer(const std::string& key, int32_t state)
{
    // Taking the completion out first means that a kept call is answered at most once.
    Completion cob = take(key);
    if (!cob)
        return false;
    Body reply;
    reply.state = state;
    reply.fields["key"] = key;
    cob(reply);
    return true;
}

TestProcessor::Completion TestProcessor::take(const std::string& key)
{
    const auto it = m_later.find(key);
    if (it == m_later.end())
        return {};
    Completion cob = std::move(it->second);
    m_later.erase(it);
    return cob;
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
        entry->m_processor->joinThreads();
}

std::shared_ptr<KIPCServerConnection> TestServer::createConnection(quint32 socketDescriptor)
{
    // A refused connection leaves no entry, so created() does not count it.
    if (m_refuse)
        return {};
    auto entry = std::make_unique<Entry>();
    entry->m_socketDescriptor = socketDescriptor;
    entry->m_processor = std::make_shared<TestProcessor>();
    auto connection = std::make_shared<KIPCServerConnection>(entry->m_processor, socketDescriptor);
    connection->setLimits(m_limits);
    entry->m_connection = connection;
    entry->m_connectionId = connection->connectionId();
    // The entry lives on the heap, so this pointer stays valid when its owner moves into m_entries
    // and when that vector grows.
    Entry* const raw = entry.get();
    connect(connection.get(), &KIPCServerConnection::connectionFinished, this,
            [raw] { ++raw->m_finished; });
    m_entries.push_back(std::move(entry));
    return connection;
}
