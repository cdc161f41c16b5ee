#ifndef KIPCSOCKETNOTIFIER_P_H
#define KIPCSOCKETNOTIFIER_P_H

#include <QtGlobal>

#include <functional>

#ifndef Q_OS_WIN

#include <QSocketNotifier>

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

#else

#include <QObject>

// On Windows a connection's pipe is nothing the event loop can watch: its endpoint in
// kipcsocketio_win.cpp tells the notifier when what it watches may have changed. Like
// QSocketNotifier, the notifier fires from the event loop, and goes on firing while it is
// enabled and the pipe stays readable (input buffered, its end reached or a failure) or writable
// (room in the output buffer, or a failure). Owned by its connection and used on the
// connection's thread only; it must go before the descriptor is closed.
class KIPCSocketNotifier : public QObject
{
public:
    enum Type { Read, Write };

    KIPCSocketNotifier(int fd, Type type, std::function<void()> activated);
    ~KIPCSocketNotifier() override;

    void setEnabled(bool enabled);
    bool isEnabled() const { return m_enabled; }

    // Called by the pipe's endpoint (on this thread) when its state may have changed.
    void readinessChanged();

protected:
    bool event(QEvent* event) override;

private:
    void postIfReady();

    const int m_fd;
    const Type m_type;
    const std::function<void()> m_activated;
    bool m_enabled = true;
    bool m_posted = false;
};

#endif

#endif // KIPCSOCKETNOTIFIER_P_H
