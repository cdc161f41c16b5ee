// mirvane_call COMPONENT ACTION DATA-JSON: a helper process for the plug-in's tests. It loads
// the real plug-in through the real loader, creates a client, sends one request, prints every
// piece as one JSON line, destroys the client and exits 0 once the final piece has come.

#include "mirvaneplugin.h"

#include <QJsonDocument>

#include <condition_variable>
#include <cstdio>
#include <mutex>

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: mirvane_call COMPONENT ACTION DATA-JSON\n");
        return 2;
    }
    const MirvanePlugin plugin = MirvanePlugin::load();
    if (!plugin.error.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(plugin.error));
        return 1;
    }
    IMirvaneClient* client = plugin.create();
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    const QJsonObject request{{QStringLiteral("request_id"), QStringLiteral("call-1")}};
    client->invoke(
        argv[1], argv[2], request, QJsonDocument::fromJson(argv[3]).object(),
        [&](QJsonValue piece, bool last) {
            std::lock_guard<std::mutex> lock(mutex);
            std::printf("%s\n",
                        QJsonDocument(piece.toObject()).toJson(QJsonDocument::Compact).constData());
            std::fflush(stdout);
            if (last) {
                done = true;
                finished.notify_all();
            }
            return last;
        });
    {
        std::unique_lock<std::mutex> lock(mutex);
        finished.wait(lock, [&] { return done; });
    }
    plugin.destroy(client);
    return 0;
}
