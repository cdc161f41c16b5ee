#ifndef TESTSERVER_H
#define TESTSERVER_H

#include "kipcserverconnection.h"
#include "klocalserver.h"
#include "testwire.h"

#include <thrift/async/TAsyncBufferProcessor.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// The platform tests' processor, over the messages of testwire.h. Actions of a call of
// testwire::callName:
//   "echo":   answered at once: state 0, fields = the call's fields plus "action".
//   "later":  the completion is kept until answer(fields["key"]) is called.
//   "thread": answered from a thread of its own with the call's fields.
//   "big":    answered at once with fields {"blob": fields["size"] bytes}.
//   others:   answered at once with state 4.
// A call of testwire::pushName (the client calling the server's own direction) is recorded and
// never answered. A frame that is no message lets the protocol's exception out of process; a
// message that is not a call, names another method or whose record is malformed completes
// false (the exchange is broken). Lives on the connection's thread; completions may be called
// from any thread.
class TestProcessor : public apache::thrift::async::TAsyncBufferProcessor
{
public:
    using Completion = std::function<void(const testwire::Body& reply)>;

    ~TestProcessor() override;

    void process(std::function<void(bool healthy)> done,
                 std::shared_ptr<apache::thrift::transport::TBufferBase> in,
                 std::shared_ptr<apache::thrift::transport::TBufferBase> out) override;

    // Answers the "later" call with that key; false when there is none.
    bool answer(const std::string& key, int32_t state = 0);
    // Takes the completion of the "later" call with that key (to call it elsewhere).
    Completion take(const std::string& key);
    void joinThreads();

    // Actions in the order of arrival; a push from the client as "push:<action>".
    std::vector<std::string> m_actions;

private:
    std::map<std::string, Completion> m_later;
    std::vector<std::thread> m_threads;
};

// A local server whose connections are served by a TestProcessor each, with m_limits. It
// remembers each connection (weakly), its processor (strongly, so that late completions stay
// safe), and how often it finished.
class TestServer : public KLocalServer
{
public:
    struct Entry
    {
        quint32 m_socketDescriptor = 0;
        quint64 m_connectionId = 0;
        std::weak_ptr<KIPCServerConnection> m_connection;
        std::shared_ptr<TestProcessor> m_processor;
        int m_finished = 0;
    };

    explicit TestServer(const QString& name = QStringLiteral("_QUEN_TEST_SERVER_"));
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
