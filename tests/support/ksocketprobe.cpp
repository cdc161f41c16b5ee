/*
 * Asks the socket once directly, then polls inside QTest::qWaitFor only while the answer is
 * negative; zero is final.
 */
#include "ksocketprobe.h"

#include "klocalserver.h"

#include <QTest>

qint64 listenerPid(const QString& path, int timeoutMs)
{
    qint64 pid = KLocalServer::listenerPid(path);
    if (pid >= 0)
        return pid;
    if (!QTest::qWaitFor([&] { return (pid = KLocalServer::listenerPid(path)) >= 0; }, timeoutMs))
        return 0;
    return pid;
}
