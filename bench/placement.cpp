/*
 * Chooses CPUs by measured load and binds threads or whole processes to them, and describes the
 * CPUs and the machine as text. Load comes from two readings of the kernel's per-CPU counters,
 * compared over a sleep. The CPUs allowed at the first query are kept for the life of the process;
 * they limit the choice of idle CPUs and stand in wherever a pinning call gets an empty list.
 */
#include "placement.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <sys/utsname.h>

namespace bench {

namespace {

// Busy and total jiffies per CPU, from /proc/stat.
std::map<int, std::pair<long long, long long>> cpuTimes()
{
    std::map<int, std::pair<long long, long long>> times;
    std::ifstream in("/proc/stat");
    std::string line;
    while (std::getline(in, line)) {
        // Keeps lines such as "cpu3 ..." and skips the "cpu " line that sums all CPUs, which has a
        // space where the digit would be.
        if (line.compare(0, 3, "cpu") != 0 || line.size() < 4 || line[3] < '0' || line[3] > '9')
            continue;
        std::istringstream fields(line.substr(3));
        int cpu = 0;
        fields >> cpu;
        long long value = 0, total = 0, idle = 0;
        for (int i = 0; fields >> value; ++i) {
            total += value;
            if (i == 3 || i == 4) // idle, iowait
                idle += value;
        }
        // For "cpu3 10 0 5 80 5" the total is 100 and the idle part 80 + 5 = 85, so CPU 3 is
        // stored as {15, 100}.
        times[cpu] = {total - idle, total};
    }
    return times;
}

// An empty list gives an empty mask, which the kernel refuses, so the callers substitute the
// allowed CPUs first.
cpu_set_t maskOf(const std::vector<int>& cpus)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus)
        CPU_SET(cpu, &set);
    return set;
}

} // namespace

std::vector<int> allowedCpus()
{
    // The mask the process started with, read once: a pinned thread's own mask is not it.
    static const std::vector<int> cpus = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        std::vector<int> list;
        if (::sched_getaffinity(0, sizeof set, &set) == 0) {
            for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
                if (CPU_ISSET(cpu, &set))
                    list.push_back(cpu);
            }
        }
        return list;
    }();
    return cpus;
}

std::vector<int> idlestCpus(int count, double sampleSeconds)
{
    const std::vector<int> allowed = allowedCpus();
    const auto before = cpuTimes();
    std::this_thread::sleep_for(std::chrono::duration<double>(sampleSeconds));
    const auto after = cpuTimes();
    std::vector<std::pair<double, int>> load;
    for (int cpu : allowed) {
        const auto a = before.find(cpu), b = after.find(cpu);
        double busy = 0;
        // The counters run since boot, so only their growth tells the present load: busy from 100
        // to 130 while the total goes from 1000 to 1100 is 0.3. A CPU that is missing from a
        // reading, or whose total did not advance, counts as idle, which also avoids a division by
        // zero.
        if (a != before.end() && b != after.end() && b->second.second > a->second.second)
            busy = double(b->second.first - a->second.first)
                / double(b->second.second - a->second.second);
        load.push_back({busy, cpu});
    }
    // Equally busy CPUs keep their ascending order.
    std::stable_sort(load.begin(), load.end(),
                     [](const std::pair<double, int>& x, const std::pair<double, int>& y) {
                         return x.first < y.first;
                     });
    std::vector<int> chosen;
    // Wraps around when count exceeds the list: 3 CPUs out of {5, 2} give 5, 2, 5.
    for (int i = 0; i < count && !load.empty(); ++i)
        chosen.push_back(load[std::size_t(i) % load.size()].second);
    return chosen;
}

bool pinThisThread(const std::vector<int>& cpus)
{
    const cpu_set_t set = maskOf(cpus.empty() ? allowedCpus() : cpus);
    return ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set) == 0;
}

// Affinity belongs to a thread, not a process, so each entry under /proc/PID/task is pinned by
// itself. The result is false when a thread could not be pinned or none was found, as when the
// process is already gone.
bool pinProcess(pid_t pid, const std::vector<int>& cpus)
{
    const cpu_set_t set = maskOf(cpus.empty() ? allowedCpus() : cpus);
    bool ok = true, any = false;
    const std::string base = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* dir = ::opendir(base.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.')
                continue;
            // A thread that ended meanwhile is no failure.
            const pid_t tid = pid_t(std::atoi(entry->d_name));
            if (::sched_setaffinity(tid, sizeof set, &set) != 0 && errno != ESRCH)
                ok = false;
            any = true;
        }
        ::closedir(dir);
    }
    return ok && any;
}

// An empty list reads "any", matching the pinning functions, which take it as all allowed CPUs.
std::string cpuList(const std::vector<int>& cpus)
{
    std::string text;
    for (int cpu : cpus)
        text += (text.empty() ? "" : ",") + std::to_string(cpu);
    return text.empty() ? "any" : text;
}

std::string machineDescription()
{
    std::string model = "unknown CPU";
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 10, "model name") == 0) {
            const std::size_t colon = line.find(':');
            // Skips the colon and the space after it; the first CPU's model stands for the whole
            // machine.
            if (colon != std::string::npos)
                model = line.substr(colon + 2);
            break;
        }
    }
    utsname names{};
    ::uname(&names);
    return model + ", " + std::to_string(std::thread::hardware_concurrency()) + " CPUs ("
        + std::to_string(allowedCpus().size()) + " allowed), Linux " + names.release;
}

} // namespace bench
