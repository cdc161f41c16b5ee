#ifndef KSTOPREQUESTS_H
#define KSTOPREQUESTS_H

#include <QString>

#include <functional>

class QObject;

// The requests to stop that the system gives a program, as calls on its main thread, each with
// a signal number: SIGINT and SIGTERM on POSIX systems (the handler writes the number to a
// self-pipe, read through a socket notifier); on Windows Ctrl-C (as SIGINT), Ctrl-Break and the
// closing of the console (as SIGTERM), which a console control handler posts to the main
// thread's event loop.
//
// install() comes first, before anything serves, so that no request is lost: one that arrives
// before watch() waits for it. One watcher per process; install, watch and restoreDefaults are
// called on the main thread.
class KStopRequests
{
public:
    // Installs the handlers. False, with *error set, when the system refuses.
    static bool install(QString* error);

    // From now on, calls onRequest(signalNumber) on context's thread for every request (and for
    // those that came since install), until context is destroyed.
    static void watch(QObject* context, std::function<void(int signalNumber)> onRequest);

    // Gives the requests back to the system's default handling: the next one ends the process.
    static void restoreDefaults();
};

#endif // KSTOPREQUESTS_H
