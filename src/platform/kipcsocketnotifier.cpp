/*
 * Runs the stored callback directly from the socket's activation events; other events go to
 * QSocketNotifier.
 */
#include "kipcsocketnotifier_p.h"

#include <QEvent>

KIPCSocketNotifier::KIPCSocketNotifier(int fd, Type type, std::function<void()> activated)
    : QSocketNotifier(fd, type)
    , m_activated(std::move(activated))
{
}

bool KIPCSocketNotifier::event(QEvent* event)
{
    if (event->type() == QEvent::SockAct || event->type() == QEvent::SockClose) {
        // An empty function would throw here.
        m_activated();
        return true;
    }
    return QSocketNotifier::event(event);
}
