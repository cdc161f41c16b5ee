#ifndef KIPCSOCKETNOTIFIER_P_H
#define KIPCSOCKETNOTIFIER_P_H

#include <QSocketNotifier>

#include <functional>

// A socket notifier that calls a function when it fires, without a signal in between. Owned by
// its connection (a std::unique_ptr) and used on the connection's thread only.
class KIPCSocketNotifier : public QSocketNotifier
{
public:
    KIPCSocketNotifier(int fd, Type type, std::function<void()> activated);

protected:
    bool event(QEvent* event) override;

private:
    const std::function<void()> m_activated;
};

#endif // KIPCSOCKETNOTIFIER_P_H
