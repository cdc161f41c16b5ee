#include "testhttpserver.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutexLocker>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <sys/socket.h>
#include <unistd.h>

namespace {

QByteArray chunk(const QByteArray& bytes)
{
    return QByteArray::number(bytes.size(), 16) + "\r\n" + bytes + "\r\n";
}

QByteArray deltaEvent(const QString& text, const char* lineEnd = "\n")
{
    const QJsonObject chunk{
        {QStringLiteral("model"), QStringLiteral("test-model")},
        {QStringLiteral("choices"),
         QJsonArray{QJsonObject{{QStringLiteral("index"), 0},
                                {QStringLiteral("delta"), QJsonObject{{QStringLiteral("content"), text}}}}}}};
    return "data: " + QJsonDocument(chunk).toJson(QJsonDocument::Compact) + lineEnd + lineEnd;
}

// The body of the "ok" stream: deltas, a keep-alive comment, mixed line ends, a usage chunk,
// then [DONE].
QByteArray okBody()
{
    QByteArray body = ": keep-alive\n\n";
    const QStringList deltas = TestHttpServer::okDeltas();
    const char* ends[] = {"\n", "\r\n", "\r"};
    for (int i = 0; i < deltas.size(); ++i) {
        body += deltaEvent(deltas.at(i), ends[i % 3]);
        if (i == 2)
            body += ":\r\n\r\n";
    }
    const QJsonObject last{
        {QStringLiteral("choices"),
         QJsonArray{QJsonObject{{QStringLiteral("index"), 0},
                                {QStringLiteral("delta"), QJsonObject()},
                                {QStringLiteral("finish_reason"), QStringLiteral("stop")}}}}};
    body += "data: " + QJsonDocument(last).toJson(QJsonDocument::Compact) + "\n\n";
    const QJsonObject usage{{QStringLiteral("choices"), QJsonArray()},
                            {QStringLiteral("usage"),
                             QJsonObject{{QStringLiteral("prompt_tokens"), 7},
                                         {QStringLiteral("completion_tokens"), 5},
                                         {QStringLiteral("total_tokens"), 12}}}};
    body += "data: " + QJsonDocument(usage).toJson(QJsonDocument::Compact) + "\n\n";
    body += "data: [DONE]\n\n";
    return body;
}

// Writes body as chunks of a few bytes each, so the client sees events cut anywhere.
void writeChunked(QTcpSocket* socket, const QByteArray& body, int size)
{
    for (int i = 0; i < body.size(); i += size)
        socket->write(chunk(body.mid(i, size)));
}

} // namespace

QStringList TestHttpServer::okDeltas()
{
    return {QStringLiteral("Hel"), QStringLiteral("lo"), QStringLiteral(", w\u00f6r"),
            QStringLiteral("ld"), QStringLiteral(" \u2728"), QStringLiteral("!")};
}

TestHttpServer::TestHttpServer()
{
    m_thread = new QThread;
    m_thread->setObjectName(QStringLiteral("test http server"));
    m_thread->start();
    moveToThread(m_thread);
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_server = new QTcpServer(this);
            connect(m_server, &QTcpServer::newConnection, this, &TestHttpServer::accept);
            m_server->listen(QHostAddress::LocalHost, 0);
            m_port = m_server->serverPort();
        },
        Qt::BlockingQueuedConnection);
}

TestHttpServer::~TestHttpServer()
{
    QMetaObject::invokeMethod(
        this,
        [this] {
            const auto sockets = findChildren<QTcpSocket*>();
            for (QTcpSocket* socket : sockets)
                delete socket;
            delete m_server;
            m_server = nullptr;
            moveToThread(nullptr);
        },
        Qt::BlockingQueuedConnection);
    m_thread->quit();
    m_thread->wait();
    delete m_thread;
}

QString TestHttpServer::url(const QString& scenario) const
{
    return QStringLiteral("http://127.0.0.1:%1/%2").arg(m_port).arg(scenario);
}

QList<TestHttpServer::Request> TestHttpServer::requests() const
{
    QMutexLocker lock(&m_mutex);
    return m_requests;
}

int TestHttpServer::requestCount(const QByteArray& scenario) const
{
    QMutexLocker lock(&m_mutex);
    return m_counts.value(scenario);
}

int TestHttpServer::closedByClient(const QByteArray& scenario) const
{
    QMutexLocker lock(&m_mutex);
    return m_closed.value(scenario);
}

void TestHttpServer::accept()
{
    while (QTcpSocket* socket = m_server->nextPendingConnection()) {
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readFrom(socket); });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
}

void TestHttpServer::readFrom(QTcpSocket* socket)
{
    if (socket->property("answered").toBool()) {
        socket->readAll();
        return;
    }
    QByteArray buffer = socket->property("buffer").toByteArray() + socket->readAll();
    socket->setProperty("buffer", buffer);
    const int headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0)
        return;
    Request request;
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    request.method = first.value(0);
    request.path = first.value(1);
    for (int i = 1; i < lines.size(); ++i) {
        const int colon = lines.at(i).indexOf(':');
        if (colon > 0)
            request.headers.insert(lines.at(i).left(colon).trimmed().toLower(),
                                   lines.at(i).mid(colon + 1).trimmed());
    }
    const int length = request.headers.value("content-length").toInt();
    if (buffer.size() < headerEnd + 4 + length)
        return;
    request.body = buffer.mid(headerEnd + 4, length);
    socket->setProperty("answered", true);
    socket->setProperty("buffer", QByteArray());
    answer(socket, request);
}

