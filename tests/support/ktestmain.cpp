/*
 * Picks a test's event dispatcher from an environment variable and ends the program when the
 * requested one cannot run.
 */
#include "ktestmain.h"

#ifdef Q_OS_LINUX
#include "kepolleventdispatcher.h"
#endif

bool installTestEventDispatcher()
{
    if (qgetenv("PELORA_EVENT_LOOP") != "epoll")
        return false;
#ifdef Q_OS_LINUX
    auto* const dispatcher = new KEpollEventDispatcher;
    if (!dispatcher->isValid()) {
        delete dispatcher;
        qFatal("PELORA_EVENT_LOOP=epoll, but the epoll dispatcher cannot run here");
    }
    // Qt accepts this only before the application object exists, which then owns the dispatcher.
    QCoreApplication::setEventDispatcher(dispatcher);
    return true;
#else
    qFatal("PELORA_EVENT_LOOP=epoll, but the epoll dispatcher is built on Linux only");
    return false;
#endif
}
