#ifndef TESTHTTPSERVER_H
#define TESTHTTPSERVER_H

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

// A small HTTP/1.1 server on 127.0.0.1 for the plug-in's tests.
//
// Plain sockets and threads: one thread accepts, one thread per connection answers, so the
// server needs no event loop and every hand-over between threads is visible to the thread
// sanitizer. The first segment of the request path names the scenario that answers
// ("/ok/v1/chat/completions" is served by "ok"); answers are streamed with chunked transfer
// encoding and every connection is closed after one answer. "ratelimit" reads the rest of the
// path: /ratelimit/TAG/STATUS/N/RETRY-AFTER/... answers STATUS (with that Retry-After: seconds,
// "date" for a far date, "past" for a past one, "-" for none) to the first N requests of that
// path and then streams the "ok" answer. Every request is recorded, and so
// is every stream that the client closed before the server ended it. The public functions may
// be called from any thread; the destructor ends every connection and joins every thread.
//
// The "gate" scenario sends one delta and then holds its stream until the test calls
// releaseGate() (which lets every stream held at that moment finish) or the client closes it.
class TestHttpServer
{
public:
    struct Request
    {
        QByteArray method;
        QByteArray path;
        QMap<QByteArray, QByteArray> headers; // names in lower case
        QByteArray body;
    };

    TestHttpServer();
    ~TestHttpServer();

    quint16 port() const { return m_port; }
    QString url(const QString& scenario) const;

    QList<Request> requests() const;
    int requestCount(const QByteArray& scenario) const;
    // The requests whose path started with prefix.
    int requestsTo(const QByteArray& prefix) const;
    int closedByClient(const QByteArray& scenario) const;
    // When the server last saw the client close a stream of the scenario.
    std::chrono::steady_clock::time_point lastClosedByClient(const QByteArray& scenario) const;

    // The streams of the "gate" scenario that are held now.
    int held() const;
    // Lets every stream held now finish: a second delta, a finish chunk and [DONE].
    void releaseGate();

    // The deltas that the "ok" scenario streams, in order.
    static QStringList okDeltas();
    // The deltas of a released "gate" stream.
    static QStringList gateDeltas();

private:
    void acceptLoop();
    void serve(int fd);
    void answer(int fd, const Request& request);
    // Waits up to ms for the client to close fd; true when it did.
    bool clientClosed(int fd, int ms);

    int m_listen = -1;
    int m_wake[2] = {-1, -1};
    quint16 m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::thread m_acceptor;
    mutable std::mutex m_mutex;
    std::vector<std::thread> m_connections;
    std::set<int> m_open;
    QList<Request> m_requests;
    QMap<QByteArray, int> m_counts;
    QMap<QByteArray, int> m_closed;
    QMap<QByteArray, std::chrono::steady_clock::time_point> m_closedAt;
    int m_held = 0;
    std::atomic<int> m_releases{0};
};

#endif // TESTHTTPSERVER_H
