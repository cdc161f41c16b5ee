#include "krawipcclient.h"

#include "klocalsocketpath.h"

#include <QJsonDocument>
#include <QLocalSocket>
#include <QtEndian>

#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <memory>

using apache::thrift::protocol::TCompactProtocol;
using apache::thrift::transport::TMemoryBuffer;

namespace {

QByteArray bufferBytes(TMemoryBuffer& buffer)
{
    const std::string bytes = buffer.getBufferAsString();
    return QByteArray(bytes.data(), static_cast<int>(bytes.size()));
}

} // namespace

KRawIpcClient::KRawIpcClient(QObject* parent)
    : QObject(parent)
    , m_socket(new QLocalSocket(this))
{
    connect(m_socket, &QLocalSocket::readyRead, this, &KRawIpcClient::readFrames);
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
    kpeloraipc::PeloraIpcArg arg;
    arg.action = action;
    arg.argMap = argMap;
    send(frame(callMessage("peloraIpcCall", apache::thrift::protocol::T_CALL, seqid, arg)));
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
    auto buffer = std::make_shared<TMemoryBuffer>();
    TCompactProtocol protocol(buffer);
    protocol.writeMessageBegin(name, static_cast<apache::thrift::protocol::TMessageType>(type), seqid);
    kpeloraipc::KPeloraServices_peloraIpcCall_pargs args;
    args.arg = &arg;
    args.write(&protocol);
    protocol.writeMessageEnd();
    return bufferBytes(*buffer);
}

QByteArray KRawIpcClient::frame(const QByteArray& payload)
{
    QByteArray framed(4, '\0');
    qToBigEndian<quint32>(static_cast<quint32>(payload.size()), framed.data());
    return framed + payload;
}

KRawIpcClient::WireMap KRawIpcClient::streamArgs(const std::string& taskId, int pieces,
                                                 const QJsonObject& extra)
{
    QJsonObject data = extra;
    data.insert(QStringLiteral("pieces"), pieces);
    return {{"taskId", taskId},
            {"data", QJsonDocument(data).toJson(QJsonDocument::Compact).toStdString()}};
}

QJsonObject KRawIpcClient::pieceOf(const WireMap& resultMap)
{
    const auto data = resultMap.find("data");
    if (data == resultMap.end())
        return {};
    return QJsonDocument::fromJson(QByteArray::fromStdString(data->second)).object();
}

void KRawIpcClient::readFrames()
{
    m_buffer.append(m_socket->readAll());
    while (m_buffer.size() >= 4) {
        const quint32 size = qFromBigEndian<quint32>(m_buffer.constData());
        if (static_cast<quint32>(m_buffer.size()) - 4 < size)
            break;
        const QByteArray payload = m_buffer.mid(4, static_cast<int>(size));
        m_buffer.remove(0, static_cast<int>(size) + 4);
        handleFrame(payload);
    }
}

void KRawIpcClient::handleFrame(const QByteArray& payload)
{
    using namespace apache::thrift::protocol;
    Message message;
    try {
        auto buffer = std::make_shared<TMemoryBuffer>(
            reinterpret_cast<uint8_t*>(const_cast<char*>(payload.constData())),
            static_cast<uint32_t>(payload.size()), TMemoryBuffer::COPY);
        TCompactProtocol protocol(buffer);
        TMessageType type = T_CALL;
        protocol.readMessageBegin(message.name, type, message.seqid);
        if (type == T_REPLY) {
            message.kind = Kind::Reply;
            kpeloraipc::KPeloraServices_peloraIpcCall_presult result;
            result.success = &message.result;
            result.read(&protocol);
        } else if (type == T_EXCEPTION) {
            message.kind = Kind::Exception;
            apache::thrift::TApplicationException exception;
            exception.read(&protocol);
            message.exception = QString::fromUtf8(exception.what());
        } else if (type == T_CALL && message.name == "newChatMsg") {
            message.kind = Kind::Push;
            kpeloraipc::KPeloraServices_newChatMsg_args args;
            args.read(&protocol);
            message.arg = args.arg;
        }
        protocol.readMessageEnd();
    } catch (const std::exception& error) {
        qWarning("unreadable frame from the module: %s", error.what());
        message.kind = Kind::Other;
    }
    m_messages.append(message);

    if (message.kind == Kind::Push && m_answerPushes) {
        auto buffer = std::make_shared<TMemoryBuffer>();
        TCompactProtocol protocol(buffer);
        protocol.writeMessageBegin("newChatMsg", T_REPLY, message.seqid);
        kpeloraipc::KPeloraServices_newChatMsg_result result;
        result.success.state = 0;
        result.__isset.success = true;
        result.write(&protocol);
        protocol.writeMessageEnd();
        send(frame(bufferBytes(*buffer)));
        ++m_answered;
    }
    Q_EMIT messageReceived();
}
