/*
 * Launches a child program by fork and exec with its output sent to a log, then samples its CPU
 * time and memory until it is stopped. The process id is the only state: start sets it, the
 * samplers use it to find the process, and running or stop resets it to -1 once the child has been
 * waited for. After that the samplers return 0 or -1, so readings must be taken before the child
 * is reaped.
 */
#include "childprocess.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace bench {

namespace {

// Returns the number after "name:" or -1 if the file cannot be opened or has no such field. The
// colon test keeps a name from matching a longer field that begins with it; strtol skips the
// padding and stops at the unit.
long statusField(pid_t pid, const char* name)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::size_t length = std::strlen(name);
    while (std::getline(in, line)) {
        if (line.compare(0, length, name) == 0 && line.size() > length && line[length] == ':')
            return std::strtol(line.c_str() + length + 1, nullptr, 10);
    }
    return -1;
}

} // namespace

ChildProcess::~ChildProcess()
{
    stop();
}

bool ChildProcess::start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const std::string& logPath)
{
    if (argv.empty())
        return false;
    // Everything the child needs is built before fork: only async-signal-safe calls after it.
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        // Comparing one character past the name includes the '=', so an extra "PATHX=1" does not
        // displace an inherited "PATH=/bin".
        for (const std::string& extra : env)
            replaced =
                replaced || extra.compare(0, name.size() + 1, name + "=") == 0 || extra == name;
        if (!replaced)
            environment.push_back(entry);
    }
    // "NAME=value" sets a variable, a bare "NAME" leaves it out of the child's environment.
    for (const std::string& extra : env)
        if (extra.find('=') != std::string::npos)
            environment.push_back(extra);
    // These pointers refer to the strings' own buffers, so environment must not change from here
    // until execve.
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (std::string& arg : args)
        argp.push_back(arg.data());
    argp.push_back(nullptr);
    const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log < 0)
        return false;
    // Taken before fork so the child can detect a parent that died before prctl took effect, in
    // which case no death signal would come.
    const pid_t parent = ::getpid();

    m_pid = ::fork();
    if (m_pid < 0) {
        ::close(log);
        return false;
    }
    if (m_pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(127);
        ::dup2(log, 1);
        ::dup2(log, 2);
        // Standard input reads as end of file instead of sharing the parent's.
        const int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0)
            ::dup2(null, 0);
        ::execve(argp[0], argp.data(), envp.data());
        ::_exit(127);
    }
    ::close(log);
    // True means only that fork succeeded; a failed execve shows up later as exit status 127.
    return true;
}

bool ChildProcess::running()
{
    if (m_pid <= 0)
        return false;
    int status = 0;
    // This reaps an exited child and drops its status, so a later stop returns -1.
    if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = -1;
        return false;
    }
    return true;
}

std::int64_t ChildProcess::cpuNanos() const
{
    if (m_pid <= 0)
        return 0;
    // The process's CPU-time clock: every thread it ever ran, those that ended included, in
    // nanoseconds. (A sum over /proc/<pid>/task/* loses the threads that ended and can go down.)
    clockid_t clock;
    timespec now{};
    if (::clock_getcpuclockid(m_pid, &clock) == 0 && ::clock_gettime(clock, &now) == 0)
        return std::int64_t(now.tv_sec) * 1000000000LL + now.tv_nsec;
    // utime + stime of /proc/<pid>/stat, which count ended threads too, in clock ticks.
    std::ifstream in("/proc/" + std::to_string(m_pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may itself contain spaces or parentheses, so fields are counted from the
    // last ')'.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    // Fields after the command: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::atoll(field.c_str());
        if (i == 15)
            stime = std::atoll(field.c_str());
    }
    // At 100 ticks per second a tick is 10,000,000 ns, so 250 ticks give 2.5 s.
    return (utime + stime) * (1000000000LL / ::sysconf(_SC_CLK_TCK));
}

long ChildProcess::rssKiB() const
{
    return m_pid > 0 ? statusField(m_pid, "VmRSS") : -1;
}

long ChildProcess::peakRssKiB() const
{
    return m_pid > 0 ? statusField(m_pid, "VmHWM") : -1;
}

int ChildProcess::stop(int graceMs)
{
    if (m_pid <= 0)
        return -1;
    ::kill(m_pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
    int status = 0;
    // Polling every 10 ms lets a child that exits early end the wait before graceMs is up.
    for (;;) {
        const pid_t done = ::waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid || done < 0)
            break;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    m_pid = -1;
    return status;
}

} // namespace bench
