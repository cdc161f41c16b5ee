/*
 * Drives a server from the client side over a socket path and reports throughput, latency and
 * server CPU time. Small calls are measured by runRoundTrip, where threads repeat one call through
 * timed phases, and checked without timing by makeCalls; both judge replies with goodReply. The
 * streaming runs ask for a number of pieces: runStream and runManyStreams verify them in
 * streamOnSocket, while runRawStream counts frames alone. Client threads write results into a slot
 * of their own, and these are merged after the joins. A failed run returns its error in the result
 * along with the counts reached.
 */
#include "benchclients.h"

#include "childprocess.h"
#include "framesocket.h"
#include "placement.h"
#include "wireframes.h"
#include "kwireframe.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/time.h>

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int answerBatch = 1024;

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// Finds one rank with nth_element instead of a full sort, which reorders the caller's vector. Ten
// samples with q 0.5 give index 5, the sixth smallest; the clamp keeps q 1.0 inside the vector.
// The samples are nanoseconds, so 2500 becomes 2.5.
double percentileUs(std::vector<std::uint32_t>& ns, double q)
{
    if (ns.empty())
        return 0;
    const std::size_t at = std::min(ns.size() - 1, static_cast<std::size_t>(q * double(ns.size())));
    std::nth_element(ns.begin(), ns.begin() + std::ptrdiff_t(at), ns.end());
    return ns[at] / 1000.0;
}

enum Phase { PhaseWait, PhaseWarm, PhaseMeasure, PhaseStop };

// One client's results, written without locks by its own thread. The 64-byte alignment keeps
// neighbouring clients from writing to the same cache line and slowing each other.
struct alignas(64) RoundTripClient
{
    std::vector<std::uint32_t> latencies;
    long calls = 0;
    long bad = 0;
    std::string error;
};

// Reads one request's pieces on an open connection. Returns false with error set on the
// first piece that is missing, foreign or out of order.
bool streamOnSocket(FrameSocket& socket, const std::string& taskId, int pieces, bool answerPushes,
                    Clock::time_point deadline, std::string& error, long& received,
                    double& frameBytes)
{
    const std::string call =
        frameCall("send_completion_msg",
                  {{"data", "{\"pieces\":" + std::to_string(pieces) + "}"}, {"taskId", taskId}}, 1);
    std::string answers;
    const std::string answer = framePushAnswer();
    // The same answer is repeated so that any number of pending answers up to the batch is a
    // prefix of this string and goes out in one send.
    for (int i = 0; i < answerBatch; ++i)
        answers += answer;

    if (!socket.sendAll(call)) {
        error = "sending the call failed";
        return false;
    }
    int pending = 0;
    std::string_view message;
    ScannedMessage scanned;
    for (long expected = 0; expected < pieces; ++expected) {
        if (!socket.nextFrame(message)) {
            error = "connection closed or timed out after " + std::to_string(expected) + " of "
                + std::to_string(pieces) + " pieces";
            return false;
        }
        frameBytes += double(message.size() + 4);
        if (!scanMessage(message.data(), message.size(), scanned)) {
            error = "unreadable frame at piece " + std::to_string(expected);
            return false;
        }
        // The first piece comes as the reply to the call, so it has to carry the call's seqid 1
        // and state 0. Later pieces arrive as calls from the server named newChatMsg.
        const bool first = expected == 0;
        if (first ? (scanned.type != MessageReply || scanned.seqid != 1 || scanned.state != 0)
                  : (scanned.type != MessageCall || scanned.name != "newChatMsg")) {
            error = std::string("piece ") + std::to_string(expected)
                + " came as the wrong message (type " + std::to_string(scanned.type) + ", "
                + std::string(scanned.name) + ")";
            return false;
        }
        if (scanned.taskId != taskId) {
            error = "piece " + std::to_string(expected) + " carries task "
                + std::string(scanned.taskId) + " instead of " + taskId;
            return false;
        }
        const long seq = pieceSeq(scanned.data);
        if (seq != expected) {
            error = "piece " + std::to_string(expected) + " carries seq " + std::to_string(seq);
            return false;
        }
        // With 3 pieces, 0 and 1 must say "false" and 2 must say "true"; a single piece is its own
        // last one.
        if (scanned.msgFinished != (expected + 1 == pieces ? "true" : "false")) {
            error = "piece " + std::to_string(expected) + " has msg_finished "
                + std::string(scanned.msgFinished);
            return false;
        }
        ++received;
        if (!first && answerPushes)
            ++pending;
        // Answers are held back while more frames are already buffered, so that a burst of 40
        // pushes can cost one send. They go out when the batch is full, before a read that could
        // block, and after the last piece, so that none stays unanswered.
        if (pending
            && (pending == answerBatch || !socket.hasBufferedFrame() || expected + 1 == pieces)) {
            if (!socket.sendAll(answers.data(), answer.size() * std::size_t(pending))) {
                error = "answering pushes failed";
                return false;
            }
            pending = 0;
        }
        // Reads the clock once per 1024 pieces to keep its cost out of the loop. A server that
        // goes silent is caught by the socket's read timeout instead.
        if ((expected & 1023) == 0 && Clock::now() > deadline) {
            error = "time bound reached after " + std::to_string(expected) + " pieces";
            return false;
        }
    }
    return true;
}

} // namespace

