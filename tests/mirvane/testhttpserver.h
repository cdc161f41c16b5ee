#ifndef TESTHTTPSERVER_H
#define TESTHTTPSERVER_H

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QString>

class QTcpServer;
class QTcpSocket;
class QThread;

// A small HTTP/1.1 server on 127.0.0.1 for the plug-in's tests, running on a thread of its own.
//
// The first segment of the request path names the scenario that answers ("/ok/v1/chat/
// completions" is served by "ok"); answers are streamed with chunked transfer encoding and
// every connection is closed after one answer. Every request is recorded, and so is every
// connection that the client closed while a stream was still running. All public functions
// are callable from the test thread.
class TestHttpServer : public QObject
{
    Q_OBJECT
public:
    struct Request
    {
        QByteArray method;
        QByteArray path;
        QMap<QByteArray, QByteArray> headers; // names in lower case
        QByteArray body;
    };

    TestHttpServer();
    ~TestHttpServer() override;

    quint16 port() const { return m_port; }
    QString url(const QString& scenario) const;

    QList<Request> requests() const;
    int requestCount(const QByteArray& scenario) const;
    // Streams of the scenario that the client closed before the server ended them.
    int closedByClient(const QByteArray& scenario) const;

    // The deltas that the "ok" scenario streams, in order.
    static QStringList okDeltas();

private:
    void accept();
    void readFrom(QTcpSocket* socket);
    void answer(QTcpSocket* socket, const Request& request);
    void startStream(QTcpSocket* socket, const QByteArray& contentType, int status = 200);

    QThread* m_thread = nullptr;
    QTcpServer* m_server = nullptr;
    quint16 m_port = 0;
    mutable QMutex m_mutex;
    QList<Request> m_requests;
    QMap<QByteArray, int> m_counts;
    QMap<QByteArray, int> m_closed;
};

#endif // TESTHTTPSERVER_H
