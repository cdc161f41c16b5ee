/*
 * Runs a scripted HTTP server on loopback sockets, with its own threads and no event loop. The
 * constructor binds a port and starts the accept thread; each accepted socket gets a thread that
 * reads one request, records it, picks an answer by the first path segment and closes. The
 * records, counters, open sockets and connection threads are shared under one mutex, while the
 * stop flag and the gate's release count are atomics that waiting scenarios poll. Answers are
 * built as whole byte strings by the helpers at the top, so a scenario controls where chunks are
 * cut and whether the body ends properly.
 */
#include "testhttpserver.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#ifdef Q_OS_WIN
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstdio>

namespace {

// The few socket calls that differ between POSIX and Winsock. A socket is an int here (a
// SOCKET's value fits one on 32-bit Windows). Winsock has no pipe to wake the acceptor with, so
// there its poll wakes every 100 ms to look at the stop flag.
#ifdef Q_OS_WIN
constexpr int noSignal = 0;
constexpr int dontWait = 0; // after poll said readable, a read does not wait
constexpr int bothWays = SD_BOTH;
constexpr int acceptorWakeMs = 100;

int openSocket()
{
    // The static local makes WSAStartup run once, on the first call, even when several servers are
    // built. If it fails, every later call gives -1 too and the constructor leaves the port at 0.
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started ? int(::socket(AF_INET, SOCK_STREAM, 0)) : -1;
}

int acceptSocket(int listen)
{
    return int(::accept(SOCKET(listen), nullptr, nullptr));
}

void closeSocket(int fd)
{
    ::closesocket(SOCKET(fd));
}

int pollSockets(WSAPOLLFD* fds, int count, int ms)
{
    return ::WSAPoll(fds, ULONG(count), ms);
}

bool makeWake(int wake[2])
{
    wake[0] = wake[1] = -1;
    return true;
}

void wakeUp(const int wake[2])
{
    Q_UNUSED(wake);
}

using PollFd = WSAPOLLFD;
#else
constexpr int noSignal = MSG_NOSIGNAL;
// Applies to a single recv, so the socket itself stays blocking for the reads in serve().
constexpr int dontWait = MSG_DONTWAIT;
constexpr int bothWays = SHUT_RDWR;
// No time limit: the byte that wakeUp() writes to the pipe ends the wait.
constexpr int acceptorWakeMs = -1;

int openSocket()
{
    // Close-on-exec keeps a process started by a test from inheriting the socket and holding the
    // port or a connection open.
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

int acceptSocket(int listen)
{
    return ::accept4(listen, nullptr, nullptr, SOCK_CLOEXEC);
}

void closeSocket(int fd)
{
    ::close(fd);
}

int pollSockets(pollfd* fds, int count, int ms)
{
    return ::poll(fds, nfds_t(count), ms);
}

// On failure the constructor gives up, because without a pipe a poll with no time limit could not
// be ended.
bool makeWake(int wake[2])
{
    return ::pipe(wake) == 0;
}

void wakeUp(const int wake[2])
{
    if (wake[1] >= 0 && ::write(wake[1], "x", 1) < 0)
        std::perror("wake");
}

using PollFd = pollfd;
#endif

// Frames bytes as one HTTP chunk with its size in hexadecimal: 26 bytes give "1a", CRLF, the
// bytes, CRLF. The bytes must not be empty, since a chunk of size 0 ends the body.
QByteArray chunk(const QByteArray& bytes)
{
    return QByteArray::number(bytes.size(), 16) + "\r\n" + bytes + "\r\n";
}

// Loops because send may take only part of the bytes. False means the connection is gone; noSignal
// turns that case into an error return on POSIX, where SIGPIPE would otherwise end the test
// process.
bool sendAll(int fd, const QByteArray& bytes)
{
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        const auto n =
            ::send(fd, bytes.constData() + sent, static_cast<int>(bytes.size() - sent), noSignal);
        if (n <= 0)
            return false;
        sent += n;
    }
    return true;
}

// Builds one server-sent event. The line end is written twice: the first ends the data line, the
// second makes the blank line that dispatches the event.
QByteArray deltaEvent(const QString& text, const char* lineEnd = "\n")
{
    const QJsonObject chunk{
        {QStringLiteral("model"), QStringLiteral("test-model")},
        {QStringLiteral("choices"),
         QJsonArray{QJsonObject{
             {QStringLiteral("index"), 0},
             {QStringLiteral("delta"), QJsonObject{{QStringLiteral("content"), text}}}}}}};
    return "data: " + QJsonDocument(chunk).toJson(QJsonDocument::Compact) + lineEnd + lineEnd;
}

// The body of the "ok" stream: deltas, keep-alive comments, mixed line ends, a finish chunk,
// a usage chunk, then [DONE].
QByteArray okBody()
{
    QByteArray body = ": keep-alive\n\n";
    const QStringList deltas = TestHttpServer::okDeltas();
    // Six deltas over three line ends use each of them twice. The comment after the third delta
    // follows a CR CR pair, so a reader meets a change of style right at an event boundary.
    const char* ends[] = {"\n", "\r\n", "\r"};
    for (int i = 0; i < deltas.size(); ++i) {
        body += deltaEvent(deltas.at(i), ends[i % 3]);
        if (i == 2)
            body += ":\r\n\r\n";
    }
    body += "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n";
    body += "data: "
            "{\"choices\":[],\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":5,\"total_"
            "tokens\":12}}\n\n";
    body += "data: [DONE]\n\n";
    return body;
}

// The body as chunks of a few bytes each, so the client sees events cut anywhere.
QByteArray chunked(const QByteArray& body, int size)
{
    // The last piece may be shorter: 12 bytes at size 5 become chunks of 5, 5 and 2. The size must
    // be above 0 or the loop would not advance.
    QByteArray out;
    for (int i = 0; i < body.size(); i += size)
        out += chunk(body.mid(i, size));
    return out;
}

// Announces a chunked body, so what follows must come from chunk() or chunked(). "Connection:
// close" matches serve(), which closes after one answer.
QByteArray head(int status, const QByteArray& contentType)
{
    return "HTTP/1.1 " + QByteArray::number(status) + " Status\r\nContent-Type: " + contentType
        + "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
}

// The zero-size chunk that completes a body. Scenarios that leave it out make the client see an
// unfinished answer.
const QByteArray end = "0\r\n\r\n";

} // namespace

