#ifndef IMIRVANECLIENT_H
#define IMIRVANECLIENT_H

#include <QJsonValue>

#include <functional>

// The chat-client object that a chat-client plug-in hands out through "CreateChatClient".
//
// The module reaches it only through its table of virtual functions and calls only the second
// one, invoke. The first one, the destructor, belongs to the plug-in: it is protected, so nobody
// but the plug-in (through "DestroyChatClient") can destroy the object.
//
// Plug-in and module must be built against the same Qt 5 Core and the same standard library,
// because Qt and standard objects cross this interface by reference and by value.
class IMirvaneClient
{
protected:
    // Slot one: the plug-in's own. Declared first so that invoke is the second virtual.
    virtual ~IMirvaneClient() = default;

public:
    // Called once per piece of an answer, with the piece (normally a JSON object) and its
    // end-of-message flag; returns the flag. The plug-in delivers the pieces of one request
    // one at a time, in order, on any thread.
    using StreamCallback = std::function<bool(QJsonValue, bool)>;

    // Hands one request to the plug-in. component and action are NUL-terminated UTF-8 texts;
    // request and data hold JSON objects. All four are valid only during the call. The plug-in
    // keeps stream (or copies of it) for as long as it means to deliver pieces. The module
    // ignores the return value.
    virtual bool invoke(const char* component, const char* action, const QJsonValue& request,
                        const QJsonValue& data, StreamCallback stream) = 0;
};

// The plug-in's two exports, plain C functions with undecorated names.
extern "C" {
using CreateChatClientFn = IMirvaneClient* (*)();
using DestroyChatClientFn = void (*)(IMirvaneClient*);
}

#endif // IMIRVANECLIENT_H
