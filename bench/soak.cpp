// bench_soak: the host's memory under a long load. Starts the real pelora-host, makes
// CALLS refused calls (unknown action, state-4 reply) from CLIENTS connections at once, and
// compares the host's peak resident set at the end (VmHWM) with its resident set after the
// first 10^4 calls. Not a test: it prints the figures and whether the peak stays within 10%.
//
//   bench_soak --build DIR [--work DIR] [--calls N] [--clients N] [--reconnect N] [--seconds S]
//
// --reconnect N makes each client open a fresh connection every N calls, so the registry's
// per-connection state comes and goes as well. The load stops by itself at CALLS or after
// --seconds (default 300), whichever comes first.

#include "benchclients.h"
#include "childprocess.h"
#include "framesocket.h"
#include "hostlauncher.h"
#include "wireframes.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

} // namespace

int main(int argc, char** argv)
{
    std::string build, work;
    long calls = 1000000;
    int clients = 32;
    long reconnect = 0;
    double seconds = 300;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i], value = argv[i + 1];
        if (key == "--build")
            build = value;
        else if (key == "--work")
            work = value;
        else if (key == "--calls")
            calls = std::max(1L, std::atol(value.c_str()));
        else if (key == "--clients")
            clients = std::max(1, std::atoi(value.c_str()));
        else if (key == "--reconnect")
            reconnect = std::max(0L, std::atol(value.c_str()));
        else if (key == "--seconds")
            seconds = std::max(1.0, std::atof(value.c_str()));
    }
    if (build.empty()) {
        std::fprintf(stderr, "usage: %s --build DIR [--work DIR] [--calls N] [--clients N] [--reconnect N] [--seconds S]\n",
                     argv[0]);
        return 2;
    }
    build = bench::absolutePath(build);
    if (work.empty())
        work = build + "/benchsoak";
    work = bench::absolutePath(work);
    bench::makePrivateDir(work);

    bench::ChildProcess host;
    const bench::HostLaunch launch = bench::startPeloraHost(build, work, host);
    if (!launch.ok) {
        std::fprintf(stderr, "bench_soak: %s\n", launch.why.c_str());
        return 1;
    }
    const long startRss = host.rssKiB();

    constexpr long early = 10000;
    std::atomic<long> issued{0};
    std::atomic<long> done{0};
    std::atomic<long> bad{0};
    std::atomic<bool> stop{false};
    std::atomic<int> failed{0};
    const std::string call = bench::frameCall("bench_unknown_action", {{"taskId", "soak"}}, 1);
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&] {
            bench::FrameSocket socket;
            long sinceConnect = 0;
            std::string_view message;
            bench::ScannedMessage scanned;
            while (!stop.load(std::memory_order_relaxed) && issued.fetch_add(1, std::memory_order_relaxed) < calls) {
                if (socket.fd() < 0 || (reconnect && sinceConnect == reconnect)) {
                    if (!socket.connectTo(launch.socketPath, 5000) || !bench::setReadTimeout(socket, 10000)) {
                        failed.fetch_add(1);
                        return;
                    }
                    sinceConnect = 0;
                }
                if (!socket.sendAll(call) || !socket.nextFrame(message)) {
                    failed.fetch_add(1);
                    return;
                }
                ++sinceConnect;
                if (!bench::scanMessage(message.data(), message.size(), scanned) || scanned.state != 4)
                    bad.fetch_add(1, std::memory_order_relaxed);
                done.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    long earlyRss = -1;
    long maxSampledRss = 0;
    auto lastReport = Clock::now();
    while (done.load() < calls && failed.load() < clients && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(earlyRss < 0 ? 1 : 100));
        const long rss = host.rssKiB();
        maxSampledRss = std::max(maxSampledRss, rss);
        if (earlyRss < 0 && done.load() >= early)
            earlyRss = rss;
        if (Clock::now() - lastReport > std::chrono::seconds(5)) {
            lastReport = Clock::now();
            std::fprintf(stderr, "  %ld calls, RSS %ld KiB\n", done.load(), rss);
        }
    }
    stop.store(true);
    for (std::thread& t : threads)
        t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const long endRss = host.rssKiB();
    const long peak = host.peakRssKiB();
    host.stop();

    const double ratio = earlyRss > 0 ? double(peak) / double(earlyRss) : 0;
    std::printf("pelora-host memory soak: %ld refused calls from %d clients in %.1f s (%.0f calls/s)%s\n", done.load(),
                clients, elapsed, done.load() / elapsed,
                reconnect ? (", a new connection every " + std::to_string(reconnect) + " calls").c_str() : "");
    std::printf("  RSS at start            %8ld KiB\n", startRss);
    std::printf("  RSS after %ld calls  %8ld KiB\n", early, earlyRss);
    std::printf("  RSS at the end          %8ld KiB\n", endRss);
    std::printf("  peak RSS (VmHWM)        %8ld KiB   (highest sampled %ld KiB)\n", peak, maxSampledRss);
    std::printf("  peak / RSS after 10^4   %8.3fx   target <= 1.10x: %s\n", ratio,
                done.load() < calls ? "not measured (load did not finish)" : ratio <= 1.10 ? "met" : "NOT MET");
    if (bad.load() || failed.load())
        std::printf("  %ld replies were not state-4 replies; %d clients failed\n", bad.load(), failed.load());
    return done.load() == calls && !bad.load() && !failed.load() ? 0 : 1;
}
