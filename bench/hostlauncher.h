#ifndef BENCH_HOSTLAUNCHER_H
#define BENCH_HOSTLAUNCHER_H

#include <string>
#include <vector>

// Starts the real pelora-host of a build for a benchmark: a private XDG_RUNTIME_DIR (and data
// and config folders) under work, the scripted test plug-in (PELORA_ADDONS_BASE) or the
// module's own plug-in, the module's log categories off (nobody listens) or left as the host
// has them by default, standard output and error to work/pelora-host.log. Returns once the
// socket answers.
namespace bench {

class ChildProcess;

struct HostOptions
{
    // The module's own plug-in (lib/addons/libmirvane.so beside the module, offline, its store
    // under work/data) instead of the scripted test plug-in.
    bool realPlugin = false;
    // The host's default logging: QT_LOGGING_RULES not in its environment at all, its own
    // rules (warnings and errors) to standard error, which is a file (work/pelora-host.log).
    // Otherwise QT_LOGGING_RULES=pelora.*=false.
    bool defaultLogging = false;
    // -v on the host's command line: the info lines too (with defaultLogging).
    bool verbose = false;
    // SCRIPTED_PLUGIN_WORKERS for the scripted plug-in (0: its default, one worker).
    int scriptedWorkers = 0;
    // An LD_PRELOAD library and more environment entries ("NAME=value"; a bare "NAME" unsets).
    std::string preload;
    std::vector<std::string> env;
};

struct HostLaunch
{
    bool ok = false;
    std::string socketPath; // where the host serves
    std::string why;        // why it does not, when ok is false
};

HostLaunch startPeloraHost(const std::string& build, const std::string& work, ChildProcess& host,
                           const HostOptions& options = HostOptions());

// Creates a folder (and its parents) with owner-only access.
void makePrivateDir(const std::string& path);

bool fileExists(const std::string& path);

// path made absolute against the working folder (the host and the plug-in resolve folders
// on their own).
std::string absolutePath(const std::string& path);

} // namespace bench

#endif // BENCH_HOSTLAUNCHER_H
