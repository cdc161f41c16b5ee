#ifndef KSOCKETPROBE_H
#define KSOCKETPROBE_H

#include <QString>

// The pid of the process that listens on path (SO_PEERCRED of a connection to it), 0 when
// nobody answers. A listener whose backlog is full is asked again, with the test's event loop
// running, until it takes the connection or timeoutMs has passed (then 0).
qint64 listenerPid(const QString& path, int timeoutMs = 20000);

#endif // KSOCKETPROBE_H
