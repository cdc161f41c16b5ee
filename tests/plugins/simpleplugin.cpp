// A small chat-client plug-in for the binding tests, built in four variants:
//   complete                      both exports, clients answer
//   PELORA_TEST_NO_CREATE         no "CreateChatClient"
//   PELORA_TEST_NO_DESTROY        no "DestroyChatClient" (clients stay alive, reachable)
//   PELORA_TEST_NULL_CREATE       "CreateChatClient" returns null
// A client answers every invoke inside the call, on the caller's thread, with one piece
// {"component", "action", "client"} carrying end-of-message true.
//
// Extra exports for tests: TestPluginCounter ("created", "destroyed", "invokes") and
// TestPluginLastDestroyed (the last client passed to "DestroyChatClient").

#include "imirvaneclient.h"
#include "testplugincounters.h"

#include <QJsonObject>
#include <QString>
#include <QtGlobal>

#include <atomic>
#include <mutex>
#include <vector>

namespace {

std::atomic<const void*> lastDestroyed{nullptr};

class SimpleClient final : public IMirvaneClient
{
public:
    ~SimpleClient() override = default;

    bool invoke(const char* component, const char* action, const QJsonValue&, const QJsonValue&,
                StreamCallback stream) override
    {
        ++testplugincounters::invokes;
        QJsonObject piece;
        piece.insert(QStringLiteral("component"), QString::fromUtf8(component));
        piece.insert(QStringLiteral("action"), QString::fromUtf8(action));
        piece.insert(QStringLiteral("client"),
                     QString::number(reinterpret_cast<quintptr>(this), 16));
        stream(piece, true);
        return true;
    }
};

#ifdef PELORA_TEST_NO_DESTROY
// Nobody destroys these clients; this list (never destroyed itself) keeps them reachable until
// the process ends, so a leak checker sees no leak.
std::mutex keptMutex;
std::vector<SimpleClient*>& keptClients()
{
    static auto* const clients = new std::vector<SimpleClient*>;
    return *clients;
}
#endif

} // namespace

extern "C" {

#ifndef PELORA_TEST_NO_CREATE
Q_DECL_EXPORT IMirvaneClient* CreateChatClient()
{
    ++testplugincounters::created;
#ifdef PELORA_TEST_NULL_CREATE
    return nullptr;
#else
    auto* client = new SimpleClient;
#ifdef PELORA_TEST_NO_DESTROY
    std::lock_guard<std::mutex> lock(keptMutex);
    keptClients().push_back(client);
#endif
    return client;
#endif
}
#endif

#ifndef PELORA_TEST_NO_DESTROY
Q_DECL_EXPORT void DestroyChatClient(IMirvaneClient* client)
{
    ++testplugincounters::destroyed;
    lastDestroyed = client;
    delete static_cast<SimpleClient*>(client);
}
#endif

Q_DECL_EXPORT int TestPluginCounter(const char* name)
{
    return testplugincounters::byName(name);
}

Q_DECL_EXPORT const void* TestPluginLastDestroyed()
{
    return lastDestroyed;
}

} // extern "C"
