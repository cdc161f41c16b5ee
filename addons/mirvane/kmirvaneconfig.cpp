/*
 * Finds the JSON configuration, reads and checks it, and returns a config that carries its own
 * error text and warnings. Loading picks a path and passes the file's text to fromJson, which
 * reads the top-level settings and then the providers: one made from the top-level keys, or one
 * for each usable entry of "providers". A Reader wraps one JSON object; it leaves a field alone
 * when its key is absent or has the wrong type or range, and notes what is wrong in a problem
 * list. That list becomes the error at the very end, so the fields are filled in even when an
 * error is set.
 */
#include "kmirvaneconfig.h"

#include "kmirvanehttperror.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QUrl>

namespace {

// The file to read, and whether $MIRVANE_CONFIG named it.
QString configFile(bool* named)
{
    // An unset variable and one set to nothing both read as empty here, so an empty MIRVANE_CONFIG
    // means the usual place and does not make the file required.
    const QString explicitFile = qEnvironmentVariable("MIRVANE_CONFIG");
    *named = !explicitFile.isEmpty();
    if (*named)
        return explicitFile;
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    // The XDG rules have a relative XDG_CONFIG_HOME ignored; used as it is, it would also make the
    // file depend on the working directory.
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

// The keys a provider has, at the top level (the single-provider form and the defaults of named
// providers) and in each entry of "providers".
const char* const providerKeys[] = {"backend",
                                    "base_url",
                                    "model",
                                    "models",
                                    "api_key_env",
                                    "system_prompt",
                                    "include_usage",
                                    "headers",
                                    "connect_timeout_ms",
                                    "first_byte_timeout_ms",
                                    "idle_timeout_ms",
                                    "retry_after_max_ms"};
// The keys only the top level has.
const char* const topLevelKeys[] = {"history_limit", "service_base_url", "service_api_key_env",
                                    "max_workers",   "providers",        "default_provider",
                                    "context_chars", "max_queued"};

template <std::size_t N>
bool isOneOf(const QString& key, const char* const (&keys)[N])
{
    // Keys are compared with their case, as the lookups in Reader do: "Model" is an unknown key,
    // not another spelling of "model".
    for (const char* k : keys) {
        if (key == QLatin1String(k))
            return true;
    }
    return false;
}

// Headers the plug-in sets itself, or that would change how the request is framed.
bool isReservedHeader(const QString& name)
{
    for (const char* reserved : {"authorization", "content-type", "content-length", "accept",
                                 "host", "expect", "transfer-encoding", "connection"}) {
        // HTTP header names ignore case, so "Host" and "HOST" must both be caught.
        if (name.compare(QLatin1String(reserved), Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// Reads typed values of one JSON object into fields that already hold their defaults; every
// wrong value adds a problem that names the key (with its place, e.g. "providers.fast.model").
struct Reader
{
    // A reference, not a copy: the object must outlive the Reader, so do not build one from a
    // temporary object and keep it.
    const QJsonObject& o;
    QString place; // empty at the top level, else "providers.NAME."
    QStringList* problems;

    QJsonValue value(const char* key) const { return o.value(QLatin1String(key)); }
    // A null in the file counts as a key that is not there: the field keeps its default and no
    // problem is noted.
    static bool absent(const QJsonValue& v) { return v.isUndefined() || v.isNull(); }
    void problem(const char* key, const QString& what) const
    {
        *problems << QStringLiteral("\"%1%2\" %3").arg(place, QLatin1String(key), what);
    }

    void text(const char* key, QString* into) const
    {
        const QJsonValue v = value(key);
        if (absent(v))
            return;
        if (!v.isString())
            problem(key, QStringLiteral("must be a string"));
        else
            *into = v.toString();
    }
    void number(const char* key, int* into, int min, int max) const
    {
        const QJsonValue v = value(key);
        if (absent(v))
            return;
        const double d = v.toDouble(-1);
        // The order matters: the range is checked before the cast, because casting a double that
        // does not fit an int is undefined. The last test refuses fractions: 2.5 casts to 2, which
        // differs, while 3.0 passes as 3.
        if (!v.isDouble() || d < min || d > max || d != static_cast<int>(d))
            problem(key, QStringLiteral("must be a whole number from %1 to %2").arg(min).arg(max));
        else
            *into = static_cast<int>(d);
    }
    void flag(const char* key, bool* into) const
    {
        const QJsonValue v = value(key);
        if (v.isBool())
            *into = v.toBool();
        else if (!absent(v))
            problem(key, QStringLiteral("must be true or false"));
    }
    void names(const char* key, QStringList* into) const
    {
        const QJsonValue v = value(key);
        if (absent(v))
            return;
        QStringList out;
        for (const QJsonValue& item : v.toArray()) {
            if (item.isString() && !item.toString().isEmpty())
                out << item.toString();
        }
        // Comparing the sizes finds the items skipped above: ["a", "", 3] leaves one name out of
        // three and is refused as a whole. An empty list is accepted. A value that is no array
        // reads as an empty one, so isArray has to be asked as well.
        if (!v.isArray() || out.size() != v.toArray().size())
            problem(key, QStringLiteral("must be a list of non-empty strings"));
        else
            *into = out;
    }
    // All or nothing: the first bad header notes one problem and leaves the field untouched. A
    // good object replaces the inherited headers altogether; the two are not merged.
    void headers(const char* key, QList<QByteArray>* into) const
    {
        const QJsonValue v = value(key);
        if (absent(v))
            return;
        if (!v.isObject()) {
            problem(key, QStringLiteral("must be an object of header names and texts"));
            return;
        }
        static const QRegularExpression token(QStringLiteral("^[!#$%&'*+.^_`|~0-9A-Za-z-]+$"));
        QList<QByteArray> out;
        const QJsonObject h = v.toObject();
        for (auto it = h.begin(); it != h.end(); ++it) {
            // A value that is no string reads as empty text here; the isString check below refuses
            // it, so it is not taken for a header with an empty value.
            const QByteArray text = it.value().toString().toUtf8();
            if (!token.match(it.key()).hasMatch() || !it.value().isString()
                || !KMirvaneHttpError::isHeaderValue(text)) {
                problem(key,
                        QStringLiteral("must map header names to texts without line breaks "
                                       "(\"%1\" cannot be sent)")
                            .arg(it.key()));
                return;
            }
            if (isReservedHeader(it.key())) {
                problem(key,
                        QStringLiteral("may not set \"%1\", which the plug-in sets itself")
                            .arg(it.key()));
                return;
            }
            // Stored as a finished header line: {"X-Team": "docs"} gives "X-Team: docs".
            out << it.key().toUtf8() + ": " + text;
        }
        *into = out;
    }

    // The provider's times in milliseconds, each with its range.
    struct Limit
    {
        const char* key;
        int KMirvaneProvider::*field;
        int min;
        int max;
    };
    // Only the retry limit may be 0. A new time needs a row here and its key in providerKeys, or
    // files that use it get an unknown key warning.
    static constexpr Limit limits[] = {
        {"connect_timeout_ms", &KMirvaneProvider::connectTimeoutMs, 1, 3600000},
        {"first_byte_timeout_ms", &KMirvaneProvider::firstByteTimeoutMs, 1, 3600000},
        {"idle_timeout_ms", &KMirvaneProvider::idleTimeoutMs, 1, 3600000},
        {"retry_after_max_ms", &KMirvaneProvider::retryAfterMaxMs, 0, 600000},
    };

    // The provider's keys; defaults holds the values of keys that are absent.
    KMirvaneProvider provider(const QString& name, KMirvaneProvider defaults,
                              const QString& defaultBackend) const
    {
        KMirvaneProvider p = std::move(defaults);
        p.name = name;
        // The backend is the one key that is not inherited through defaults: it starts from
        // defaultBackend. An entry of "providers" without "backend" is therefore "openai" even
        // when the top level says "offline".
        QString backend = defaultBackend;
        text("backend", &backend);
        text("base_url", &p.baseUrl);
        text("model", &p.model);
        names("models", &p.models);
        text("api_key_env", &p.apiKeyEnv);
        text("system_prompt", &p.systemPrompt);
        flag("include_usage", &p.includeUsage);
        headers("headers", &p.headers);
        for (const Limit& limit : limits)
            number(limit.key, &(p.*limit.field), limit.min, limit.max);
        if (backend == QLatin1String("offline")) {
            p.backend = KMirvaneProvider::Backend::Offline;
        } else if (backend == QLatin1String("openai")) {
            p.backend = KMirvaneProvider::Backend::OpenAi;
            // Checked after the reads above, so an inherited URL or model satisfies an entry that
            // has none of its own. An offline provider needs neither, and its values are not
            // checked.
            if (!isServiceUrl(p.baseUrl))
                problem("base_url", QStringLiteral("must be an http or https URL"));
            if (p.model.isEmpty())
                problem("model", QStringLiteral("must name the model"));
        } else {
            problem("backend", QStringLiteral("must be \"offline\" or \"openai\""));
        }
        p.baseUrl = withoutTrailingSlash(p.baseUrl);
        return p;
    }

    // Unknown keys only warn and never make the file unusable. In an entry, a key that belongs to
    // the top level is unknown as well: "max_workers" inside "fast" is reported as
    // "providers.fast.max_workers".
    void warnUnknown(const QString& file, bool topLevel, QStringList* warnings) const
    {
        for (auto it = o.begin(); it != o.end(); ++it) {
            if (!isOneOf(it.key(), providerKeys) && !(topLevel && isOneOf(it.key(), topLevelKeys)))
                *warnings << QStringLiteral("the configuration file %1 has the unknown key "
                                            "\"%2%3\"; it is ignored")
                                 .arg(file, place, it.key());
        }
    }
};

} // namespace

bool KMirvaneProvider::allowsModel(const QString& name) const
{
    // An empty list allows any name. Otherwise the provider's own model passes without being
    // listed: with model "a" and models ["b"], "a" and "b" are allowed and "c" is not.
    return models.isEmpty() || name == model || models.contains(name);
}

// Gives a pointer into providers, valid only while this config lives and its list is unchanged. An
// unknown name gives null; it does not fall back to the default provider.
const KMirvaneProvider* KMirvaneConfig::provider(const QString& name) const
{
    const QString wanted = name.isEmpty() ? defaultProvider : name;
    for (const KMirvaneProvider& p : providers) {
        if (p.name == wanted)
            return &p;
    }
    return nullptr;
}

KMirvaneConfig KMirvaneConfig::load()
{
    bool named = false;
    const QString path = configFile(&named);
    return load(path, named);
}

KMirvaneConfig KMirvaneConfig::load(const QString& path, bool required)
{
    QFile file(path);
    KMirvaneConfig config;
    // A missing file is read as "{}", so it goes through the same code as a real one and ends up
    // with a single offline provider named "default".
    if (!file.exists()) {
        // Only the usual place may be empty; a file that was asked for must be there.
        config = fromJson("{}", path);
        // Set after fromJson, whose result replaces the whole config, error included.
        if (required)
            config.error = QStringLiteral("the configuration file %1 named by MIRVANE_CONFIG does "
                                          "not exist")
                               .arg(path);
    } else if (!file.open(QIODevice::ReadOnly)) {
        // Nothing is parsed on this path, so the file name has to be set here, and the config is
        // left without the provider that even an empty file gets.
        config.file = path;
        config.error = QStringLiteral("cannot read the configuration file %1: %2")
                           .arg(path, file.errorString());
    } else {
        config = fromJson(file.readAll(), path);
    }
    // Set last for the same reason: a value given before the branches would be lost when
    // fromJson's result is assigned.
    config.required = required;
    return config;
}

// Text that does not parse, or is not an object, returns at once with an error and no provider
// read. From there on reading continues past each wrong value, so that one error can list them
// all. Callers have to look at error, since filled fields do not mean the file was usable.
KMirvaneConfig KMirvaneConfig::fromJson(const QByteArray& text, const QString& path)
{
    KMirvaneConfig config;
    config.file = path;
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(text, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        config.error =
            QStringLiteral("the configuration file %1 is not valid JSON: %2 at offset %3")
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
    const Reader top{o, QString(), &problems};
    top.warnUnknown(path, true, &config.warnings);

    top.text("service_base_url", &config.serviceBaseUrl);
    top.text("service_api_key_env", &config.serviceApiKeyEnv);
    top.number("history_limit", &config.historyLimit, 0, 10000);
    // At least one worker, because with none the client would queue requests that nobody serves.
    // "max_queued" may be 0: with 4 workers all serving, the client then counts 0 available and 0
    // waiting, and refuses the next request as busy.
    top.number("max_workers", &config.maxWorkers, 1, 256);
    top.number("context_chars", &config.contextChars, 0, 100000000);
    top.number("max_queued", &config.maxQueued, 0, 1000000);
    // Unlike the base URL of an "openai" provider, this one may stay empty.
    if (!config.serviceBaseUrl.isEmpty() && !isServiceUrl(config.serviceBaseUrl))
        problems << QStringLiteral("\"service_base_url\" must be an http or https URL");
    config.serviceBaseUrl = withoutTrailingSlash(config.serviceBaseUrl);
    top.text("default_provider", &config.defaultProvider);

    const QJsonValue named = o.value(QLatin1String("providers"));
    if (Reader::absent(named)) {
        // The single-provider form: the top-level keys are the one provider, "default".
        const KMirvaneProvider single =
            top.provider(QStringLiteral("default"), KMirvaneProvider(), QStringLiteral("offline"));
        config.providers << single;
        if (config.defaultProvider.isEmpty())
            config.defaultProvider = single.name;
        else if (config.defaultProvider != single.name)
            problems << QStringLiteral("\"default_provider\" names no provider: without "
                                       "\"providers\" the one provider is \"default\"");
    } else if (!named.isObject() || named.toObject().isEmpty()) {
        problems << QStringLiteral("\"providers\" must be an object of named providers");
    } else {
        // Named providers take the top-level keys as defaults, but not their checks.
        QStringList ignored;
        // Problems found here go to a list that is dropped, since an entry may override the value.
        // Each entry checks its merged result again, so a bad "base_url" inherited by "fast" is
        // reported as "providers.fast.base_url".
        const KMirvaneProvider defaults = Reader{o, QString(), &ignored}.provider(
            QString(), KMirvaneProvider(), QStringLiteral("offline"));
        const QJsonObject entries = named.toObject();
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            // The place ends with a dot because problem() puts the key directly after it:
            // "providers.fast." and "model" give "providers.fast.model".
            const QString place = QStringLiteral("providers.%1.").arg(it.key());
            if (!it.value().isObject()) {
                problems << QStringLiteral("\"providers.%1\" must be an object").arg(it.key());
                // The broken entry is left out of the list, so a "default_provider" that names it
                // is reported below as well.
                continue;
            }
            const QJsonObject entry = it.value().toObject();
            const Reader reader{entry, place, &problems};
            reader.warnUnknown(path, false, &config.warnings);
            config.providers << reader.provider(it.key(), defaults, QStringLiteral("openai"));
        }
        // A lone provider is the default without being named. With "fast" and "big" and no
        // "default_provider", the lookup below searches for an empty name, finds nothing and notes
        // the problem instead of choosing one.
        if (config.defaultProvider.isEmpty() && config.providers.size() == 1)
            config.defaultProvider = config.providers.first().name;
        else if (!config.provider(config.defaultProvider))
            problems << QStringLiteral("\"default_provider\" must name one of the providers");
    }

    // The default provider's values, for readers of the single-provider fields.
    if (const KMirvaneProvider* p = config.provider(QString())) {
        // Copied only once the default provider is settled. When it names nothing, these fields
        // keep their initial values and the error is set below.
        config.backend = p->backend;
        config.baseUrl = p->baseUrl;
        config.model = p->model;
        config.apiKeyEnv = p->apiKeyEnv;
        config.systemPrompt = p->systemPrompt;
        config.includeUsage = p->includeUsage;
    }
    // The pass-through's timeouts are the top-level ones in every form.
    top.number("connect_timeout_ms", &config.connectTimeoutMs, 1, 3600000);
    // With named providers, this second read is what reports a bad top-level timeout, as the
    // problems of the first were dropped.
    top.number("first_byte_timeout_ms", &config.firstByteTimeoutMs, 1, 3600000);
    top.number("idle_timeout_ms", &config.idleTimeoutMs, 1, 3600000);
    // In the single-provider form the timeouts are read twice from the same object, so an
    // "idle_timeout_ms" of 0 notes the same sentence twice; one is kept.
    problems.removeDuplicates();

    if (!problems.isEmpty())
        config.error = QStringLiteral("the configuration file %1 is not usable: %2")
                           .arg(path, problems.join(QStringLiteral("; ")));
    return config;
}
