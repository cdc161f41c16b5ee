/*
 * Prepares the folders and environment of a benchmark host, starts the process and waits until its
 * socket accepts a connection. The build is checked before any folder is made, so a missing
 * program or plug-in leaves the work folder untouched. Each failure returns early with a reason,
 * and ok turns true only after a probe has connected. The child stays in the caller's
 * ChildProcess, also when the launch fails after the start.
 */
#include "hostlauncher.h"

#include "childprocess.h"
#include "framesocket.h"

#include <sys/stat.h>
#include <unistd.h>

namespace bench {

// For /a/b this makes /a, then /a/b. The mkdir results are ignored because the folders may already
// exist; the final chmod sets an existing last folder to 0700, while existing parents keep their
// mode.
void makePrivateDir(const std::string& path)
{
    for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
        ::mkdir(path.substr(0, at).c_str(), 0700);
    ::mkdir(path.c_str(), 0700);
    ::chmod(path.c_str(), 0700);
}

bool fileExists(const std::string& path)
{
    return ::access(path.c_str(), F_OK) == 0;
}

// Only puts the working folder in front, so "." and ".." parts stay. An empty path, or any path
// when getcwd fails, comes back unchanged.
std::string absolutePath(const std::string& path)
{
    if (path.empty() || path.front() == '/')
        return path;
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd))
        return path;
    return std::string(cwd) + "/" + path;
}

HostLaunch startPeloraHost(const std::string& build, const std::string& work, ChildProcess& host,
                           const HostOptions& options)
{
    HostLaunch launch;
    const std::string program = build + "/bin/pelora-host";
    const std::string plugins = build + "/tests/plugins/scripted";
    if (!fileExists(program)) {
        launch.why = "pelora-host is not built";
        return launch;
    }
    if (options.realPlugin ? !fileExists(build + "/lib/addons/libmirvane.so")
                           : !fileExists(plugins + "/addons/libmirvane.so")) {
        launch.why =
            options.realPlugin ? "the plug-in is not built" : "the scripted plug-in is not built";
        return launch;
    }
    const std::string runDir = work + "/run";
    for (const std::string& dir : {work, runDir, work + "/data", work + "/config"})
        makePrivateDir(dir);
    launch.socketPath = runDir + "/_KPELORA_SERVER_IPC_";
    const std::string log = work + "/pelora-host.log";
    std::vector<std::string> env = {
        "XDG_RUNTIME_DIR=" + runDir, "XDG_DATA_HOME=" + work + "/data",
        "XDG_CONFIG_HOME=" + work + "/config", "MIRVANE_CONFIG=",
        // No plug-in base: the module loads its own from lib/addons.
        "PELORA_ADDONS_BASE=" + (options.realPlugin ? std::string() : plugins),
        options.defaultLogging ? std::string("QT_LOGGING_RULES")
                               : std::string("QT_LOGGING_RULES=pelora.*=false"),
        "SCRIPTED_PLUGIN_WORKERS="
            + (options.scriptedWorkers > 0 ? std::to_string(options.scriptedWorkers)
                                           : std::string()),
        "LD_PRELOAD=" + options.preload};
    env.insert(env.end(), options.env.begin(), options.env.end());
    std::vector<std::string> argv = {program};
    if (options.verbose)
        argv.push_back("-v");
    if (!host.start(argv, env, log)) {
        launch.why = "pelora-host did not start";
        return launch;
    }
    FrameSocket probe;
    // Up to 100 probes of about 100 ms each, roughly 10 s in all. Checking the process between
    // probes reports an early exit at once instead of after the whole wait. A socket path too long
    // for an address fails each probe immediately, so the loop then ends without waiting.
    for (int i = 0; i < 100 && !probe.connectTo(launch.socketPath, 100); ++i) {
        if (!host.running()) {
            launch.why = "pelora-host exited (see " + log + ")";
            return launch;
        }
    }
    if (probe.fd() < 0) {
        launch.why = "pelora-host does not serve " + launch.socketPath + " (see " + log + ")";
        return launch;
    }
    launch.ok = true;
    return launch;
}

} // namespace bench