// Splits the milliseconds: 5500 gives 5 s and 500000 µs. The kernel reads 0 as no timeout at all.
bool setReadTimeout(FrameSocket& socket, int ms)
{
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

CallKind refusedCall()
{
    CallKind kind;
    kind.name = "refused";
    kind.frame = frameCall("bench_unknown_action", {{"taskId", "rt"}}, 1);
    kind.state = 4;
    kind.finished = false;
    return kind;
}

CallKind routedCall(const std::string& action, const std::string& data)
{
    CallKind kind;
    kind.name = action;
    WireMap map{{"taskId", "rt"}};
    if (!data.empty())
        map["data"] = data;
    kind.frame = frameCall(action, map, 1);
    kind.state = 0;
    kind.finished = true;
    return kind;
}

// A connection has one call in flight at a time, so seqid 1 can serve for all of them. hasState is
// tested first so that a reply without a state does not pass for state 0.
bool goodReply(const CallKind& kind, const char* message, std::size_t size)
{
    ScannedMessage scanned;
    return scanMessage(message, size, scanned) && scanned.type == MessageReply && scanned.seqid == 1
        && scanned.hasState && scanned.state == kind.state
        && (!kind.finished || scanned.msgFinished == "true");
}

// The client threads hold references to locals of this function, such as state and phase. The
// vector is sized up front and the threads are joined before the return, which keeps those
// references valid.
RoundTripRun runRoundTrip(const std::string& path, const RoundTripLoad& load,
                          const ChildProcess* server)
{
    RoundTripRun run;
    const int clients = load.clients;
    std::atomic<int> phase{PhaseWait};
    std::atomic<int> ready{0};
    std::vector<RoundTripClient> state(static_cast<std::size_t>(clients));
    const std::string& call = load.call.frame;
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            RoundTripClient& me = state[std::size_t(i)];
            if (!load.clientCpus.empty())
                pinThisThread({load.clientCpus[std::size_t(i) % load.clientCpus.size()]});
            me.latencies.reserve(1 << 18);
            FrameSocket socket;
            if (!socket.connectTo(path, 5000) || !setReadTimeout(socket, 5000)) {
                me.error = "cannot connect to " + path;
                // Counted as ready even on failure, or the calling thread would wait out its full
                // 10 s for this client.
                ready.fetch_add(1);
                return;
            }
            ready.fetch_add(1);
            while (phase.load(std::memory_order_acquire) == PhaseWait)
                std::this_thread::yield();
            std::string_view message;
            while (me.calls < load.maxCallsPerClient) {
                const int now = phase.load(std::memory_order_relaxed);
                if (now == PhaseStop)
                    break;
                const auto t0 = Clock::now();
                if (!socket.sendAll(call) || !socket.nextFrame(message)) {
                    me.error = "connection lost or reply timed out";
                    return;
                }
                const auto t1 = Clock::now();
                const bool good = goodReply(load.call, message.data(), message.size());
                // A call counts when the phase was PhaseMeasure both before and after it. One
                // begun in the warm-up or ended after the stop is thrown away, so the window holds
                // whole calls alone.
                if (phase.load(std::memory_order_relaxed) == PhaseMeasure && now == PhaseMeasure) {
                    // 32 bits of nanoseconds reach about 4.29 s, less than the 5 s read timeout,
                    // so a longer call is clamped instead of wrapping to a small value.
                    me.latencies.push_back(std::uint32_t(std::min<std::int64_t>(
                        std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count(),
                        UINT32_MAX)));
                    ++me.calls;
                    if (!good)
                        ++me.bad;
                }
            }
        });
    }
    const auto connectDeadline = Clock::now() + std::chrono::seconds(10);
    // After 10 s the run goes ahead regardless; a late client finds the phase already past
    // PhaseWait and joins in.
    while (ready.load() < clients && Clock::now() < connectDeadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    phase.store(PhaseWarm, std::memory_order_release);
    std::this_thread::sleep_for(std::chrono::duration<double>(load.warmupSeconds));
    // CPU time is sampled after the warm-up and again before the joins, so it covers about the
    // same span as start to end.
    const std::int64_t cpu0 = server ? server->cpuNanos() : 0;
    const auto start = Clock::now();
    phase.store(PhaseMeasure, std::memory_order_release);
    std::this_thread::sleep_for(std::chrono::duration<double>(load.windowSeconds));
    phase.store(PhaseStop, std::memory_order_release);
    const auto end = Clock::now();
    const std::int64_t cpu1 = server ? server->cpuNanos() : 0;
    for (std::thread& t : threads)
        t.join();

    std::vector<std::uint32_t> all;
    for (RoundTripClient& c : state) {
        if (!c.error.empty() && run.error.empty())
            run.error = c.error;
        run.calls += c.calls;
        run.bad += c.bad;
        // Percentiles are taken over the samples of all clients together, since per-client
        // percentiles cannot be averaged into a true one.
        all.insert(all.end(), c.latencies.begin(), c.latencies.end());
    }
    run.seconds = seconds(end - start);
    run.callsPerSecond = run.calls / run.seconds;
    run.p50Us = percentileUs(all, 0.50);
    run.p99Us = percentileUs(all, 0.99);
    run.serverCpuSeconds = double(cpu1 - cpu0) / 1e9;
    run.callsPerServerCpuSecond = run.serverCpuSeconds > 0 ? run.calls / run.serverCpuSeconds : 0;
    if (run.error.empty() && run.bad)
        run.error =
            std::to_string(run.bad) + " replies were not the expected " + load.call.name + " reply";
    run.ok = run.error.empty() && run.calls > 0;
    return run;
}

