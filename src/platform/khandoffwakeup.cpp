#include "khandoffwakeup.h"

#include <QCoreApplication>
#include <QEvent>

#include <mutex>
#include <utility>

namespace {

// One event type for every wake-up, registered once.
QEvent::Type wakeupType()
{
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

// Passed through by every poster after its writes and by every receiver before its reads.
// Static storage: nothing writes it before first use, so any thread may take it first.
std::mutex orderingMutex;

void passOrderingPoint()
{
    const std::lock_guard<std::mutex> lock(orderingMutex);
}

} // namespace

KHandOffWakeup::KHandOffWakeup(std::function<void()> drain, QObject* parent)
    : QObject(parent)
    , m_drain(std::move(drain))
{
    wakeupType();
}

KHandOffWakeup::~KHandOffWakeup() = default;

void KHandOffWakeup::post()
{
    QEvent* const event = new QEvent(wakeupType());
    passOrderingPoint();
    QCoreApplication::postEvent(this, event);
}

bool KHandOffWakeup::event(QEvent* event)
{
    passOrderingPoint();
    if (event->type() != wakeupType())
        return QObject::event(event);
    m_drain();
    return true;
}
