// bench_soak: the host's memory under a long load. Starts the real pelora-host with the
// module's own plug-in, makes CALLS routed calls (get_preset_q_list, answered from the
// plug-in's store) from CLIENTS connections at once, and compares the host's resident set at
// the end, and its peak (VmHWM), with its resident set after the first 10^4 calls. Not a
// test: it prints the figures and whether they stay within 10%.
//
//   bench_soak --build DIR [--work DIR] [--calls N] [--clients N] [--reconnect N] [--seconds S]
// [--refused]
//
// --reconnect N makes each client open a fresh connection every N calls, so the registry's
// per-connection state comes and goes as well. --refused makes refused calls to the scripted
// plug-in instead. The load stops by itself at CALLS or after --seconds (default 300),
// whichever comes first.

#include "hostlauncher.h"
#include "soakload.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    bench::SoakOptions options;
    options.progress = true;
    for (int i = 1; i < argc; ++i) {
        const std::string key = argv[i];
        if (key == "--refused") {
            options.refused = true;
            continue;
        }
        if (i + 1 >= argc)
            break;
        const std::string value = argv[++i];
        if (key == "--build")
            options.build = value;
        else if (key == "--work")
            options.work = value;
        else if (key == "--calls")
            options.calls = std::max(1L, std::atol(value.c_str()));
        else if (key == "--clients")
            options.clients = std::max(1, std::atoi(value.c_str()));
        else if (key == "--reconnect")
            options.reconnect = std::max(0L, std::atol(value.c_str()));
        else if (key == "--seconds")
            options.seconds = std::max(1.0, std::atof(value.c_str()));
    }
    if (options.build.empty()) {
        std::fprintf(stderr,
                     "usage: %s --build DIR [--work DIR] [--calls N] [--clients N] [--reconnect N] "
                     "[--seconds S] "
                     "[--refused]\n",
                     argv[0]);
        return 2;
    }
    options.build = bench::absolutePath(options.build);
    if (options.work.empty())
        options.work = options.build + "/benchsoak";
    options.work = bench::absolutePath(options.work);
    bench::makePrivateDir(options.work);

    const bench::SoakResult r = bench::runSoak(options);
    if (r.startRss == 0 && !r.ok && r.done == 0) {
        std::fprintf(stderr, "bench_soak: %s\n", r.error.c_str());
        return 1;
    }
    const double peakRatio = r.earlyRss > 0 ? double(r.peakRss) / double(r.earlyRss) : 0;
    const double endRatio = r.earlyRss > 0 ? double(r.endRss) / double(r.earlyRss) : 0;
    const bool flat = peakRatio <= 1.10 && endRatio >= 0.90 && endRatio <= 1.10;
    std::printf(
        "pelora-host memory soak: %ld %s from %d clients in %.1f s (%.0f calls/s)%s\n", r.done,
        r.what.c_str(), options.clients, r.seconds, r.done / r.seconds,
        options.reconnect
            ? (", a new connection every " + std::to_string(options.reconnect) + " calls").c_str()
            : "");
    std::printf("  RSS at start            %8ld KiB\n", r.startRss);
    std::printf("  RSS after %ld calls  %8ld KiB\n", bench::SoakResult::early, r.earlyRss);
    std::printf("  RSS at the end          %8ld KiB   (%.3fx)\n", r.endRss, endRatio);
    std::printf("  peak RSS (VmHWM)        %8ld KiB   (%.3fx; highest sampled %ld KiB)\n",
                r.peakRss, peakRatio, r.highestSampledRss);
    std::printf("  goal: end and peak within +-10%% of the RSS after 10^4 calls: %s\n",
                !r.ok      ? "not measured"
                    : flat ? "met"
                           : "NOT MET");
    if (!r.ok)
        std::printf("  %s\n", r.error.c_str());
    return r.ok ? 0 : 1;
}
