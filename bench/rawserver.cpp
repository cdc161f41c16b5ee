// The raw comparison servers: no Thrift, no Qt, just the frames.
//
//   bench_rawserver pingpong PATH        a blocking thread per connection that answers each
//                                        frame with the refused-call reply (the limit for one
//                                        client's round trip)
//   bench_rawserver epoll PATH           one thread, level-triggered epoll, nonblocking
//                                        sockets: each frame is answered with the same reply
//                                        (the limit for a server whose connections live on
//                                        one thread)
//   bench_rawserver stream PATH N TASKID for each connection: read one call, then write the
//                                        first piece as a reply and N-1 pieces as pushes, one
//                                        write per frame, with the module's frame bytes
//
// Each runs until SIGTERM. The replies carry sequence id 1, which every benchmark client uses.

#include "framesocket.h"
#include "wireframes.h"

#include "kwireframe.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Accepts for as long as accept works and gives each connection its own detached thread, which
// ends when the client closes or a send fails; its FrameSocket then closes the fd. A connection
// aborted before it was accepted is no reason to stop.
int servePingPong(int listener, const std::string& reply)
{
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return 1;
        }
        // fd is copied because it changes with each accept, while reply is held by reference and
        // so has to outlive the detached threads.
        std::thread([fd, &reply] {
            bench::FrameSocket socket(fd);
            std::string_view message;
            while (socket.nextFrame(message)) {
                if (!socket.sendAll(reply))
                    break;
            }
        }).detach();
    }
}

// State of one client between events. The first inEnd bytes of in are an incomplete frame,
// starting at its length; the bytes of out from outBegin on are replies the socket has not taken
// yet. wantWrite records whether EPOLLOUT is registered for the fd.
struct EpollConnection
{
    std::vector<char> in = std::vector<char>(64 * 1024);
    std::size_t inEnd = 0;
    std::string out;
    std::size_t outBegin = 0;
    bool wantWrite = false;
};