void TestHttpServer::startStream(QTcpSocket* socket, const QByteArray& contentType, int status)
{
    socket->write("HTTP/1.1 " + QByteArray::number(status) + " Status\r\nContent-Type: " + contentType
                  + "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
}

void TestHttpServer::answer(QTcpSocket* socket, const Request& request)
{
    const QByteArray scenario = request.path.mid(1).split('/').value(0);
    int count = 0;
    {
        QMutexLocker lock(&m_mutex);
        m_requests.append(request);
        count = ++m_counts[scenario];
    }
    const auto finish = [socket] {
        socket->write("0\r\n\r\n");
        socket->disconnectFromHost();
    };
    // A stream that only the client ends: it is counted when the client closes first.
    const auto endless = [this, socket, scenario](int intervalMs, bool sendEvents) {
        auto* timer = new QTimer(socket);
        auto n = std::make_shared<int>(0);
        connect(timer, &QTimer::timeout, socket, [socket, n, sendEvents] {
            if (sendEvents)
                socket->write(chunk(deltaEvent(QStringLiteral("tick %1 ").arg((*n)++))));
        });
        connect(socket, &QTcpSocket::disconnected, this, [this, scenario] {
            QMutexLocker lock(&m_mutex);
            ++m_closed[scenario];
        });
        timer->start(intervalMs);
    };

    if (scenario == "ok" || (scenario == "reset" && count > 1)) {
        startStream(socket, "text/event-stream; charset=utf-8");
        writeChunked(socket, okBody(), 5);
        finish();
    } else if (scenario == "reset") {
        // Reset the connection before any byte of an answer.
        const struct linger hard{1, 0};
        setsockopt(static_cast<int>(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard,
                   sizeof hard);
        ::shutdown(static_cast<int>(socket->socketDescriptor()), SHUT_RDWR);
        socket->abort();
    } else if (scenario == "nodone") {
        startStream(socket, "text/event-stream");
        socket->write(chunk(deltaEvent(QStringLiteral("a"))));
        socket->write(chunk("data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"length\"}]}\n\n"));
        finish();
    } else if (scenario == "cut") {
        startStream(socket, "text/event-stream");
        socket->write(chunk(deltaEvent(QStringLiteral("one "))));
        socket->write(chunk(deltaEvent(QStringLiteral("two "))));
        socket->write(chunk("data: {\"choi"));
        socket->flush();
        socket->disconnectFromHost();
    } else if (scenario == "status401" || scenario == "status500") {
        const int status = scenario == "status401" ? 401 : 500;
        startStream(socket, "application/json", status);
        socket->write(chunk("{\"error\":{\"message\":\"refused by the test server\"}}"));
        finish();
    } else if (scenario == "malformed") {
        startStream(socket, "text/event-stream");
        socket->write(chunk(deltaEvent(QStringLiteral("fine "))));
        socket->write(chunk("data: {not json at all\n\n"));
        socket->write(chunk(deltaEvent(QStringLiteral("never seen"))));
        finish();
    } else if (scenario == "idle") {
        startStream(socket, "text/event-stream");
        socket->write(chunk(deltaEvent(QStringLiteral("then silence"))));
        endless(60000, false);
    } else if (scenario == "long") {
        startStream(socket, "text/event-stream");
        socket->write(chunk(deltaEvent(QStringLiteral("start "))));
        endless(20, true);
    } else if (scenario == "sse") {
        startStream(socket, "text/event-stream");
        writeChunked(socket,
                     "data: {\"n\":1}\n\n: comment\n\nevent: progress\ndata: {\"n\":2}\r\n\r\n"
                     "data: plain text\n\ndata: {\"n\":3}\n\n",
                     3);
        finish();
    } else if (scenario == "ndjson") {
        startStream(socket, "application/x-ndjson");
        writeChunked(socket, "{\"line\":1}\n\n{\"line\":2}\r\n{\"line\":3}", 4);
        finish();
    } else if (scenario == "echo") {
        startStream(socket, "application/json");
        const QJsonObject echo{
            {QStringLiteral("method"), QString::fromLatin1(request.method)},
            {QStringLiteral("path"), QString::fromLatin1(request.path)},
            {QStringLiteral("body"), QString::fromUtf8(request.body)},
            {QStringLiteral("x_request_id"), QString::fromUtf8(request.headers.value("x-request-id"))}};
        writeChunked(socket, QJsonDocument(echo).toJson(QJsonDocument::Compact), 16);
        finish();
    } else {
        startStream(socket, "application/json", 404);
        socket->write(chunk("{}"));
        finish();
    }
}
