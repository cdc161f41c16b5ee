#ifndef BENCH_HOSTLAUNCHER_H
#define BENCH_HOSTLAUNCHER_H

#include <string>

// Starts the real pelora-host of a build for a benchmark: a private XDG_RUNTIME_DIR (and data
// and config folders) under work, the scripted test plug-in (PELORA_ADDONS_BASE), the module's
// log categories off (nobody listens), output to work/pelora-host.log. Returns once the socket
// answers.
namespace bench {

class ChildProcess;

struct HostLaunch
{
    bool ok = false;
    std::string socketPath; // where the host serves
    std::string why;        // why it does not, when ok is false
};

HostLaunch startPeloraHost(const std::string& build, const std::string& work, ChildProcess& host);

// Creates a folder (and its parents) with owner-only access.
void makePrivateDir(const std::string& path);

bool fileExists(const std::string& path);

// path made absolute against the working folder (the host and the plug-in resolve folders
// on their own).
std::string absolutePath(const std::string& path);

} // namespace bench

#endif // BENCH_HOSTLAUNCHER_H
