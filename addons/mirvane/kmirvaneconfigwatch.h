#ifndef KMIRVANECONFIGWATCH_H
#define KMIRVANECONFIGWATCH_H

#include "kmirvanechatbackend.h"
#include "kmirvaneconfig.h"

#include <QDateTime>

#include <map>
#include <memory>
#include <mutex>

// The configuration in effect and the chat backends made from it, one per provider.
//
// current() looks at the configuration file's modification time and size at each call; when
// they changed, it reads the file again, and the next request uses the new configuration. A new
// file that cannot be used leaves the one in effect as it is, with a logged warning (unless the
// one in effect is unusable too, in which case the newer error replaces it). What a snapshot
// holds never changes, so a request keeps the snapshot it started with even when the file
// changes under it. Problems of the file are logged once, when they are found. Thread-safe:
// every worker calls current().
class KMirvaneConfigWatch
{
public:
    struct Snapshot
    {
        KMirvaneConfig config;
        std::map<QString, std::shared_ptr<KMirvaneChatBackend>> backends; // by provider name

        // The backend that answers request: its provider (the default one when it names none),
        // with its model among the provider's models. Null when this configuration cannot
        // serve it; failure then says why (bad_config, or bad_data naming "provider" or
        // "model").
        std::shared_ptr<KMirvaneChatBackend> backendFor(const KMirvaneChatRequest& request,
                                                        KMirvaneFailure* failure) const;
        // The name of the default provider's backend, for pieces that mention it.
        QString backendName() const;
    };

    explicit KMirvaneConfigWatch(KMirvaneConfig initial);

    std::shared_ptr<const Snapshot> current();

private:
    struct FileState
    {
        bool exists = false;
        QDateTime modified;
        qint64 size = -1;
        bool operator==(const FileState& o) const
        {
            return exists == o.exists && modified == o.modified && size == o.size;
        }
    };
    static FileState stateOf(const QString& file);
    static std::shared_ptr<const Snapshot> make(KMirvaneConfig config);

    std::mutex m_mutex;
    std::shared_ptr<const Snapshot> m_current;
    FileState m_seen;
};

#endif // KMIRVANECONFIGWATCH_H