// One loop does everything: it accepts clients, reads what has arrived, queues one reply per whole
// frame and sends as much as the socket takes. Nothing in it may block except epoll_wait, since
// that would hold up every other connection; hence the nonblocking listener and clients.
int serveEpoll(int listener, const std::string& reply)
{
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    ::fcntl(listener, F_SETFL, O_NONBLOCK);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = listener;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, listener, &event);
    std::unordered_map<int, EpollConnection> connections;
    std::vector<epoll_event> events(256);

    // Erasing destroys the EpollConnection, so a reference to it must not be used after this call.
    auto drop = [&](int fd) {
        ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
        connections.erase(fd);
    };
    // Sends queued replies until all are out or the socket is full. False means a broken
    // connection, which the caller has to drop; a full socket is no error.
    auto flush = [&](int fd, EpollConnection& c) {
        while (c.outBegin < c.out.size()) {
            const ssize_t n =
                ::send(fd, c.out.data() + c.outBegin, c.out.size() - c.outBegin, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                if (errno != EAGAIN)
                    return false;
                break;
            }
            c.outBegin += std::size_t(n);
        }
        if (c.outBegin == c.out.size()) {
            c.out.clear();
            c.outBegin = 0;
        }
        const bool want = !c.out.empty();
        // With level triggering, EPOLLOUT would wake the loop constantly while the socket has
        // room, so it is registered only while bytes are left over. Comparing with wantWrite saves
        // an epoll_ctl call when nothing changes.
        if (want != c.wantWrite) {
            epoll_event update{};
            update.events = EPOLLIN | (want ? EPOLLOUT : 0u);
            update.data.fd = fd;
            ::epoll_ctl(ep, EPOLL_CTL_MOD, fd, &update);
            c.wantWrite = want;
        }
        return true;
    };

    for (;;) {
        const int ready = ::epoll_wait(ep, events.data(), int(events.size()), -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return 1;
        }
        for (int i = 0; i < ready; ++i) {
            const int fd = events[i].data.fd;
            if (fd == listener) {
                // Takes all waiting clients at one wake-up; on the nonblocking listener, accept4
                // fails once none is left, which ends the loop.
                for (;;) {
                    const int client =
                        ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                    if (client < 0)
                        break;
                    // Creates the client's empty state, which the lookup for its later events
                    // relies on.
                    connections[client];
                    epoll_event add{};
                    add.events = EPOLLIN;
                    add.data.fd = client;
                    ::epoll_ctl(ep, EPOLL_CTL_ADD, client, &add);
                }
                continue;
            }
            auto found = connections.find(fd);
            if (found == connections.end())
                continue;
            EpollConnection& c = found->second;
            if (events[i].events & EPOLLOUT) {
                if (!flush(fd, c)) {
                    drop(fd);
                    continue;
                }
            }
            // Hang-ups and errors go to recv as well, whose result of 0 or an error leads to the
            // drop below. An event for writing alone ends here.
            if (!(events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)))
                continue;
            // recv needs room: with a size of 0 it would return 0, which is taken for a closed
            // connection.
            if (c.inEnd == c.in.size())
                c.in.resize(c.in.size() * 2);
            const ssize_t n = ::recv(fd, c.in.data() + c.inEnd, c.in.size() - c.inEnd, 0);
            if (n <= 0) {
                if (n < 0 && (errno == EAGAIN || errno == EINTR))
                    continue;
                drop(fd);
                continue;
            }
            c.inEnd += std::size_t(n);
            std::size_t begin = 0;
            bool bad = false;
            // Answers every whole frame of this read. With frames of 10 bytes (4 + 6) and 25 bytes
            // in the buffer, two replies are queued, begin ends at 20 and the last 5 bytes wait
            // for the rest of their frame.
            while (c.inEnd - begin >= 4) {
                const std::size_t length = kwire::readLength(c.in.data() + begin);
                if (length > bench::FrameSocket::maxFrame) {
                    bad = true;
                    break;
                }
                if (c.inEnd - begin - 4 < length) {
                    // Makes room for the whole frame at once, so that later reads can complete it
                    // without growing the buffer step by step.
                    if (4 + length > c.in.size())
                        c.in.resize(4 + length);
                    break;
                }
                c.out += reply;
                begin += 4 + length;
            }
            if (bad) {
                drop(fd);
                continue;
            }
            // Moves the incomplete frame to the front, because parsing starts at offset 0 on the
            // next event.
            std::memmove(c.in.data(), c.in.data() + begin, c.inEnd - begin);
            c.inEnd -= begin;
            // All replies of this read go out together. While wantWrite is set the socket was
            // full, so they stay queued behind the earlier ones until EPOLLOUT calls flush.
            if (!c.out.empty() && !c.wantWrite && !flush(fd, c))
                drop(fd);
        }
    }
}

// Serves one connection at a time; a second client waits in the listen backlog until the first has
// closed. The socket object closes the fd at the end of each round, also when no call arrived.
int serveStream(int listener, int count, const std::string& taskId)
{
    const std::string action = "send_completion_msg";
    // All frames are built before the first accept, so a run measures the writes and not the
    // encoding. Only the first piece is a reply to the call; the others are pushes.
    std::vector<std::string> frames;
    frames.reserve(std::size_t(count));
    for (int seq = 0; seq < count; ++seq) {
        const bench::WireMap map = bench::pieceMap(seq, count, action, taskId);
        frames.push_back(seq == 0 ? bench::frameReply(0, map, 1) : bench::framePush(map));
    }
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return 1;
        }
        bench::FrameSocket socket(fd);
        std::string_view call;
        if (!socket.nextFrame(call))
            continue;
        // One send per frame, on purpose not joined, to match a server that writes each piece by
        // itself.
        for (const std::string& frame : frames) {
            if (!socket.sendAll(frame))
                break;
        }
        // Wait for the client to close, so that the next run starts on an idle server.
        while (socket.nextFrame(call)) { }
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s pingpong|epoll|stream PATH [N TASKID]\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    const int listener = bench::listenUnix(argv[2]);
    if (listener < 0) {
        std::perror("listen");
        return 1;
    }
    // Built once and shared by all connections, so answering a frame costs no encoding.
    const std::string reply = bench::frameReply(4, {}, 1);
    if (mode == "pingpong")
        return servePingPong(listener, reply);
    if (mode == "epoll")
        return serveEpoll(listener, reply);
    // Without both N and TASKID, stream falls through to the message below and exits with 2, like
    // an unknown mode.
    if (mode == "stream" && argc >= 5)
        return serveStream(listener, std::atoi(argv[3]), argv[4]);
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
}
