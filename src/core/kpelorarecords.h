#ifndef KPELORARECORDS_H
#define KPELORARECORDS_H

#include <QMap>
#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <functional>

// The request and result records of both roads: plain values made of Qt's implicitly shared
// containers, copied whenever they outlive a call or cross a thread.
namespace kpelora {

// Result states the module produces.
enum KPeloraState : std::int32_t {
    StatePiece = 0,   // one piece of the plug-in's answer
    StateRefused = 4, // refused before it reached the plug-in
    StateInitial = 9, // a record nobody has filled yet; never delivered
};

// The leading part of a request: what the handler and the adapters copy when they need the
// request without its context.
struct KPeloraArgBase
{
    QString action;
    QVariantMap argMap;
};

// One request. contextMap is carried back with every later result; over IPC it names the
// requesting connection ("socketDescriptor"). The in-process road leaves it empty.
struct KPeloraPushArg : KPeloraArgBase
{
    KPeloraPushArg() = default;
    explicit KPeloraPushArg(const KPeloraArgBase& leading)
        : KPeloraArgBase(leading)
    {
    }

    QMap<QString, QString> contextMap;
};

// One result for a requester.
struct KPeloraIpcResult
{
    KPeloraIpcResult() = default;
    explicit KPeloraIpcResult(std::int32_t resultState)
        : state(resultState)
    {
    }

    std::int32_t state = StateInitial;
    QVariantMap resultMap;
};

// A result on its way through IKPeloraServer::responseChatMsg, with the context of the request
// that produced it. Passed on as a KPeloraIpcResult, it leaves contextMap behind.
struct KPeloraPushResult : KPeloraIpcResult
{
    QMap<QString, QString> contextMap;
};

// Called once per result, possibly many times per request. The reference is valid only during
// the call.
using ResultCallback = std::function<void(const KPeloraIpcResult&)>;

} // namespace kpelora

#endif // KPELORARECORDS_H
