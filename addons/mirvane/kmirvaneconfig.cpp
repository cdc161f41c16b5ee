#include "kmirvaneconfig.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

namespace {

// The file to read, and whether $MIRVANE_CONFIG named it.
QString configFile(bool* named)
{
    const QString explicitFile = qEnvironmentVariable("MIRVANE_CONFIG");
    *named = !explicitFile.isEmpty();
    if (*named)
        return explicitFile;
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (base.isEmpty() || QDir::isRelativePath(base))
        base = QDir::homePath() + QStringLiteral("/.config");
    return base + QStringLiteral("/mirvane/config.json");
}

// An http or https URL with a host and nothing after the path (no query, no fragment, no user).
bool isServiceUrl(const QString& text)
{
    const QUrl url(text, QUrl::StrictMode);
    const QString scheme = url.scheme();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
        && !url.host().isEmpty() && url.userInfo().isEmpty() && !url.hasQuery()
        && !url.hasFragment();
}

QString withoutTrailingSlash(QString text)
{
    while (text.endsWith(QLatin1Char('/')))
        text.chop(1);
    return text;
}

} // namespace

KMirvaneConfig KMirvaneConfig::load()
{
    bool named = false;
    const QString path = configFile(&named);
    QFile file(path);
    KMirvaneConfig config;
    config.file = path;
    if (!file.exists()) {
        // Only the usual place may be empty; a file that was asked for must be there.
        if (named)
            config.error = QStringLiteral("the configuration file %1 named by MIRVANE_CONFIG does "
                                          "not exist")
                               .arg(path);
        return config;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        config.error = QStringLiteral("cannot read the configuration file %1: %2")
                           .arg(path, file.errorString());
        return config;
    }
    return fromJson(file.readAll(), path);
}

KMirvaneConfig KMirvaneConfig::fromJson(const QByteArray& text, const QString& path)
{
    KMirvaneConfig config;
    config.file = path;
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(text, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        config.error = QStringLiteral("the configuration file %1 is not valid JSON: %2 at offset %3")
                           .arg(path, parseError.errorString())
                           .arg(parseError.offset);
        return config;
    }
    if (!document.isObject()) {
        config.error = QStringLiteral("the configuration file %1 is not a JSON object").arg(path);
        return config;
    }
    const QJsonObject o = document.object();
    QStringList problems;
    static const char* const knownKeys[] = {
        "backend", "base_url", "model", "api_key_env", "system_prompt", "include_usage",
        "history_limit", "service_base_url", "service_api_key_env", "connect_timeout_ms",
        "first_byte_timeout_ms", "idle_timeout_ms", "max_workers"};
    for (auto it = o.begin(); it != o.end(); ++it) {
        bool known = false;
        for (const char* key : knownKeys)
            known = known || it.key() == QLatin1String(key);
        if (!known)
            config.warnings << QStringLiteral("the configuration file %1 has the unknown key "
                                              "\"%2\"; it is ignored")
                                   .arg(path, it.key());
    }

    const auto text_ = [&](const char* key, QString* into) {
        const QJsonValue v = o.value(QLatin1String(key));
        if (v.isUndefined() || v.isNull())
            return;
        if (!v.isString())
            problems << QStringLiteral("\"%1\" must be a string").arg(QLatin1String(key));
        else
            *into = v.toString();
    };
    const auto number = [&](const char* key, int* into, int min, int max) {
        const QJsonValue v = o.value(QLatin1String(key));
        if (v.isUndefined() || v.isNull())
            return;
        const double d = v.toDouble(-1);
        if (!v.isDouble() || d < min || d > max || d != static_cast<int>(d))
            problems << QStringLiteral("\"%1\" must be a whole number from %2 to %3")
                            .arg(QLatin1String(key)).arg(min).arg(max);
        else
            *into = static_cast<int>(d);
    };

    QString backend = QStringLiteral("offline");
    text_("backend", &backend);
    text_("base_url", &config.baseUrl);
    text_("model", &config.model);
    text_("api_key_env", &config.apiKeyEnv);
    text_("system_prompt", &config.systemPrompt);
    text_("service_base_url", &config.serviceBaseUrl);
    text_("service_api_key_env", &config.serviceApiKeyEnv);
    number("history_limit", &config.historyLimit, 0, 10000);
    number("connect_timeout_ms", &config.connectTimeoutMs, 1, 3600000);
    number("first_byte_timeout_ms", &config.firstByteTimeoutMs, 1, 3600000);
    number("idle_timeout_ms", &config.idleTimeoutMs, 1, 3600000);
    number("max_workers", &config.maxWorkers, 1, 256);
    const QJsonValue usage = o.value(QLatin1String("include_usage"));
    if (usage.isBool())
        config.includeUsage = usage.toBool();
    else if (!usage.isUndefined() && !usage.isNull())
        problems << QStringLiteral("\"include_usage\" must be true or false");

    if (backend == QLatin1String("offline")) {
        config.backend = Backend::Offline;
    } else if (backend == QLatin1String("openai")) {
        config.backend = Backend::OpenAi;
        if (!isServiceUrl(config.baseUrl))
            problems << QStringLiteral("\"base_url\" must be an http or https URL");
        if (config.model.isEmpty())
            problems << QStringLiteral("\"model\" must name the model");
    } else {
        problems << QStringLiteral("\"backend\" must be \"offline\" or \"openai\"");
    }
    if (!config.serviceBaseUrl.isEmpty() && !isServiceUrl(config.serviceBaseUrl))
        problems << QStringLiteral("\"service_base_url\" must be an http or https URL");
    config.baseUrl = withoutTrailingSlash(config.baseUrl);
    config.serviceBaseUrl = withoutTrailingSlash(config.serviceBaseUrl);

    if (!problems.isEmpty())
        config.error = QStringLiteral("the configuration file %1 is not usable: %2")
                           .arg(path, problems.join(QStringLiteral("; ")));
    return config;
}
