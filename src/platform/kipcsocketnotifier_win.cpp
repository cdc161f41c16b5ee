/*
 * Turns the readiness of a pipe's endpoint into posted events that run the callback from the event
 * loop. Construction, enabling, endpoint changes and each finished callback go through
 * postIfReady, where m_posted keeps at most one event queued.
 */
#include "kipcsocketnotifier_p.h"

#include "kipcsocketio_p.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>

namespace {

const QEvent::Type readinessEvent = QEvent::Type(QEvent::registerEventType());

} // namespace

KIPCSocketNotifier::KIPCSocketNotifier(int fd, Type type, std::function<void()> activated)
    : m_fd(fd)
    , m_type(type)
    , m_activated(std::move(activated))
{
    KIPCSocketIo::watch(m_fd, m_type == Write, this);
    postIfReady();
}

KIPCSocketNotifier::~KIPCSocketNotifier()
{
    KIPCSocketIo::watch(m_fd, m_type == Write, nullptr);
}

void KIPCSocketNotifier::setEnabled(bool enabled)
{
    m_enabled = enabled;
    postIfReady();
}

void KIPCSocketNotifier::readinessChanged()
{
    postIfReady();
}

void KIPCSocketNotifier::postIfReady()
{
    if (!m_enabled || m_posted || !KIPCSocketIo::isReady(m_fd, m_type == Write))
        return;
    m_posted = true;
    QCoreApplication::postEvent(this, new QEvent(readinessEvent));
}

bool KIPCSocketNotifier::event(QEvent* event)
{
    if (event->type() != readinessEvent)
        return QObject::event(event);
    // Cleared before the callback, so that a readinessChanged during it can post again.
    m_posted = false;
    // The notifier may have been disabled, or the input drained, while the event was queued.
    if (!m_enabled || !KIPCSocketIo::isReady(m_fd, m_type == Write))
        return true;
    // The callback may destroy this notifier.
    const QPointer<KIPCSocketNotifier> self(this);
    m_activated();
    // Level-triggered, as a socket notifier: while the state holds, it fires again.
    if (self)
        postIfReady();
    return true;
}
