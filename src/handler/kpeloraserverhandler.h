#ifndef KPELORASERVERHANDLER_H
#define KPELORASERVERHANDLER_H

#include "ikpeloraserver.h"
#include "imirvanenotify.h"

#include "imirvaneclient.h"

#include <QLibrary>
#include <QObject>
#include <QSharedPointer>

#include <memory>

// The request handler: binds the chat-client plug-in, routes each action through the action
// table to its adapter, and turns the plug-in's streamed answer into results.
//
// Two exist at most: the in-process handler (built by the export request) and the one the IPC
// server owns. A handler lives on the thread that built it and is never moved; after
// construction its members are only read, so sendChatMsg may run on any thread, and the
// plug-in's threads reach it through the stream callbacks (which hold it by QPointer).
class KPeloraServerHandler : public QObject, public kpelora::IMirvaneNotify
{
    Q_OBJECT
    Q_INTERFACES(kpelora::IMirvaneNotify)

public:
    // Binds the plug-in (once per process) and creates this handler's chat client.
    explicit KPeloraServerHandler(IKPeloraServer* server);
    ~KPeloraServerHandler() override;

    // Binds and creates the chat client; runs at most once per handler.
    void init();

    // This handler's chat client, or null when the plug-in could not give one.
    IMirvaneClient* chatClient() const;

    // Where the later results of a request go. Never null for the module's own handlers.
    IKPeloraServer* server() const;

    void sendChatMsg(const kpelora::KPeloraPushArg& arg, kpelora::ResultCallback callback) override;

private:
    // Hands a client back to the plug-in's "DestroyChatClient", when that was resolved.
    struct ChatClientDeleter
    {
        void operator()(IMirvaneClient* client) const;
    };

    QSharedPointer<QLibrary> m_library;
    std::unique_ptr<IMirvaneClient, ChatClientDeleter> m_chatClient;
    IKPeloraServer* m_server;
    bool m_inited;
};

#endif // KPELORASERVERHANDLER_H
