/*
 * Keeps a parsed configuration and the backends built from it together as one snapshot, and swaps
 * the pair when the file's state on disk differs. There is no timer or file notification: a change
 * is noticed only inside current(). The mutex covers the check, the reload and the swap, while
 * choosing a backend needs only the snapshot the caller holds.
 */
#include "kmirvaneconfigwatch.h"

#include "kmirvanelog.h"
#include "kmirvaneofflinebackend.h"
#include "kmirvaneopenaibackend.h"

#include <QFileInfo>

namespace {

void logProblems(const KMirvaneConfig& config)
{
    if (!config.error.isEmpty())
        qCWarning(lcMirvane).noquote() << config.error;
    for (const QString& warning : config.warnings)
        qCWarning(lcMirvane).noquote() << warning;
}

} // namespace

// The file's state is taken in the initializer list, while initial is still whole; the body then
// moves it into the first snapshot.
KMirvaneConfigWatch::KMirvaneConfigWatch(KMirvaneConfig initial)
    : m_seen(stateOf(initial.file))
{
    logProblems(initial);
    m_current = make(std::move(initial));
}

KMirvaneConfigWatch::FileState KMirvaneConfigWatch::stateOf(const QString& file)
{
    FileState state;
    // An empty name and a missing file both give the default state (exists false, size -1). Two
    // looks at a missing file therefore compare equal, and its appearance counts as a change.
    if (file.isEmpty())
        return state;
    const QFileInfo info(file);
    state.exists = info.exists();
    if (state.exists) {
        state.modified = info.lastModified();
        state.size = info.size();
    }
    return state;
}

std::shared_ptr<const KMirvaneConfigWatch::Snapshot> KMirvaneConfigWatch::make(
    KMirvaneConfig config)
{
    auto snapshot = std::make_shared<Snapshot>();
    // An unusable configuration gets no backends; backendFor() checks the error before it touches
    // the map.
    if (config.error.isEmpty()) {
        for (const KMirvaneProvider& provider : config.providers) {
            std::shared_ptr<KMirvaneChatBackend> backend;
            if (provider.backend == KMirvaneProvider::Backend::OpenAi)
                backend = std::make_shared<KMirvaneOpenAiBackend>(provider);
            else
                backend = std::make_shared<KMirvaneOfflineBackend>();
            snapshot->backends.emplace(provider.name, std::move(backend));
        }
    }
    // The move has to come after the loop, which still reads config.providers.
    snapshot->config = std::move(config);
    return snapshot;
}

std::shared_ptr<const KMirvaneConfigWatch::Snapshot> KMirvaneConfigWatch::current()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const QString file = m_current->config.file;
    const bool required = m_current->config.required;
    const FileState now = stateOf(file);
    if (file.isEmpty() || now == m_seen)
        return m_current;
    // Noted before the load, so a broken file is read and logged once and not again at each call
    // until it changes.
    m_seen = now;
    KMirvaneConfig next = KMirvaneConfig::load(file, required);
    // Only a step from usable to unusable keeps the old snapshot. From unusable to unusable falls
    // through, so that requests report the newer error.
    if (!next.error.isEmpty() && m_current->config.error.isEmpty()) {
        qCWarning(lcMirvane).noquote()
            << QStringLiteral("the configuration file %1 changed but cannot be used, so the one "
                              "read before stays in effect: %2")
                   .arg(file, next.error);
        return m_current;
    }
    if (next.error.isEmpty())
        qCInfo(lcMirvane).noquote()
            << QStringLiteral("the configuration file %1 was read again").arg(file);
    logProblems(next);
    m_current = make(std::move(next));
    return m_current;
}

std::shared_ptr<KMirvaneChatBackend> KMirvaneConfigWatch::Snapshot::backendFor(
    const KMirvaneChatRequest& request, KMirvaneFailure* failure) const
{
    if (!config.error.isEmpty()) {
        *failure = {QLatin1String(KMirvaneError::BadConfig), config.error, 0};
        return {};
    }
    const KMirvaneProvider* provider = config.provider(request.provider);
    if (!provider) {
        QStringList names;
        for (const KMirvaneProvider& p : config.providers)
            names << p.name;
        *failure = {
            QLatin1String(KMirvaneError::BadData),
            QStringLiteral("\"provider\" names no configured provider: \"%1\" (there are: %2)")
                .arg(request.provider, names.join(QStringLiteral(", "))),
            0};
        return {};
    }
    if (!request.model.isEmpty() && !provider->allowsModel(request.model)) {
        *failure = {
            QLatin1String(KMirvaneError::BadData),
            QStringLiteral("\"model\" is not one of the models of the provider \"%1\": \"%2\"")
                .arg(provider->name, request.model),
            0};
        return {};
    }
    // at() throws for an unknown name, but make() added an entry for every provider whenever the
    // error is empty, as was checked above.
    return backends.at(provider->name);
}

QString KMirvaneConfigWatch::Snapshot::backendName() const
{
    KMirvaneFailure ignored;
    const std::shared_ptr<KMirvaneChatBackend> backend = backendFor({}, &ignored);
    return backend ? backend->name() : QStringLiteral("offline");
}
