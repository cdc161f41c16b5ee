#ifndef MIRVANEPLUGIN_H
#define MIRVANEPLUGIN_H

#include "imirvaneclient.h"
#include "klibraries.h"

#include <QJsonObject>
#include <QList>
#include <QStringList>

#include <atomic>
#include <memory>
#include <mutex>

// The real plug-in, loaded through the platform loader exactly as the module loads it
// ("./addons/mirvane" against $PELORA_ADDONS_BASE), and its two entry points.
struct MirvanePlugin
{
    CreateChatClientFn create = nullptr;
    DestroyChatClientFn destroy = nullptr;
    QString error;

    static MirvanePlugin load()
    {
        MirvanePlugin plugin;
        KLibraries* loader = KLibraries::getInstance();
        KLibraries::setAddonsBase(qEnvironmentVariable("PELORA_ADDONS_BASE"));
        const QString name = QStringLiteral("mirvane");
        if (!loader->loadPluginByDllName(name, name, QStringLiteral("./addons/") + name)) {
            plugin.error = QStringLiteral("the loader cannot load ./addons/mirvane");
            return plugin;
        }
        const QSharedPointer<QLibrary> library = loader->itemref(name);
        plugin.create = reinterpret_cast<CreateChatClientFn>(library->resolve("CreateChatClient"));
        plugin.destroy =
            reinterpret_cast<DestroyChatClientFn>(library->resolve("DestroyChatClient"));
        if (!plugin.create || !plugin.destroy)
            plugin.error = QStringLiteral("the plug-in lacks an entry point");
        return plugin;
    }
};

// Collects the pieces of one request, from whatever thread the plug-in delivers them on.
// Standard mutexes only, so that the thread sanitizer sees every hand-over.
class PieceRecorder : public std::enable_shared_from_this<PieceRecorder>
{
public:
    struct Piece
    {
        QJsonObject object;
        bool last = false;
    };

    // The callback holds the recorder, which must be made by std::make_shared: the plug-in may
    // still be inside a call when the test has seen its final piece.
    IMirvaneClient::StreamCallback callback()
    {
        return [self = shared_from_this(), this](QJsonValue piece, bool last) {
            // Two calls at once for one request would meet here.
            const bool overlap = m_inside.fetch_add(1) != 0;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_closed)
                    ++m_afterClose;
                if (overlap)
                    ++m_overlaps;
                m_pieces.append({piece.toObject(), last});
            }
            m_inside.fetch_sub(1);
            return last;
        };
    }

    QList<Piece> pieces() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_pieces;
    }
    int count() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_pieces.size();
    }
    int finals() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        int n = 0;
        for (const Piece& p : m_pieces)
            n += p.last ? 1 : 0;
        return n;
    }
    bool finished() const { return finals() > 0; }
    QJsonObject lastPiece() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_pieces.isEmpty() ? QJsonObject() : m_pieces.last().object;
    }
    QString errorCode() const
    {
        return lastPiece()
            .value(QLatin1String("error"))
            .toObject()
            .value(QLatin1String("code"))
            .toString();
    }
    QString deltas() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        QString text;
        for (const Piece& p : m_pieces)
            text += p.object.value(QLatin1String("delta")).toString();
        return text;
    }
    // From now on every piece counts as arriving too late.
    void close()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
    }
    int afterClose() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_afterClose;
    }
    int overlaps() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_overlaps;
    }
    // True when exactly one piece is final, and it is the last one.
    bool endsOnce() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        int n = 0;
        for (const Piece& p : m_pieces)
            n += p.last ? 1 : 0;
        return n == 1 && m_pieces.last().last;
    }

private:
    mutable std::mutex m_mutex;
    QList<Piece> m_pieces;
    std::atomic<int> m_inside{0};
    int m_overlaps = 0;
    int m_afterClose = 0;
    bool m_closed = false;
};

#endif // MIRVANEPLUGIN_H
