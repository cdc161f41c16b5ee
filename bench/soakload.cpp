/*
 * Puts a bounded load on one host process and reads that process's memory while the load runs.
 * Client threads draw calls from a shared counter, and each waits for its reply before drawing the
 * next, so a client has at most one call in flight. The calling thread meanwhile samples the
 * resident set and raises a stop flag once the calls are done, every client has failed or the
 * deadline has passed. The totals are copied into the result after all threads are joined.
 */
#include "soakload.h"

#include "benchclients.h"
#include "childprocess.h"
#include "framesocket.h"
#include "hostlauncher.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace bench {

SoakResult runSoak(const SoakOptions& options)
{
    using Clock = std::chrono::steady_clock;
    SoakResult result;
    const CallKind call = options.refused ? refusedCall() : routedCall("get_preset_q_list", "");
    result.what = options.refused ? "refused calls (scripted plug-in)"
                                  : "routed get_preset_q_list calls (the module's plug-in)";
    ChildProcess host;
    HostOptions hostOptions;
    hostOptions.realPlugin = !options.refused;
    const HostLaunch launch = startPeloraHost(options.build, options.work, host, hostOptions);
    // A failed launch returns with startRss and done still 0, which is how the caller tells it
    // from a load that broke off.
    if (!launch.ok) {
        result.error = launch.why;
        return result;
    }
    result.startRss = host.rssKiB();

    std::atomic<long> issued{0};
    std::atomic<long> done{0};
    std::atomic<long> bad{0};
    std::atomic<bool> stop{false};
    std::atomic<int> failed{0};
    const long calls = options.calls;
    const auto start = Clock::now();
    const auto deadline = start
        + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(options.seconds));
    std::vector<std::thread> threads;
    for (int c = 0; c < options.clients; ++c) {
        // The thread captures the locals by reference, so it must be joined before this function
        // returns.
        threads.emplace_back([&] {
            FrameSocket socket;
            long sinceConnect = 0;
            std::string_view message;
            // Each pass takes one ticket. With calls = 3, tickets 0, 1 and 2 are sent and a client
            // that draws 3 or more leaves. issued can therefore pass calls, and progress is judged
            // by done.
            while (!stop.load(std::memory_order_relaxed)
                   && issued.fetch_add(1, std::memory_order_relaxed) < calls) {
                if (socket.fd() < 0 || (options.reconnect && sinceConnect == options.reconnect)) {
                    if (!socket.connectTo(launch.socketPath, 5000)
                        || !setReadTimeout(socket, 10000)) {
                        failed.fetch_add(1);
                        return;
                    }
                    sinceConnect = 0;
                }
                if (!socket.sendAll(call.frame) || !socket.nextFrame(message)) {
                    failed.fetch_add(1);
                    return;
                }
                ++sinceConnect;
                if (!goodReply(call, message.data(), message.size()))
                    bad.fetch_add(1, std::memory_order_relaxed);
                done.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    // -1 means not sampled yet, and it stays if the load ends before the loop sees 10000 calls.
    long earlyRss = -1;
    auto lastReport = Clock::now();
    while (done.load() < calls && failed.load() < options.clients && Clock::now() < deadline) {
        // Polling every 1 ms keeps the early sample close to its call count; after that 100 ms is
        // enough.
        std::this_thread::sleep_for(std::chrono::milliseconds(earlyRss < 0 ? 1 : 100));
        const long rss = host.rssKiB();
        result.highestSampledRss = std::max(result.highestSampledRss, rss);
        if (earlyRss < 0 && done.load() >= SoakResult::early)
            earlyRss = rss;
        if (options.progress && Clock::now() - lastReport > std::chrono::seconds(5)) {
            lastReport = Clock::now();
            std::fprintf(stderr, "  %ld calls, RSS %ld KiB\n", done.load(), rss);
        }
    }
    stop.store(true);
    for (std::thread& t : threads)
        t.join();
    // Taken after the joins, so the time also covers calls that were in flight when stop was set.
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.earlyRss = earlyRss;
    // Both readings need the host process alive, so they precede host.stop().
    result.endRss = host.rssKiB();
    result.peakRss = host.peakRssKiB();
    host.stop();
    result.done = done.load();
    result.bad = bad.load();
    result.failedClients = failed.load();
    if (result.done < calls)
        result.error = "the load did not finish: " + std::to_string(result.done) + " of "
            + std::to_string(calls) + " calls";
    else if (result.bad || result.failedClients)
        result.error = std::to_string(result.bad) + " unexpected replies, "
            + std::to_string(result.failedClients) + " clients failed";
    // ok is derived from error alone, so a new failure case must set error to be noticed.
    result.ok = result.error.empty();
    return result;
}

} // namespace bench
