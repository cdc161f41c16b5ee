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

KMirvaneConfigWatch::KMirvaneConfigWatch(KMirvaneConfig initial)
    : m_seen(stateOf(initial.file))
{
    logProblems(initial);
    m_current = make(std::move(initial));
}

KMirvaneConfigWatch::FileState KMirvaneConfigWatch::stateOf(const QString& file)
{
    FileState state;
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

std::shared_ptr<const KMirvaneConfigWatch::Snapshot> KMirvaneConfigWatch::make(KMirvaneConfig config)
{
    auto snapshot = std::make_shared<Snapshot>();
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
    m_seen = now;
    KMirvaneConfig next = KMirvaneConfig::load(file, required);
    if (!next.error.isEmpty() && m_current->config.error.isEmpty()) {
        qCWarning(lcMirvane).noquote()
            << QStringLiteral("the configuration file %1 changed but cannot be used, so the one "
                              "read before stays in effect: %2")
                   .arg(file, next.error);
        return m_current;
    }
    if (next.error.isEmpty())
        qCInfo(lcMirvane).noquote() << QStringLiteral("the configuration file %1 was read again").arg(file);
    logProblems(next);
    m_current = make(std::move(next));
    return m_current;
}