// Checks a fixed number of calls one by one and stops at the first failure; 0 calls just proves
// that the path accepts a connection.
bool makeCalls(const std::string& path, const CallKind& call, long calls, std::string& error)
{
    FrameSocket socket;
    if (!socket.connectTo(path, 5000) || !setReadTimeout(socket, 5000)) {
        error = "cannot connect to " + path;
        return false;
    }
    std::string_view message;
    for (long i = 0; i < calls; ++i) {
        if (!socket.sendAll(call.frame) || !socket.nextFrame(message)) {
            error = "connection lost or reply timed out after " + std::to_string(i) + " "
                + call.name + " calls";
            return false;
        }
        if (!goodReply(call, message.data(), message.size())) {
            error = "call " + std::to_string(i) + " got a reply that is not the expected "
                + call.name + " reply";
            return false;
        }
    }
    return true;
}

StreamRun runStream(const std::string& path, const std::string& taskId, int pieces,
                    bool answerPushes, double timeoutSeconds, const ChildProcess* server)
{
    StreamRun run;
    FrameSocket socket;
    if (!socket.connectTo(path, 5000) || !setReadTimeout(socket, 10000)) {
        run.error = "cannot connect to " + path;
        return run;
    }
    double frameBytes = 0;
    const std::int64_t cpu0 = server ? server->cpuNanos() : 0;
    const auto start = Clock::now();
    // The cast is needed because a duration in double seconds does not convert by itself to the
    // clock's integer ticks. The time spent connecting is outside both the deadline and the
    // measured seconds.
    const auto deadline = start
        + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(timeoutSeconds));
    run.ok = streamOnSocket(socket, taskId, pieces, answerPushes, deadline, run.error, run.pieces,
                            frameBytes);
    run.seconds = seconds(Clock::now() - start);
    run.serverCpuSeconds = server ? double(server->cpuNanos() - cpu0) / 1e9 : 0;
    run.requests = 1;
    run.piecesPerSecond = run.pieces / run.seconds;
    run.meanFrameBytes = run.pieces ? frameBytes / double(run.pieces) : 0;
    return run;
}

