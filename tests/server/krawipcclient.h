#ifndef KRAWIPCCLIENT_H
#define KRAWIPCCLIENT_H

#include "KPeloraServices.h"

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QVector>

#include <map>
#include <string>

class QLocalSocket;

// A front-end for tests that speaks the wire format by hand: framed compact messages over a
// real QLocalSocket to the module's socket. It records every message the module sends, in
// arrival order, and answers each pushed newChatMsg (unless told not to), as a real client must.
//
// Lives on the thread that created it (the test's main thread).
class KRawIpcClient : public QObject
{
    Q_OBJECT

public:
    using WireMap = std::map<std::string, std::string>;

    enum class Kind { Reply, Exception, Push, Other };

    struct Message
    {
        Kind kind = Kind::Other;
        std::string name;
        qint32 seqid = 0;
        kpeloraipc::PeloraIpcResult result; // Reply
        kpeloraipc::PeloraIpcArg arg;       // Push
        QString exception;                  // Exception
    };

    explicit KRawIpcClient(QObject* parent = nullptr);
    ~KRawIpcClient() override;

    // The path the module listens on in this process's runtime folder.
    static QString serverPath();

    void connectToServer();
    bool isConnected() const;
    // True once a connection that was established has gone.
    bool isDisconnected() const;
    void abort();

    // Sends a framed peloraIpcCall.
    void call(const std::string& action, const WireMap& argMap, qint32 seqid = 1);
    // Sends bytes as they are (frames, parts of frames, garbage).
    void send(const QByteArray& bytes);

    void setAnswerPushes(bool answer);
    int answeredPushes() const;

    QVector<Message> messages() const;
    QVector<Message> replies() const;
    QVector<Message> pushes() const;

    // A compact message holding a call of name with arg, without the frame's length.
    static QByteArray callMessage(const std::string& name, qint32 type, qint32 seqid,
                                  const kpeloraipc::PeloraIpcArg& arg);
    static QByteArray frame(const QByteArray& payload);

    // Arguments asking the scripted test plug-in for pieces pieces under taskId.
    static WireMap streamArgs(const std::string& taskId, int pieces, const QJsonObject& extra = {});
    // The piece object in a result's "data".
    static QJsonObject pieceOf(const WireMap& resultMap);

Q_SIGNALS:
    void messageReceived();

private:
    void readFrames();
    void handleFrame(const QByteArray& payload);

    QLocalSocket* m_socket;
    QByteArray m_buffer;
    QVector<Message> m_messages;
    bool m_answerPushes = true;
    bool m_wasConnected = false;
    int m_answered = 0;
};

#endif // KRAWIPCCLIENT_H
