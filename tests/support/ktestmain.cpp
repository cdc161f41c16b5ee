#include "ktestmain.h"

#include "kepolleventdispatcher.h"

bool installTestEventDispatcher()
{
    if (qgetenv("PELORA_EVENT_LOOP") != "epoll")
        return false;
    auto* const dispatcher = new KEpollEventDispatcher;
    if (!dispatcher->isValid()) {
        delete dispatcher;
        qFatal("PELORA_EVENT_LOOP=epoll, but the epoll dispatcher cannot run here");
    }
    QCoreApplication::setEventDispatcher(dispatcher);
    return true;
}
