/*
 * Turns SIGINT and SIGTERM into callbacks from the event loop. install creates the pipe and must
 * precede watch, which puts a notifier on its read end; numbers written in between wait in the
 * pipe.
 */
#include "kstoprequests.h"

#include <QObject>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

// The self-pipe: the handler writes each signal's number to [1]; the main thread reads [0].
int g_pipe[2] = {-1, -1};

// Runs in signal context: only async-signal-safe calls.
void onSignal(int signalNumber)
{
    // write may change errno, which the interrupted code could be about to check.
    const int savedErrno = errno;
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    const ssize_t written = ::write(g_pipe[1], &byte, 1);
    static_cast<void>(written); // a full pipe already holds a request
    errno = savedErrno;
}

} // namespace

bool KStopRequests::install(QString* error)
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    // The pipe comes first because a signal may arrive as soon as its handler is set. O_NONBLOCK
    // keeps the handler from hanging on a full pipe and lets the read loop in watch end on an
    // empty one.
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0 || ::sigaction(SIGINT, &action, nullptr) != 0
        || ::sigaction(SIGTERM, &action, nullptr) != 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    return true;
}

void KStopRequests::watch(QObject* context, std::function<void(int signalNumber)> onRequest)
{
    auto* const notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, context,
                     [onRequest = std::move(onRequest)] {
                         unsigned char number = 0;
                         while (::read(g_pipe[0], &number, 1) == 1)
                             onRequest(number);
                     });
}

// Leaves the pipe and notifier alone, so requests already written still reach the watcher.
void KStopRequests::restoreDefaults()
{
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
}
