#ifndef KPELORASERVERHANDLER_H
#define KPELORASERVERHANDLER_H

#include "ikpelorapiecepush.h"
#include "ikpeloraserver.h"
#include "imirvanenotify.h"
#include "kpeloradeliverygate.h"

#include "imirvaneclient.h"

#include <QLibrary>
#include <QObject>
#include <QSharedPointer>

#include <memory>

// The request handler: binds the chat-client plug-in, routes each action through the action
// table to its adapter, and turns the plug-in's streamed answer into results.
//
// Two exist at most: the in-process handler (a function-local static of the exports) and the
// one the IPC server owns through a std::unique_ptr. A handler has no QObject parent, lives on
// the thread that built it and is never moved; after construction its members are only read, so
// sendChatMsg may run on any thread. The handler owns its chat client (handed back through
// "DestroyChatClient") and shares its delivery gate with the stream callbacks it makes.
//
// The plug-in's threads reach the handler only through those stream callbacks. Each piece first
// takes a pass of the gate and touches the handler (its QPointer, its IKPeloraServer) only while
// the pass is held; the destructor closes the gate after the chat client is gone, which waits
// for a piece in the middle of its delivery and drops every later one. So a plug-in that still
// delivers from a thread of its own after "DestroyChatClient" has returned reaches nothing.
class KPeloraServerHandler : public QObject, public kpelora::IMirvaneNotify
{
    Q_OBJECT
    Q_INTERFACES(kpelora::IMirvaneNotify)

public:
    // Binds the plug-in (once per process) and creates this handler's chat client.
    explicit KPeloraServerHandler(IKPeloraServer* server);
    ~KPeloraServerHandler() override;

    // This handler's chat client, or null when the plug-in could not give one.
    IMirvaneClient* chatClient() const;

    // Where the later results of a request go. Never null for the module's own handlers.
    IKPeloraServer* server() const;

    // The same server's short road for later pieces, or null when it has none (the server
    // given to the constructor, seen as an IKPeloraPiecePush).
    IKPeloraPiecePush* piecePush() const;

    // The gate the stream callbacks pass before they touch this handler.
    const std::shared_ptr<KPeloraDeliveryGate>& deliveries() const;

    void sendChatMsg(const kpelora::KPeloraPushArg& arg, kpelora::ResultCallback callback) override;

private:
    // Binds and creates the chat client; run once, by the constructor.
    void init();

    // Hands a client back to the plug-in's "DestroyChatClient", when that was resolved.
    struct ChatClientDeleter
    {
        void operator()(IMirvaneClient* client) const;
    };

    QSharedPointer<QLibrary> m_library;
    std::unique_ptr<IMirvaneClient, ChatClientDeleter> m_chatClient;
    IKPeloraServer* m_server;
    IKPeloraPiecePush* m_piecePush;
    bool m_inited;
    // Closed by the destructor; every stream callback holds a reference.
    const std::shared_ptr<KPeloraDeliveryGate> m_deliveries;
};

#endif // KPELORASERVERHANDLER_H
