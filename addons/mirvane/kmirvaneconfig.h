#ifndef KMIRVANECONFIG_H
#define KMIRVANECONFIG_H

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

// One chat service the plug-in can ask, as the configuration names it: which backend answers,
// where, with which model and key, and how long it may take.
struct KMirvaneProvider
{
    enum class Backend { Offline, OpenAi };

    QString name;
    Backend backend = Backend::Offline;
    QString baseUrl;
    QString model;      // the model named when the request names none
    QStringList models; // the models a request may name; empty allows any
    QString apiKeyEnv;
    QString systemPrompt;
    QList<QByteArray> headers; // extra "Name: value" lines of every request
    bool includeUsage = true;
    int connectTimeoutMs = 10000;
    int firstByteTimeoutMs = 60000;
    int idleTimeoutMs = 60000;
    int retryAfterMaxMs = 10000; // the longest wait on a 429 or 503 before trying again

    // True when a request may name model (the provider's own model always).
    bool allowsModel(const QString& model) const;
};

// The plug-in's configuration.
//
// The file is $MIRVANE_CONFIG when that is set and not empty, else
// $XDG_CONFIG_HOME/mirvane/config.json (~/.config/mirvane/config.json when XDG_CONFIG_HOME is
// unset). No file in the usual place means the offline backend with default timeouts; a file
// named by $MIRVANE_CONFIG that does not exist or cannot be read is an error. The chat services
// are either the one of the top-level keys (the single-provider form, a provider named
// "default") or the named entries of "providers", each of which takes the top-level values as
// its defaults. Every key is described in docs/configuration.md. A plain value, copied freely
// between threads.
struct KMirvaneConfig
{
    using Backend = KMirvaneProvider::Backend;

    QString file;          // the file that was looked for (it may not exist)
    bool required = false; // $MIRVANE_CONFIG named the file, so it must exist
    QString error;         // why the file cannot be used; chat requests then fail with bad_config
    QStringList warnings;  // what in a usable file was ignored (unknown keys)

    // The single-provider form's values, also the defaults of every named provider.
    Backend backend = Backend::Offline;
    QString baseUrl;
    QString model;
    QString apiKeyEnv;
    QString systemPrompt;
    bool includeUsage = true;
    int historyLimit = 50;
    int contextChars = 0; // the characters of history a chat request may carry; 0: no budget

    QList<KMirvaneProvider> providers; // never empty once read
    QString defaultProvider;

    // HTTP pass-through
    QString serviceBaseUrl;
    QString serviceApiKeyEnv;

    // Transfers
    int connectTimeoutMs = 10000;
    int firstByteTimeoutMs = 60000;
    int idleTimeoutMs = 60000;

    // Worker threads of one client, and the requests that may wait for one
    int maxWorkers = 32;
    int maxQueued = 1024;

    // The provider of that name; the default one for an empty name; null when there is none.
    const KMirvaneProvider* provider(const QString& name) const;

    static KMirvaneConfig load();
    static KMirvaneConfig load(const QString& file, bool required);
    static KMirvaneConfig fromJson(const QByteArray& text, const QString& file);
};

#endif // KMIRVANECONFIG_H
