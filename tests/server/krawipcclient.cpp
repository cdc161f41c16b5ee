/*
 * Bytes from the socket gather in a buffer, are cut into frames, decoded, sorted by kind and
 * stored, and each stored message is announced with messageReceived(). Outgoing calls go the other
 * way: a message is encoded, framed and written through send(). Reading is driven by the socket's
 * signals, so a test has to keep the event loop turning for messages to arrive.
 */
#include "krawipcclient.h"

#include "klocalsocketpath.h"

#include "kservicewire.h"
#include "kwireframe.h"

#include <QJsonDocument>
#include <QLocalSocket>

KRawIpcClient::KRawIpcClient(QObject* parent)
    : QObject(parent)
    , m_socket(new QLocalSocket(this))
{
    connect(m_socket, &QLocalSocket::readyRead, this, &KRawIpcClient::readFrames);
    // An unconnected state alone does not tell a socket that was dropped from one that never
    // connected; isDisconnected() needs this flag for the difference.
    connect(m_socket, &QLocalSocket::connected, this, [this]() { m_wasConnected = true; });
}

KRawIpcClient::~KRawIpcClient() = default;

QString KRawIpcClient::serverPath()
{
    return KLocalSocketPath::resolve(QStringLiteral("_KPELORA_SERVER_IPC_"));
}

void KRawIpcClient::connectToServer()
{
    m_socket->connectToServer(serverPath());
}

bool KRawIpcClient::isConnected() const
{
    return m_socket->state() == QLocalSocket::ConnectedState;
}

bool KRawIpcClient::isDisconnected() const
{
    return m_wasConnected && m_socket->state() == QLocalSocket::UnconnectedState;
}

void KRawIpcClient::abort()
{
    m_socket->abort();
}

void KRawIpcClient::call(const std::string& action, const WireMap& argMap, qint32 seqid)
{
    send(frame(kwire::bytesOf(kwire::callMessage(seqid, action, argMap))));
}

void KRawIpcClient::send(const QByteArray& bytes)
{
    m_socket->write(bytes);
    m_socket->flush();
}

void KRawIpcClient::setAnswerPushes(bool answer)
{
    m_answerPushes = answer;
}

int KRawIpcClient::answeredPushes() const
{
    return m_answered;
}

QVector<KRawIpcClient::Message> KRawIpcClient::messages() const
{
    return m_messages;
}

QVector<KRawIpcClient::Message> KRawIpcClient::replies() const
{
    QVector<Message> found;
    for (const Message& message : m_messages) {
        if (message.kind == Kind::Reply)
            found.append(message);
    }
    return found;
}

QVector<KRawIpcClient::Message> KRawIpcClient::pushes() const
{
    QVector<Message> found;
    for (const Message& message : m_messages) {
        if (message.kind == Kind::Push)
            found.append(message);
    }
    return found;
}

QByteArray KRawIpcClient::callMessage(const std::string& name, qint32 type, qint32 seqid,
                                      const kpeloraipc::PeloraIpcArg& arg)
{
    return kwire::bytesOf(kwire::callMessage(
        name, static_cast<apache::thrift::protocol::TMessageType>(type), seqid, arg));
}

QByteArray KRawIpcClient::frame(const QByteArray& payload)
{
    return kwire::frame(payload);
}

KRawIpcClient::WireMap KRawIpcClient::streamArgs(const std::string& taskId, int pieces,
                                                 const QJsonObject& extra)
{
    QJsonObject data = extra;
    // Inserted after extra was copied, so the count given here replaces a "pieces" key that extra
    // may hold.
    data.insert(QStringLiteral("pieces"), pieces);
    return {{"taskId", taskId},
            {"data", QJsonDocument(data).toJson(QJsonDocument::Compact).toStdString()}};
}

QJsonObject KRawIpcClient::pieceOf(const WireMap& resultMap)
{
    const auto data = resultMap.find("data");
    if (data == resultMap.end())
        return {};
    // Text that does not parse to an object gives an empty object, so a caller reading "seq" with
    // toInt(-1) gets -1.
    return QJsonDocument::fromJson(QByteArray::fromStdString(data->second)).object();
}

void KRawIpcClient::readFrames()
{
    // One read may bring several frames or end inside one, so bytes are appended and the loop
    // takes frames until no complete one is left.
    m_buffer.append(m_socket->readAll());
    QByteArray payload;
    while (kwire::takeFrame(m_buffer, &payload))
        handleFrame(payload);
}

void KRawIpcClient::handleFrame(const QByteArray& payload)
{
    using namespace apache::thrift::protocol;
    const kwire::ServiceMessage read = kwire::readServiceMessage(payload);
    Message message;
    message.name = read.name;
    message.seqid = read.seqid;
    // An unreadable frame is still stored, with the kind Other, so a test that waits for an exact
    // number of messages notices it.
    if (!read.valid) {
        qWarning("unreadable frame from the module");
    } else if (read.type == T_REPLY) {
        message.kind = Kind::Reply;
        message.result = read.result;
    } else if (read.type == T_EXCEPTION) {
        message.kind = Kind::Exception;
        message.exception = QString::fromStdString(read.exceptionText);
    } else if (read.type == T_CALL && read.name == "newChatMsg") {
        message.kind = Kind::Push;
        message.arg = read.arg;
    }
    m_messages.append(message);

    // The answer repeats the push's own seqid. It is written before the signal goes out, so
    // answeredPushes() already includes this push when a slot runs.
    if (message.kind == Kind::Push && m_answerPushes) {
        kpeloraipc::PeloraIpcResult answer;
        answer.state = 0;
        send(frame(kwire::bytesOf(kwire::replyMessage("newChatMsg", message.seqid, answer))));
        ++m_answered;
    }
    Q_EMIT messageReceived();
}
