// Runs one binding scenario in a fresh process (the plug-in binding is process-wide) and prints
// what happened as one JSON object on standard output. The plug-in is the one under
// $PELORA_ADDONS_BASE.
//
//   pelora_binding_probe handlers N   builds N handlers one after another, sends each a table
//                                     action and "__request__", then destroys them in reverse
//   pelora_binding_probe request      calls the export request with a table action and with an
//                                     unknown one

#include "kpeloraserverforprocess.h"
#include "pelora.h"
#include "kpeloraserverhandler.h"

#include "klibraries.h"
#include "testplugins.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QVariant>

#include <cstdio>
#include <memory>
#include <vector>

namespace {

// Takes the file name from the library that KLibraries has on record, so that the counters read
// are those of the plug-in the handlers use. Null when there is no such library.
std::unique_ptr<testplugins::PluginAccess> pluginAccess()
{
    const QSharedPointer<QLibrary> library =
        KLibraries::getInstance()->itemref(QStringLiteral("mirvane"));
    if (!library)
        return nullptr;
    return std::make_unique<testplugins::PluginAccess>(library->fileName());
}

// Without a plug-in the object stays empty, so a reader can tell "none loaded" from counters that
// are zero.
QJsonObject counters()
{
    QJsonObject object;
    if (const auto plugin = pluginAccess()) {
        for (const char* name : {"created", "destroyed", "invokes"})
            object.insert(QString::fromLatin1(name), plugin->counter(name));
    }
    return object;
}

QJsonArray toJson(const QStringList& lines)
{
    return QJsonArray::fromStringList(lines);
}

// Reports only the keys of resultMap, so the output does not depend on the values a plug-in puts
// there.
QJsonObject toJson(const kpelora::KPeloraIpcResult& result)
{
    QJsonObject object;
    object.insert(QStringLiteral("state"), result.state);
    object.insert(QStringLiteral("keys"), QJsonArray::fromStringList(result.resultMap.keys()));
    return object;
}

kpelora::KPeloraPushArg makeArg(const QString& action, const QString& taskId, const QString& data)
{
    kpelora::KPeloraPushArg arg;
    arg.action = action;
    arg.argMap.insert(QStringLiteral("taskId"), taskId);
    arg.argMap.insert(QStringLiteral("data"), data);
    return arg;
}

// Sends one request straight to the handler (the simple plug-ins answer inside invoke) and
// reports the results and the lines it logged.
QJsonObject send(KPeloraServerHandler& handler, testplugins::LogCapture& log,
                 const kpelora::KPeloraPushArg& arg)
{
    // Throws away what was logged earlier, so that "lines" below holds only what this request
    // caused.
    log.take();
    QJsonArray results;
    // results is a local captured by reference, so this works only with plug-ins that answer
    // before sendChatMsg returns; a later answer would write to an array that no longer exists.
    handler.sendChatMsg(arg, [&results](const kpelora::KPeloraIpcResult& result) {
        results.append(toJson(result));
    });
    QJsonObject object;
    object.insert(QStringLiteral("results"), results);
    object.insert(QStringLiteral("lines"), toJson(log.take()));
    return object;
}

QJsonObject runHandlers(int count, testplugins::LogCapture& log)
{
    // All handlers are kept until the last one is built, so they exist side by side as the
    // scenario needs. Holding them by pointer keeps each handler in place when the vector grows.
    std::vector<std::unique_ptr<KPeloraServerHandler>> handlers;
    QJsonArray built;
    for (int i = 0; i < count; ++i) {
        log.take();
        handlers.push_back(
            std::make_unique<KPeloraServerHandler>(KPeloraServerForProcess::instance()));
        KPeloraServerHandler& handler = *handlers.back();
        QJsonObject object;
        // Taken right after construction and before any request, so these are the constructor's
        // lines alone.
        object.insert(QStringLiteral("lines"), toJson(log.take()));
        object.insert(QStringLiteral("client"), handler.chatClient() != nullptr);
        // The address as hexadecimal text, "0" for no client. As the handlers are all alive at
        // this point, equal ids would mean a shared client and different ids one client each.
        object.insert(QStringLiteral("clientId"),
                      QString::number(reinterpret_cast<quintptr>(handler.chatClient()), 16));
        object.insert(
            QStringLiteral("table"),
            send(handler, log,
                 makeArg(QStringLiteral("send_completion_msg"), QStringLiteral("p1"), QString())));
        object.insert(
            QStringLiteral("passThrough"),
            send(handler, log,
                 makeArg(QStringLiteral("__request__"), QStringLiteral("p2"),
                         QStringLiteral("{\"__event_type__\":\"e1\",\"__action__\":\"a1\"}"))));
        built.append(object);
    }

    // Each destruction: how many clients the plug-in had destroyed when the handler's QObject
    // part went, and whether the last one was this handler's.
    QJsonArray destroyed;
    while (!handlers.empty()) {
        std::unique_ptr<KPeloraServerHandler> handler = std::move(handlers.back());
        handlers.pop_back();
        // Has to be read before the handler is deleted. Afterwards the pointer serves for
        // comparison only.
        const void* client = handler->chatClient();
        int destroyedAtQObject = -1;
        // QObject emits destroyed from its own destructor, after that of the handler has run. With
        // two handlers and no client destroyed before, a 1 at the first destruction means that the
        // client went before the QObject part, and a 0 that it was still there. The value stays -1
        // when no plug-in can be reached.
        QObject::connect(handler.get(), &QObject::destroyed, [&destroyedAtQObject]() {
            if (const auto plugin = pluginAccess())
                destroyedAtQObject = plugin->counter("destroyed");
        });
        handler.reset();
        QJsonObject object;
        object.insert(QStringLiteral("destroyedAtQObject"), destroyedAtQObject);
        const auto plugin = pluginAccess();
        // Without the test for a null client, a handler that had none could match a null
        // lastDestroyed and count as a success.
        object.insert(QStringLiteral("lastDestroyedIsOwn"),
                      plugin && client && plugin->lastDestroyed() == client);
        destroyed.append(object);
    }

    QJsonObject out;
    out.insert(QStringLiteral("handlers"), built);
    out.insert(QStringLiteral("destructions"), destroyed);
    return out;
}

QJsonObject runRequest(testplugins::LogCapture& log)
{
    QJsonArray calls;
    for (const QString& action :
         {QStringLiteral("send_completion_msg"), QStringLiteral("no_such_action")}) {
        // Serves two ends: the number counts the calls, and its owners show whether anyone still
        // holds the callback, which captures a reference to it.
        auto calledInside = std::make_shared<int>(0);
        std::weak_ptr<int> alive = calledInside;
        const bool returned =
            request(makeArg(action, QStringLiteral("r1"), QString()),
                    [calledInside](const kpelora::KPeloraIpcResult&) { ++*calledInside; });
        // Read as soon as request has returned, so it counts only the calls made inside it.
        const int called = *calledInside;
        // The local reference has to go first, or the weak pointer could never expire. If it has
        // expired after this, no copy of the callback is left; if not, something still holds one.
        calledInside.reset();
        QJsonObject object;
        object.insert(QStringLiteral("returned"), returned);
        object.insert(QStringLiteral("calledInside"), called);
        object.insert(QStringLiteral("callbackReleased"), alive.expired());
        calls.append(object);
    }
    QJsonObject out;
    out.insert(QStringLiteral("calls"), calls);
    // The log is not emptied between the two calls, so these are the lines of both, in order.
    out.insert(QStringLiteral("lines"), toJson(log.take()));
    return out;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    // Made before either scenario starts, so that the lines of the first binding are captured too.
    testplugins::LogCapture log;

    QJsonObject out;
    if (args.value(1) == QLatin1String("handlers"))
        out = runHandlers(args.value(2).toInt(), log);
    else if (args.value(1) == QLatin1String("request"))
        out = runRequest(log);
    else
        return 2;
    // Read after the scenario has ended. For "handlers" that is after every handler was destroyed,
    // so created and destroyed can be compared. An unknown scenario has already left with exit
    // code 2 and printed nothing.
    out.insert(QStringLiteral("counters"), counters());

    const QByteArray text = QJsonDocument(out).toJson(QJsonDocument::Compact);
    std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()), stdout);
    return 0;
}
