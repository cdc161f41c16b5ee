#include "kstoprequests.h"

#include <QObject>
#include <QVector>

#include <csignal>
#include <mutex>

#include <windows.h>

namespace {

// What the control handler (on a thread the system starts) and the main thread share.
std::mutex g_mutex;
QObject* g_context = nullptr; // guarded by g_mutex; null until watch()
QVector<int> g_early;         // guarded by g_mutex; requests that came before watch()
// Read and called on the main thread only.
std::function<void(int)> g_onRequest;

void deliver(int signalNumber)
{
    if (g_onRequest)
        g_onRequest(signalNumber);
}

// Posts the request to the main thread (under the mutex, so the context cannot go meanwhile:
// its destruction clears it under the same mutex, and Qt drops events posted to it).
void post(int signalNumber)
{
    const std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_context) {
        g_early.append(signalNumber);
        return;
    }
    QMetaObject::invokeMethod(
        g_context, [signalNumber] { deliver(signalNumber); }, Qt::QueuedConnection);
}

BOOL WINAPI onControl(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
        post(SIGINT);
        return TRUE;
    case CTRL_BREAK_EVENT:
        post(SIGTERM);
        return TRUE;
    case CTRL_CLOSE_EVENT:
        post(SIGTERM);
        // The system ends the process as soon as this returns; it waits a few seconds first
        // while it does not, which is the time the main thread has to shut down in order (its
        // exit ends this thread too).
        ::Sleep(INFINITE);
        return TRUE;
    default:
        return FALSE;
    }
}

} // namespace

bool KStopRequests::install(QString* error)
{
    if (!::SetConsoleCtrlHandler(onControl, TRUE)) {
        *error = QStringLiteral("SetConsoleCtrlHandler failed with error %1").arg(::GetLastError());
        return false;
    }
    return true;
}

void KStopRequests::watch(QObject* context, std::function<void(int signalNumber)> onRequest)
{
    g_onRequest = std::move(onRequest);
    QObject::connect(context, &QObject::destroyed, [] {
        const std::lock_guard<std::mutex> lock(g_mutex);
        g_context = nullptr;
    });
    const std::lock_guard<std::mutex> lock(g_mutex);
    g_context = context;
    for (const int signalNumber : qAsConst(g_early))
        QMetaObject::invokeMethod(
            context, [signalNumber] { deliver(signalNumber); }, Qt::QueuedConnection);
    g_early.clear();
}

void KStopRequests::restoreDefaults()
{
    ::SetConsoleCtrlHandler(onControl, FALSE);
}
