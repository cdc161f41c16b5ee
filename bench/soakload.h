#ifndef BENCH_SOAKLOAD_H
#define BENCH_SOAKLOAD_H

#include <string>

// The host's memory under a long load: a fresh pelora-host, a bounded number of calls from
// many connections at once, and its resident set read along the way.
namespace bench {

struct SoakOptions
{
    std::string build;
    std::string work;
    long calls = 1000000;
    int clients = 32;
    long reconnect = 0;   // each client opens a fresh connection every reconnect calls (0: never)
    double seconds = 300; // the load stops at calls or after this long, whichever comes first
    bool refused =
        false; // refused calls to the scripted plug-in instead of routed ones to the real one
    bool progress = false; // a line on standard error every 5 s
};

struct SoakResult
{
    bool ok = false; // every call made and answered as expected
    std::string error;
    std::string what; // the call, for the report
    long done = 0;
    long bad = 0;
    int failedClients = 0;
    double seconds = 0;
    long startRss = 0, earlyRss = 0, endRss = 0, peakRss = 0, highestSampledRss = 0; // KiB
    static constexpr long early = 10000; // earlyRss is read after this many calls
};

SoakResult runSoak(const SoakOptions& options);

} // namespace bench

#endif // BENCH_SOAKLOAD_H
