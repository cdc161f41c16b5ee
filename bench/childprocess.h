#ifndef BENCH_CHILDPROCESS_H
#define BENCH_CHILDPROCESS_H

#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

// A server process started by a benchmark: its output goes to a log file, it dies with its
// parent (PR_SET_PDEATHSIG), and it is stopped (SIGTERM, then SIGKILL after a grace period)
// when the object goes. Its CPU time and memory are read from /proc. Used from one thread.
namespace bench {

class ChildProcess
{
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // env entries ("NAME=value") are added to, or replace those of, this process's environment.
    bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::string& logPath);
    pid_t pid() const { return m_pid; }
    bool running();

    // CPU time of all its threads so far, those that ended included, in nanoseconds (the
    // process's CPU-time clock; utime + stime of /proc/<pid>/stat where that cannot be read).
    std::int64_t cpuNanos() const;
    // Resident set now and its peak, in KiB (VmRSS, VmHWM).
    long rssKiB() const;
    long peakRssKiB() const;

    // Stops it; returns its wait status, or -1 if it was not running.
    int stop(int graceMs = 3000);

private:
    pid_t m_pid = -1;
};

} // namespace bench

#endif // BENCH_CHILDPROCESS_H
