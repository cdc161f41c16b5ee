#ifndef BENCH_BENCHCLIENTS_H
#define BENCH_BENCHCLIENTS_H

#include <cstdint>
#include <string>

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
    long calls = 0;      // calls completed in the measured window, all clients
    long bad = 0;        // replies that were not a state-4 reply to sequence id 1
    double seconds = 0;  // length of the measured window
    double callsPerSecond = 0;
    double p50Us = 0;
    double p99Us = 0;
    double serverCpuSeconds = 0; // CPU time of the server process in the window
    double callsPerServerCpuSecond = 0;
};

// clients connections each make refused calls (unknown action) one at a time: a warm-up, then
// a measured window. server, when given, is the process whose CPU time is read.
RoundTripRun runRoundTrip(const std::string& path, int clients, double warmupSeconds, double windowSeconds,
                          const ChildProcess* server);

struct StreamRun
{
    bool ok = false;
    std::string error;
    long pieces = 0;     // pieces received and checked
    long requests = 0;
    double seconds = 0;
    double piecesPerSecond = 0;
    double meanFrameBytes = 0;
};

// One request on one connection whose answer is pieces pieces (the scripted plug-in's
// {"pieces": N}), received as a reply and pushes; every piece is checked for the task id, its
// sequence number and the end flag. With answerPushes, every push is answered as the
// protocol requires (the raw one-way stream expects no answers).
StreamRun runStream(const std::string& path, const std::string& taskId, int pieces, bool answerPushes,
                    double timeoutSeconds);

// clients connections at once, each making requests requests in turn (distinct task ids),
// each answered with pieces pieces. ok only when every client got exactly its own pieces, in
// order.
StreamRun runManyStreams(const std::string& path, int clients, int requests, int pieces, double timeoutSeconds);

} // namespace bench

#endif // BENCH_BENCHCLIENTS_H
