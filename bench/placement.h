#ifndef BENCH_PLACEMENT_H
#define BENCH_PLACEMENT_H

#include <string>
#include <vector>

#include <sys/types.h>

// Where the benchmarks run: which CPUs clients and servers are kept on. A figure taken with
// client and server on one CPU ("co-pinned") and one taken with each on a CPU of its own
// ("split") can differ by more than any change under test, so every round trip is measured
// both ways and the CPUs used are printed with it.
namespace bench {

// The CPUs this process may run on (read on the first call; call it before pinning a thread).
std::vector<int> allowedCpus();

// count CPUs this process may run on, the least busy first, from /proc/stat sampled over
// sampleSeconds. When fewer are allowed, the list repeats them.
std::vector<int> idlestCpus(int count, double sampleSeconds);

// Keeps the calling thread on cpus (all allowed when empty).
bool pinThisThread(const std::vector<int>& cpus);

// Keeps every thread of process pid on cpus; threads it starts later inherit the mask of the
// thread that starts them, which is pinned as well.
bool pinProcess(pid_t pid, const std::vector<int>& cpus);

// "3,7"
std::string cpuList(const std::vector<int>& cpus);

// The machine, for the table: CPU model, CPU count, kernel.
std::string machineDescription();

} // namespace bench

#endif // BENCH_PLACEMENT_H