// The accented letter takes two bytes in UTF-8 and the symbol three, so the 5-byte chunks of the
// "ok" answer can split inside a character.
QStringList TestHttpServer::okDeltas()
{
    return {QStringLiteral("Hel"), QStringLiteral("lo"),      QStringLiteral(", w\u00f6r"),
            QStringLiteral("ld"),  QStringLiteral(" \u2728"), QStringLiteral("!")};
}

QStringList TestHttpServer::gateDeltas()
{
    return {QStringLiteral("held "), QStringLiteral("released")};
}

int TestHttpServer::held() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_held;
}

// A counter rather than a flag, so a release reaches only streams already waiting. A stream that
// read 0 leaves its loop once this makes it 1; one that arrives later reads 1 and holds until the
// next call.
void TestHttpServer::releaseGate()
{
    ++m_releases;
}

TestHttpServer::TestHttpServer()
{
    // The address starts zeroed, so the port is 0 and the system picks a free one, which
    // getsockname reads back. If any step fails, m_port stays 0 and no thread starts. The port is
    // stored before the acceptor starts.
    m_listen = openSocket();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(m_listen, 128) != 0
        || ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length) != 0
        || !makeWake(m_wake))
        return;
    m_port = ntohs(address.sin_port);
    m_acceptor = std::thread([this] { acceptLoop(); });
}

TestHttpServer::~TestHttpServer()
{
    // The flag is set before the wake-up so that the acceptor finds it when its poll returns. The
    // acceptor must be joined first: after that no new socket or thread can appear in the two
    // containers below.
    m_stopping = true;
    wakeUp(m_wake);
    if (m_acceptor.joinable())
        m_acceptor.join();
    std::vector<std::thread> connections;
    {
        // Shutting the sockets down ends a blocked recv or send in the connection threads. The
        // threads are moved out and joined after the lock is released, because serve() takes the
        // same mutex to remove its socket and would otherwise deadlock with the join.
        std::lock_guard<std::mutex> lock(m_mutex);
        for (int fd : m_open)
            ::shutdown(fd, bothWays);
        connections.swap(m_connections);
    }
    for (std::thread& t : connections)
        t.join();
    if (m_listen >= 0)
        closeSocket(m_listen);
#ifndef Q_OS_WIN
    // A value of -1 means that the pipe was not made.
    for (int fd : {m_wake[0], m_wake[1]}) {
        if (fd >= 0)
            ::close(fd);
    }
#endif
}

