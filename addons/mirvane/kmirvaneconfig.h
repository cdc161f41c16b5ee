#ifndef KMIRVANECONFIG_H
#define KMIRVANECONFIG_H

#include <QString>
#include <QStringList>

// The plug-in's configuration, read once when a chat client is created.
//
// The file is $MIRVANE_CONFIG when that is set and not empty, else
// $XDG_CONFIG_HOME/mirvane/config.json (~/.config/mirvane/config.json when XDG_CONFIG_HOME is
// unset). No file in the usual place means the offline backend with default timeouts; a file
// named by $MIRVANE_CONFIG that does not exist or cannot be read is an error. Every key is described in
// docs/configuration.md. A plain value, copied freely between threads.
struct KMirvaneConfig
{
    enum class Backend { Offline, OpenAi };

    Backend backend = Backend::Offline;
    QString file;  // the file that was looked for (it may not exist)
    QString error; // why the file cannot be used; chat requests then fail with bad_config
    QStringList warnings; // what in a usable file was ignored (unknown keys)

    // openai backend
    QString baseUrl;
    QString model;
    QString apiKeyEnv;
    QString systemPrompt;
    bool includeUsage = true;
    int historyLimit = 50;

    // HTTP pass-through
    QString serviceBaseUrl;
    QString serviceApiKeyEnv;

    // Transfers
    int connectTimeoutMs = 10000;
    int firstByteTimeoutMs = 60000;
    int idleTimeoutMs = 60000;

    // Worker threads of one client
    int maxWorkers = 32;

    static KMirvaneConfig load();
    static KMirvaneConfig fromJson(const QByteArray& text, const QString& file);
};

#endif // KMIRVANECONFIG_H
