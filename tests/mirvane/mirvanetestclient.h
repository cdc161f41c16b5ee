#ifndef MIRVANETESTCLIENT_H
#define MIRVANETESTCLIENT_H

#include "mirvaneplugin.h"

#include <QByteArray>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

// What the client tests set up before the plug-in creates a client, and how they call it.

// The next client keeps its store in data folder n of home ($XDG_DATA_HOME).
inline void useDataFolder(const QTemporaryDir& home, int n)
{
    qputenv("XDG_DATA_HOME", QFile::encodeName(home.filePath(QStringLiteral("data%1").arg(n))));
}

// The next client reads config from configuration file n of home ($MIRVANE_CONFIG), or has no
// configuration file when config is empty. False when the file cannot be written.
inline bool useConfig(const QTemporaryDir& home, int n, const QJsonObject& config)
{
    if (config.isEmpty()) {
        qputenv("MIRVANE_CONFIG", "");
        return true;
    }
    const QString file = home.filePath(QStringLiteral("config%1.json").arg(n));
    QFile out(file);
    if (!out.open(QIODevice::WriteOnly))
        return false;
    out.write(QJsonDocument(config).toJson());
    out.close();
    qputenv("MIRVANE_CONFIG", QFile::encodeName(file));
    return true;
}

// Sends one request and waits up to timeout ms for its final piece; a request that never
// finishes is named in a warning and leaves the recorder unfinished for the test to see.
inline std::shared_ptr<PieceRecorder> invokeAndWait(IMirvaneClient* client, const char* component,
                                                    const char* action, const QJsonObject& request,
                                                    const QJsonObject& data, int timeout)
{
    auto recorder = std::make_shared<PieceRecorder>();
    client->invoke(component, action, request, data, recorder->callback());
    if (!QTest::qWaitFor([&] { return recorder->finished(); }, timeout))
        qWarning("%s/%s never finished", component, action);
    return recorder;
}

#endif // MIRVANETESTCLIENT_H