QString TestHttpServer::url(const QString& scenario) const
{
    return QStringLiteral("http://127.0.0.1:%1/%2").arg(m_port).arg(scenario);
}

QList<TestHttpServer::Request> TestHttpServer::requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

int TestHttpServer::requestCount(const QByteArray& scenario) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A scenario that was never asked for gives 0, and value() does not add an entry for it.
    return m_counts.value(scenario);
}

int TestHttpServer::closedByClient(const QByteArray& scenario) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_closed.value(scenario);
}

std::chrono::steady_clock::time_point TestHttpServer::lastClosedByClient(
    const QByteArray& scenario) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Without such a close the result is a default time point, the clock's epoch, so check
    // closedByClient() first.
    return m_closedAt.value(scenario);
}

int TestHttpServer::requestsTo(const QByteArray& prefix) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    int n = 0;
    for (const Request& r : m_requests)
        n += r.path.startsWith(prefix) ? 1 : 0;
    return n;
}

void TestHttpServer::acceptLoop()
{
    // Waits for either a connection or the wake-up. Where the wake descriptor is -1 only the first
    // entry is polled, and the time limit brings the loop back to the stop flag.
    for (;;) {
        PollFd fds[2] = {{decltype(PollFd::fd)(m_listen), POLLIN, 0},
                         {decltype(PollFd::fd)(m_wake[0]), POLLIN, 0}};
        const int ready = pollSockets(fds, m_wake[0] >= 0 ? 2 : 1, acceptorWakeMs);
        if (m_stopping || (m_wake[0] >= 0 && (fds[1].revents & POLLIN)))
            return;
        // Nothing to accept: the time limit passed, the poll failed, or the listening socket
        // reported something other than a connection.
        if (ready <= 0 || !(fds[0].revents & POLLIN))
            continue;
        const int fd = acceptSocket(m_listen);
        if (fd < 0)
            continue;
        // The socket is listed before its thread starts, and the lock holds back that thread's
        // erase, so the entry cannot outlive the connection. Finished threads stay in
        // m_connections until the destructor joins them.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open.insert(fd);
        m_connections.emplace_back([this, fd] { serve(fd); });
    }
}

// Also serves as the pause between two steps of a waiting scenario, since it takes up to ms when
// nothing happens. Bytes that the client still sends are read, dropped and reported as not closed.
// The destructor's shutdown looks like a close here too, so callers also look at m_stopping.
bool TestHttpServer::clientClosed(int fd, int ms)
{
    PollFd p{decltype(PollFd::fd)(fd), POLLIN, 0};
    if (pollSockets(&p, 1, ms) <= 0)
        return false;
    char buffer[512];
    // After a readable poll, 0 bytes mean an orderly close and a negative result a failed
    // connection; both count as closed.
    return ::recv(fd, buffer, sizeof buffer, dontWait) <= 0;
}

// Reads until one whole request is in the buffer, answers it and closes. A client that leaves
// before that gets no answer and is not recorded.
void TestHttpServer::serve(int fd)
{
    QByteArray buffer;
    Request request;
    for (;;) {
        char bytes[4096];
        const auto n = ::recv(fd, bytes, sizeof bytes, 0);
        if (n <= 0)
            break;
        buffer.append(bytes, static_cast<int>(n));
        const int headerEnd = buffer.indexOf("\r\n\r\n");
        // A request can arrive in several reads, so the loop gathers bytes until the blank line
        // after the headers is there.
        if (headerEnd < 0)
            continue;
        // Splitting at LF leaves a CR on each line, which trimmed() removes. This parse is
        // repeated from the start of the buffer after a further read, hence the cleared headers.
        const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        request.method = first.value(0);
        request.path = first.value(1);
        request.headers.clear();
        for (int i = 1; i < lines.size(); ++i) {
            const int colon = lines.at(i).indexOf(':');
            if (colon > 0)
                request.headers.insert(lines.at(i).left(colon).trimmed().toLower(),
                                       lines.at(i).mid(colon + 1).trimmed());
        }
        // A missing Content-Length converts to 0, which means an empty body. With the blank line
        // at offset 100 and a length of 20, the request is complete at 124 bytes: 100, the 4
        // line-end bytes and the body.
        const int length = request.headers.value("content-length").toInt();
        if (buffer.size() < headerEnd + 4 + length)
            continue;
        request.body = buffer.mid(headerEnd + 4, length);
        answer(fd, request);
        break;
    }
    {
        // The socket leaves m_open before it is closed. The system may reuse the number at once,
        // and the destructor or the acceptor would then act on the wrong connection.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open.erase(fd);
    }
    closeSocket(fd);
}

