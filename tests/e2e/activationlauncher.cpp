// activation-launcher [--wait] KIND PATH PROGRAM [ARGUMENTS...]: hands PROGRAM a socket as a
// service manager does for socket activation. It makes the socket KIND names, puts it on
// descriptor 3, sets LISTEN_FDS and LISTEN_PID (its own pid, which PROGRAM keeps after exec) and
// executes PROGRAM. With --wait it first prints "ready" and waits for a line on standard input,
// so that a client can connect before PROGRAM runs.
//
// KIND: listening     an AF_UNIX stream socket listening at PATH (mode 0600)
//       unlistened    the same, bound but not listening
//       elsewhere     listening at PATH.elsewhere
//       datagram      an AF_UNIX datagram socket bound at PATH
//       inet          a TCP socket listening on 127.0.0.1 (any port)
//       file          /dev/null
//       two           listening at PATH, with LISTEN_FDS=2 (descriptor 4 is a copy)
//       other-pid     listening at PATH.elsewhere, with LISTEN_PID naming the parent process

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

[[noreturn]] void die(const char* what)
{
    std::fprintf(stderr, "activation-launcher: %s: %s\n", what, std::strerror(errno));
    std::exit(120);
}

int unixSocket(int type, const std::string& path, bool listening)
{
    const int fd = ::socket(AF_UNIX, type, 0);
    if (fd < 0)
        die("socket");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        die("path too long");
    std::memcpy(address.sun_path, path.c_str(), path.size());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        die("bind");
    if (::chmod(path.c_str(), 0600) != 0)
        die("chmod");
    if (listening && ::listen(fd, SOMAXCONN) != 0)
        die("listen");
    return fd;
}

int loopbackListener()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        die("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        die("bind");
    if (::listen(fd, 16) != 0)
        die("listen");
    return fd;
}

} // namespace

int main(int argc, char* argv[])
{
    int first = 1;
    const bool wait = argc > 1 && std::strcmp(argv[1], "--wait") == 0;
    if (wait)
        ++first;
    if (argc - first < 3) {
        std::fprintf(stderr,
                     "usage: activation-launcher [--wait] KIND PATH PROGRAM [ARGUMENTS...]\n");
        return 2;
    }
    const std::string kind = argv[first];
    const std::string path = argv[first + 1];

    int fd = -1;
    int count = 1;
    pid_t pid = ::getpid();
    if (kind == "listening" || kind == "two") {
        fd = unixSocket(SOCK_STREAM, path, true);
        count = kind == "two" ? 2 : 1;
    } else if (kind == "unlistened") {
        fd = unixSocket(SOCK_STREAM, path, false);
    } else if (kind == "elsewhere" || kind == "other-pid") {
        fd = unixSocket(SOCK_STREAM, path + ".elsewhere", true);
        if (kind == "other-pid")
            pid = ::getppid();
    } else if (kind == "datagram") {
        fd = unixSocket(SOCK_DGRAM, path, false);
    } else if (kind == "inet") {
        fd = loopbackListener();
    } else if (kind == "file") {
        fd = ::open("/dev/null", O_RDONLY);
        if (fd < 0)
            die("open");
    } else {
        std::fprintf(stderr, "activation-launcher: unknown kind %s\n", kind.c_str());
        return 2;
    }

    // Descriptors from 3 on, inherited by the program (no close-on-exec).
    if (fd != 3) {
        if (::dup2(fd, 3) < 0)
            die("dup2");
        ::close(fd);
    }
    if (count == 2 && ::dup2(3, 4) < 0)
        die("dup2");
    ::setenv("LISTEN_FDS", std::to_string(count).c_str(), 1);
    ::setenv("LISTEN_PID", std::to_string(pid).c_str(), 1);

    if (wait) {
        std::printf("ready\n");
        std::fflush(stdout);
        char line[16];
        if (!std::fgets(line, sizeof line, stdin))
            die("standard input ended");
    }
    ::execv(argv[first + 2], argv + first + 2);
    die("execv");
}