// Measures how fast the server can push when the client does almost no work: frames are counted by
// their length prefixes, contents are not looked at and pushes go unanswered.
StreamRun runRawStream(const std::string& path, int pieces, double timeoutSeconds,
                       const ChildProcess* server)
{
    StreamRun run;
    FrameSocket socket;
    if (!socket.connectTo(path, 5000) || !setReadTimeout(socket, 10000)) {
        run.error = "cannot connect to " + path;
        return run;
    }
    const std::string call =
        frameCall("send_completion_msg",
                  {{"data", "{\"pieces\":" + std::to_string(pieces) + "}"}, {"taskId", "raw"}}, 1);
    std::vector<char> buffer(1 << 20);
    const std::int64_t cpu0 = server ? server->cpuNanos() : 0;
    const auto start = Clock::now();
    const auto deadline = start
        + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(timeoutSeconds));
    if (!socket.sendAll(call)) {
        run.error = "sending the call failed";
        return run;
    }
    // Bytes still to skip of the frame being read, and the bytes of a length prefix that a
    // read split.
    std::size_t skip = 0;
    unsigned char prefix[4];
    int prefixHave = 0;
    double bytes = 0;
    while (run.pieces < pieces) {
        const ssize_t n = ::recv(socket.fd(), buffer.data(), buffer.size(), 0);
        if (n <= 0) {
            run.error =
                "connection closed or timed out after " + std::to_string(run.pieces) + " pieces";
            break;
        }
        bytes += double(n);
        const char* p = buffer.data();
        const char* end = p + n;
        while (p < end) {
            if (skip) {
                // Takes what this buffer has of the frame: with 1000 bytes to skip and 300 left,
                // skip falls to 700 and the next read goes on from there. The piece counts when
                // its last byte is gone.
                const std::size_t take = std::min<std::size_t>(skip, std::size_t(end - p));
                skip -= take;
                p += take;
                if (!skip)
                    ++run.pieces;
                continue;
            }
            // A prefix may be split between two reads, so its bytes are gathered one at a time. If
            // one read ends after 2 of them, prefixHave stays 2 and the next read supplies the
            // rest.
            prefix[prefixHave++] = static_cast<unsigned char>(*p++);
            if (prefixHave == 4) {
                prefixHave = 0;
                skip = kwire::readLength(reinterpret_cast<const char*>(prefix));
                if (!skip)
                    ++run.pieces;
            }
        }
        if (Clock::now() > deadline) {
            run.error = "time bound reached after " + std::to_string(run.pieces) + " pieces";
            break;
        }
    }
    run.seconds = seconds(Clock::now() - start);
    run.serverCpuSeconds = server ? double(server->cpuNanos() - cpu0) / 1e9 : 0;
    run.requests = 1;
    run.piecesPerSecond = run.pieces / run.seconds;
    run.meanFrameBytes = run.pieces ? bytes / double(run.pieces) : 0;
    // The inner loop finishes the whole buffer and may count past pieces, so the equality also
    // rejects a server that sent too many.
    run.ok = run.error.empty() && run.pieces == pieces;
    return run;
}

// Each client keeps one connection and sends its requests one after another on it. The shared
// deadline is taken before the threads start, so unlike in runStream it includes connecting.
StreamRun runManyStreams(const std::string& path, int clients, int requests, int pieces,
                         double timeoutSeconds, const std::vector<int>& clientCpus,
                         const ChildProcess* server)
{
    struct alignas(64) Client
    {
        long pieces = 0;
        long requests = 0;
        double frameBytes = 0;
        std::string error;
    };
    StreamRun run;
    std::vector<Client> state(static_cast<std::size_t>(clients));
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    Clock::time_point start;
    const auto deadline = Clock::now()
        + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(timeoutSeconds));
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            Client& me = state[std::size_t(i)];
            if (!clientCpus.empty())
                pinThisThread({clientCpus[std::size_t(i) % clientCpus.size()]});
            FrameSocket socket;
            if (!socket.connectTo(path, 5000) || !setReadTimeout(socket, 10000)) {
                me.error = "cannot connect";
                ready.fetch_add(1);
                return;
            }
            ready.fetch_add(1);
            while (!go.load(std::memory_order_acquire))
                std::this_thread::yield();
            for (int r = 0; r < requests; ++r) {
                // Names such as c2-r0 are unique within the run, so a piece delivered to the wrong
                // client or request fails the task check in streamOnSocket.
                const std::string taskId = "c" + std::to_string(i) + "-r" + std::to_string(r);
                if (!streamOnSocket(socket, taskId, pieces, true, deadline, me.error, me.pieces,
                                    me.frameBytes)) {
                    me.error = "client " + std::to_string(i) + ": " + me.error;
                    return;
                }
                ++me.requests;
            }
        });
    }
    const auto connectDeadline = Clock::now() + std::chrono::seconds(10);
    while (ready.load() < clients && Clock::now() < connectDeadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::int64_t cpu0 = server ? server->cpuNanos() : 0;
    start = Clock::now();
    go.store(true, std::memory_order_release);
    for (std::thread& t : threads)
        t.join();
    run.seconds = seconds(Clock::now() - start);
    run.serverCpuSeconds = server ? double(server->cpuNanos() - cpu0) / 1e9 : 0;
    double frameBytes = 0;
    for (const Client& c : state) {
        run.pieces += c.pieces;
        run.requests += c.requests;
        frameBytes += c.frameBytes;
        if (!c.error.empty() && run.error.empty())
            run.error = c.error;
    }
    run.piecesPerSecond = run.pieces / run.seconds;
    run.meanFrameBytes = run.pieces ? frameBytes / double(run.pieces) : 0;
    // long(clients) widens the whole product: 64 clients with 1000 requests of 100000 pieces make
    // 6.4 billion, past a 32-bit int.
    run.ok = run.error.empty() && run.pieces == long(clients) * requests * pieces;
    return run;
}

} // namespace bench