void TestHttpServer::answer(int fd, const Request& request)
{
    // For "/ok/v1/chat/completions" this gives "ok".
    const QByteArray scenario = request.path.mid(1).split('/').value(0);
    int count = 0;
    int samePath = 0;
    {
        // Both counts include the current request and are copied to locals, so the lock is free
        // again before a send that may block or a scenario that waits.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requests.append(request);
        count = ++m_counts[scenario];
        for (const Request& r : qAsConst(m_requests))
            samePath += r.path == request.path ? 1 : 0;
    }
    // Takes the mutex itself, so it must be called without holding it.
    const auto countClosed = [&] {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_closed[scenario];
        m_closedAt[scenario] = std::chrono::steady_clock::now();
    };

    // For "/ratelimit/a/429/2/-/x" the status is segment 2, the limit N segment 3 and the wait
    // segment 4. Requests 1 and 2 to that exact path are limited; the third has samePath 3, above
    // 2, and streams the "ok" body. A different TAG makes a different path with its own count.
    const QList<QByteArray> segments = request.path.mid(1).split('/');
    const bool limited = scenario == "ratelimit" && samePath <= segments.value(3).toInt();
    if (scenario == "ok" || (scenario == "reset" && count > 1)
        || (scenario == "ratelimit" && !limited)) {
        sendAll(fd, head(200, "text/event-stream; charset=utf-8") + chunked(okBody(), 5) + end);
    } else if (scenario == "reset") {
        // Reset the connection before any byte of an answer.
        const struct linger hard
        {
            // Lingering switched on with 0 seconds makes the close in serve() send a reset instead
            // of an orderly end. The next request to this scenario has count 2 and gets the "ok"
            // stream.
            1, 0
        };
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof hard);
    } else if (scenario == "nodone") {
        // Ends with a finish reason and a complete HTTP body, but without the [DONE] event.
        sendAll(fd,
                head(200, "text/event-stream") + chunk(deltaEvent(QStringLiteral("a")))
                    + chunk("data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"length\"}]}\n\n")
                    + end);
    } else if (scenario == "cut") {
        // Breaks off inside an event and leaves out the final chunk, so the body is unfinished for
        // both the event reader and the HTTP client.
        sendAll(fd,
                head(200, "text/event-stream") + chunk(deltaEvent(QStringLiteral("one ")))
                    + chunk(deltaEvent(QStringLiteral("two "))) + chunk("data: {\"choi"));
    } else if (scenario == "status401" || scenario == "status500") {
        sendAll(fd,
                head(scenario == "status401" ? 401 : 500, "application/json")
                    + chunk("{\"error\":{\"message\":\"refused by the test server\"}}") + end);
    } else if (scenario == "malformed") {
        // The delta after the broken event shows whether a client went on reading past it.
        sendAll(fd,
                head(200, "text/event-stream") + chunk(deltaEvent(QStringLiteral("fine ")))
                    + chunk("data: {not json at all\n\n")
                    + chunk(deltaEvent(QStringLiteral("never seen"))) + end);
    } else if (scenario == "idle") {
        // No final chunk is sent, so the client has to wait; this thread looks every 50 ms for its
        // close or for the server's end.
        sendAll(fd,
                head(200, "text/event-stream") + chunk(deltaEvent(QStringLiteral("then silence"))));
        while (!m_stopping) {
            if (clientClosed(fd, 50)) {
                countClosed();
                break;
            }
        }
    } else if (scenario == "headonly") {
        // The head of an answer at once, then no byte of its body.
        sendAll(fd, head(200, "text/event-stream"));
        while (!m_stopping) {
            if (clientClosed(fd, 50)) {
                countClosed();
                break;
            }
        }
    } else if (scenario == "long") {
        // A stream that only the client ends.
        bool open = sendAll(
            fd, head(200, "text/event-stream") + chunk(deltaEvent(QStringLiteral("start "))));
        // Each tick comes about 20 ms after the last. The loop ends on a seen close, a failed send
        // or the server's end, and the first two are counted as closed by the client.
        for (int n = 0; open && !m_stopping; ++n) {
            if (clientClosed(fd, 20))
                break;
            open = sendAll(fd, chunk(deltaEvent(QStringLiteral("tick %1 ").arg(n))));
        }
        if (!m_stopping)
            countClosed();
    } else if (scenario == "gate") {
        // Held after the first delta until releaseGate() or the client closes the stream.
        const int releases = m_releases.load();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The release count was read before this increment. Once held() includes the stream, a
            // call of releaseGate() is sure to be noticed; a release made earlier could be missed.
            ++m_held;
        }
        bool open =
            sendAll(fd, head(200, "text/event-stream") + chunk(deltaEvent(gateDeltas().at(0))));
        bool closed = false;
        while (open && !m_stopping && m_releases.load() == releases) {
            if (clientClosed(fd, 20)) {
                closed = true;
                break;
            }
        }
        {
            // The stream stops counting as held before its remaining events go out, whichever way
            // the wait ended.
            std::lock_guard<std::mutex> lock(m_mutex);
            --m_held;
        }
        if (closed)
            countClosed();
        else if (open && !m_stopping)
            sendAll(
                fd,
                chunk(deltaEvent(gateDeltas().at(1)))
                    + chunk(
                        "data: "
                        "{\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n")
                    + chunk("data: [DONE]\n\n") + end);
    } else if (scenario == "sse") {
        // Mixes plain events, a comment, a named event and data that is not JSON, in 3-byte chunks
        // that cut through field names and line ends.
        sendAll(
            fd,
            head(200, "text/event-stream")
                + chunked("data: {\"n\":1}\n\n: comment\n\nevent: progress\ndata: {\"n\":2}\r\n\r\n"
                          "data: plain text\n\ndata: {\"n\":3}\n\n",
                          3)
                + end);
    } else if (scenario == "ndjson") {
        // Has a blank line, a CRLF and a last line without a line end, which the client can only
        // complete when the body ends.
        sendAll(fd,
                head(200, "application/x-ndjson")
                    + chunked("{\"line\":1}\n\n{\"line\":2}\r\n{\"line\":3}", 4) + end);
    } else if (scenario == "echo") {
        // Returns what arrived, so a test can compare it with what it sent. A missing request id
        // comes back as an empty string.
        const QJsonObject echo{{QStringLiteral("method"), QString::fromLatin1(request.method)},
                               {QStringLiteral("path"), QString::fromLatin1(request.path)},
                               {QStringLiteral("body"), QString::fromUtf8(request.body)},
                               {QStringLiteral("x_request_id"),
                                QString::fromUtf8(request.headers.value("x-request-id"))}};
        sendAll(fd,
                head(200, "application/json")
                    + chunked(QJsonDocument(echo).toJson(QJsonDocument::Compact), 16) + end);
    } else if (scenario == "echokey") {
        // A service whose error text repeats the credentials it was sent, with and without the
        // "Bearer" word.
        const QByteArray authorization = request.headers.value("authorization");
        // For "Bearer abc" the blank is at 6 and the key starts at 7. Without a blank, indexOf
        // gives -1 and the key is the whole header value.
        const QByteArray key = authorization.mid(authorization.indexOf(' ') + 1);
        const QJsonObject error{
            {QStringLiteral("message"),
             QStringLiteral("Incorrect API key provided: %1 (key %2)")
                 .arg(QString::fromUtf8(authorization), QString::fromUtf8(key))}};
        sendAll(fd,
                head(401, "application/json")
                    + chunk(QJsonDocument(QJsonObject{{QStringLiteral("error"), error}})
                                .toJson(QJsonDocument::Compact))
                    + end);
    } else if (scenario == "toolcalls") {
        // Reasoning, a little content, then two tool calls whose arguments come in parts, all
        // cut into a few bytes per chunk.
        const char* events[] = {
            R"({"choices":[{"index":0,"delta":{"role":"assistant","reasoning_content":"Think"}}]})",
            R"({"choices":[{"index":0,"delta":{"reasoning_content":"ing."}}]})",
            R"({"choices":[{"index":0,"delta":{"content":"Let me check."}}]})",
            R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"get_weather","arguments":""}}]}}]})",
            R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"ci"}}]}}]})",
            R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"ty\":\"Oslo\"}"}}]}}]})",
            R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"id":"call_2","type":"function","function":{"name":"get_time","arguments":"{}"}}]}}]})",
            R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})",
            "[DONE]"};
        // The argument parts of call 0 join to {"city":"Oslo"}; the index ties a part to its call,
        // as later parts carry no id. Chunks of 7 bytes cut the events anywhere.
        QByteArray body;
        for (const char* e : events)
            body += QByteArray("data: ") + e + "\n\n";
        sendAll(fd, head(200, "text/event-stream") + chunked(body, 7) + end);
    } else if (scenario == "toolcallsjson") {
        // The same reasoning, content and two calls as "toolcalls", given as one JSON answer
        // instead of a stream.
        sendAll(
            fd,
            head(200, "application/json")
                + chunked(
                    R"({"model":"test-model","choices":[{"index":0,"finish_reason":"tool_calls","message":{"role":"assistant","content":"Let me check.","reasoning_content":"Thinking.","tool_calls":[{"id":"call_1","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Oslo\"}"}},{"id":"call_2","type":"function","function":{"name":"get_time","arguments":"{}"}}]}}]})",
                    11)
                + end);
    } else if (scenario == "ratelimit") {
        // Reached only while the request is limited, as later ones took the first branch. A plain
        // value such as "3" is copied into the header, and "-" sends none. The head is written out
        // here because head() has no room for an extra header.
        const QByteArray wait = segments.value(4);
        QByteArray header;
        if (wait == "date")
            header = "Retry-After: Wed, 21 Oct 2099 07:28:00 GMT\r\n";
        else if (wait == "past")
            header = "Retry-After: Tue, 01 Jan 2019 00:00:00 GMT\r\n";
        else if (wait != "-")
            header = "Retry-After: " + wait + "\r\n";
        const QByteArray status = segments.value(2);
        sendAll(fd,
                "HTTP/1.1 " + status + " Busy\r\nContent-Type: application/json\r\n" + header
                    + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                    + chunk("{\"error\":{\"message\":\"slow down\"}}") + end);
    } else if (scenario == "limitedmidstream") {
        // The answer has begun when the service reports its limit.
        sendAll(fd,
                head(200, "text/event-stream") + chunk(deltaEvent(QStringLiteral("partial ")))
                    + chunk("data: {\"error\":{\"message\":\"Rate limit "
                            "reached\",\"code\":\"rate_limit_exceeded\"}}\n\n")
                    + end);
    } else if (scenario == "catchall") {
        // A server that answers every path with the same status object.
        sendAll(fd,
                head(200, "application/json")
                    + chunk("  {\"status\":\"ok\",\"service\":\"catch-all\"}\n") + end);
    } else if (scenario == "nochoices") {
        // Valid JSON events and a proper end, but no choices in them.
        sendAll(fd,
                head(200, "text/event-stream")
                    + chunk("data: {\"object\":\"status\",\"state\":\"ready\"}\n\n")
                    + chunk("data: [DONE]\n\n") + end);
    } else if (scenario == "doneonly") {
        // A complete stream that carries no delta.
        sendAll(fd, head(200, "text/event-stream") + chunk("data: [DONE]\n\n") + end);
    } else if (scenario == "html") {
        // Status 200 with a page instead of an API answer, so the status alone does not reveal the
        // mismatch.
        sendAll(fd,
                head(200, "text/html; charset=utf-8")
                    + chunk("<html><body>Welcome to the portal</body></html>") + end);
    } else {
        // An unknown scenario gets 404 with an empty object, so a mistyped name in a test still
        // ends with an answer.
        sendAll(fd, head(404, "application/json") + chunk("{}") + end);
    }
}
