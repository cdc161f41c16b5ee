#ifndef BENCH_BENCHCLIENTS_H
#define BENCH_BENCHCLIENTS_H

#include <cstdint>
#include <string>
#include <vector>

// The load the benchmarks put on a server: blocking clients on threads of the calling process
// that speak the wire format directly. Every loop stops by itself, bounded in count and time.
namespace bench {

class ChildProcess;
class FrameSocket;

// Blocks on a socket read at most this long, so a stalled server ends a run instead of hanging.
bool setReadTimeout(FrameSocket& socket, int ms);

struct RoundTripRun
{
    bool ok = false;
    std::string error;
    long calls = 0;     // calls completed in the measured window, all clients
    long bad = 0;       // replies that were not a state-4 reply to sequence id 1
    double seconds = 0; // length of the measured window
    double callsPerSecond = 0;
    double p50Us = 0;
    double p99Us = 0;
    double serverCpuSeconds = 0; // CPU time of the server process in the window
    double callsPerServerCpuSecond = 0;
};

// One call a round trip makes, and the reply it counts as good.
struct CallKind
{
    std::string name;       // for the table
    std::string frame;      // the whole call frame, sequence id 1
    std::int32_t state = 4; // the reply's state
    bool finished = false;  // the reply must also carry msg_finished "true" (one-piece answer)
};

// A refused call: an unknown action, answered with state 4 and nothing else.
CallKind refusedCall();
// A routed call that one piece answers: action (with data, when not empty) through the
// handler to the plug-in and back as a state-0 reply with msg_finished "true".
CallKind routedCall(const std::string& action, const std::string& data);

// True when message (without its length prefix) is the reply kind counts as good.
bool goodReply(const CallKind& kind, const char* message, std::size_t size);

struct RoundTripLoad
{
    CallKind call = refusedCall();
    int clients = 1;
    double warmupSeconds = 0.2;
    double windowSeconds = 1.0;
    long maxCallsPerClient = 20'000'000;
    std::vector<int> clientCpus; // client i runs on clientCpus[i % size]; anywhere when empty
};

// load.clients connections each make load.call one at a time: a warm-up, then a measured
// window. server, when given, is the process whose CPU time is read.
RoundTripRun runRoundTrip(const std::string& path, const RoundTripLoad& load,
                          const ChildProcess* server);

// calls calls one after another on one connection, untimed; false with error set on the
// first one that fails or gets a reply that is not good.
bool makeCalls(const std::string& path, const CallKind& call, long calls, std::string& error);

struct StreamRun
{
    bool ok = false;
    std::string error;
    long pieces = 0; // pieces received and checked
    long requests = 0;
    double seconds = 0;
    double piecesPerSecond = 0;
    double meanFrameBytes = 0;
    double serverCpuSeconds = 0; // CPU time of the server process while it ran, when given
};

// One request on one connection whose answer is pieces pieces (the scripted plug-in's
// {"pieces": N}), received as a reply and pushes; every piece is checked for the task id, its
// sequence number and the end flag. With answerPushes, every push is answered as the
// protocol requires (the raw one-way stream expects no answers).
StreamRun runStream(const std::string& path, const std::string& taskId, int pieces,
                    bool answerPushes, double timeoutSeconds, const ChildProcess* server = nullptr);

// The baseline reader of a one-way stream: one call, then the bytes are read in large
// blocks and only the frame lengths are walked (no message is looked into) until pieces
// frames have come. The least a client can do to receive the stream.
StreamRun runRawStream(const std::string& path, int pieces, double timeoutSeconds,
                       const ChildProcess* server = nullptr);

// clients connections at once, each making requests requests in turn (distinct task ids),
// each answered with pieces pieces. ok only when every client got exactly its own pieces, in
// order.
StreamRun runManyStreams(const std::string& path, int clients, int requests, int pieces,
                         double timeoutSeconds, const std::vector<int>& clientCpus = {},
                         const ChildProcess* server = nullptr);

} // namespace bench

#endif // BENCH_BENCHCLIENTS_H
