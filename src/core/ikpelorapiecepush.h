#ifndef IKPELORAPIECEPUSH_H
#define IKPELORAPIECEPUSH_H

#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QVariant>

// The short road of a later piece: what IKPeloraServer::responseChatMsg would push for the
// piece's state-0 result (its map "data": the piece's JSON text, "taskId": the request's
// "taskId" argument, "msg_finished": the piece's flag), taken from the piece itself, so the
// piece's text is written once, as the wire's UTF-8, and no result map is built and walked per
// piece. Implemented by KPeloraIpcServer beside IKPeloraServer; a request handler whose server
// offers it sends later pieces here and builds the result record only for the first piece and
// for a server without it (the in-process one). No object is ever deleted through this
// interface.
class IKPeloraPiecePush
{
public:
    // The connection a request's context names, read once per request.
    struct Route
    {
        quint32 socketDescriptor = 0;
        quint64 connectionId = 0;
    };
    virtual Route routeOf(const QMap<QString, QString>& contextMap) const = 0;

    // Pushes the piece to the connection route names (routeOf the request's context), in order
    // with every result delivered before it. Any thread.
    virtual void pushPiece(const Route& route, const QJsonObject& piece, const QVariant& taskId,
                           bool finished) = 0;

protected:
    ~IKPeloraPiecePush() = default;
};

#endif // IKPELORAPIECEPUSH_H
