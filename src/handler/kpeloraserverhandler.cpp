// The request handler in one file (about 500 lines, a fifth of them the 40-row action table):
// the binding, the table, the adapters and the stream callback share the file's internal-linkage
// helpers and log texts, and the table names the adapters directly.

#include "kpeloraserverhandler.h"

#include "jsonhelper.h"
#include "klibraries.h"
#include "kxloggerlite.h"

#include <QDir>
#include <QJsonObject>
#include <QJsonValue>
#include <QMap>
#include <QPointer>
#include <QString>
#include <QVariant>

#include <atomic>
#include <string>
#include <utility>

namespace {

// The plug-in's entry points, shared by every handler of the process. Only initMirvaneApi
// writes them, and nothing ever clears them: the loader keeps the plug-in loaded for the rest of
// the process. They are atomic because the two handlers may be built on two threads at once.
std::atomic<CreateChatClientFn> createChatClientFn{nullptr};
std::atomic<DestroyChatClientFn> destroyChatClientFn{nullptr};

const QString pluginName = QStringLiteral("mirvane");
const QString pluginFolder = QStringLiteral("./addons/");

// The function texts of the log lines (what the logging function is called; the free functions
// of this file carry the anonymous-namespace form of their name).
const QString initText = QStringLiteral("KPeloraServerHandler::init");
const QString sendChatMsgText = QStringLiteral("KPeloraServerHandler::sendChatMsg");
const QString initMirvaneApiText = QStringLiteral("`anonymous-namespace'::initMirvaneApi");
const QString callCommonAiClientText = QStringLiteral("`anonymous-namespace'::callCommonAiClient");
const QString requestText = QStringLiteral("`anonymous-namespace'::request");
const QString streamCallbackText =
    QStringLiteral("`anonymous-namespace'::wrapStreamCallback::operator()");

const QString taskIdKey = QStringLiteral("taskId");

constexpr wchar_t mirvaneTag[] = L"Mirvane";

// True when a line of this subsystem would reach anyone; callers test it before they format a
// message, so a silenced logger costs no formatting on the per-piece path.
bool mirvaneLogEnabled()
{
    return KxLoggerLite::isEnabled(mirvaneTag);
}

// The subsystem's log line: the function text, one blank, the message.
void writeMirvaneLog(const QString& functionText, const QString& message)
{
    const QString line = functionText + QLatin1Char(' ') + message;
    KxLoggerLite::writeInfo(mirvaneTag, line.toStdWString());
}

// The folder that the plug-in's relative path is resolved against: $PELORA_ADDONS_BASE when set
// (tests pick a plug-in per process with it), otherwise the folder that holds the module itself.
QString addonsBase()
{
    const QByteArray base = qgetenv("PELORA_ADDONS_BASE");
    if (!base.isEmpty())
        return QDir(QString::fromLocal8Bit(base)).absolutePath();
    return KLibraries::folderOf(reinterpret_cast<const void*>(&addonsBase));
}

// Binds the plug-in's two entry points, loading it through the platform loader unless an
// earlier handler already did. library receives the loaded library only when this call is the
// one that completed the binding. True when both entry points are known.
bool initMirvaneApi(QSharedPointer<QLibrary>& library)
{
    if (createChatClientFn.load() && destroyChatClientFn.load())
        return true;

    KLibraries* const loader = KLibraries::getInstance();
    if (!loader)
        return false;

    KLibraries::setAddonsBase(addonsBase());
    const QString path = pluginFolder + pluginName;
    if (!loader->loadPluginByDllName(pluginName, pluginName, path)) {
        writeMirvaneLog(initMirvaneApiText, QStringLiteral("load fail"));
        return false;
    }

    QSharedPointer<QLibrary> loaded = loader->itemref(pluginName);
    if (!loaded) {
        writeMirvaneLog(initMirvaneApiText, QStringLiteral("dll NULL"));
        return false;
    }

    const auto create = reinterpret_cast<CreateChatClientFn>(loaded->resolve("CreateChatClient"));
    createChatClientFn.store(create);
    if (!create) {
        writeMirvaneLog(initMirvaneApiText, QStringLiteral("CreateChatClient NULL"));
        return false;
    }

    const auto destroy =
        reinterpret_cast<DestroyChatClientFn>(loaded->resolve("DestroyChatClient"));
    destroyChatClientFn.store(destroy);
    if (!destroy) {
        writeMirvaneLog(initMirvaneApiText, QStringLiteral("DestroyChatClient NULL"));
        return false;
    }

    library = std::move(loaded);
    return true;
}

// The request object: the "ext" argument's object, with "component" and "request_id" taken from
// the arguments and "api_ver" from the table row (when given). A missing argument reads as
// empty text. A request that came over IPC also names its connection ("connection_id",
// replacing any of "ext"): task ids are chosen by each client, so the plug-in matches a stop
// against the requests of the stop's own connection.
//
// Without "ext" (the usual request) the object is written as text and parsed once: one parse
// of the whole object costs a fraction of the allocations of inserting its members one by one.
QJsonObject buildRequest(const QVariantMap& argMap, const QMap<QString, QString>& contextMap,
                         const char* apiVersion)
{
    const QString ext = argMap.value(QStringLiteral("ext")).toString();
    const auto connection = contextMap.constFind(QStringLiteral("connectionId"));
    const bool hasConnection = connection != contextMap.constEnd();
    const QString component = argMap.value(QStringLiteral("component")).toString();
    const QString requestId = argMap.value(taskIdKey).toString();
    if (ext.isEmpty()) {
        // The keys in their sorted order, as the object keeps them; UTF-8 text, parsed as it is.
        QByteArray text;
        text.reserve(96 + component.size() + requestId.size());
        text += '{';
        if (apiVersion) {
            // A version of the table: digits and dots, nothing to escape.
            text += "\"api_ver\":\"";
            text += apiVersion;
            text += "\",";
        }
        text += "\"component\":";
        JsonHelper::appendString(text, component);
        if (hasConnection) {
            text += ",\"connection_id\":";
            JsonHelper::appendString(text, connection.value());
        }
        text += ",\"request_id\":";
        JsonHelper::appendString(text, requestId);
        text += '}';
        return JsonHelper::convertUtf8ToQJson(text);
    }
    QJsonObject object = JsonHelper::convertStringToQJson(ext);
    object.insert(QStringLiteral("component"), component);
    object.insert(QStringLiteral("request_id"), requestId);
    if (hasConnection)
        object.insert(QStringLiteral("connection_id"), connection.value());
    if (apiVersion)
        object.insert(QStringLiteral("api_ver"), QString::fromUtf8(apiVersion));
    return object;
}

// Adds the table row's HTTP route when the request asks for HTTP (boolean true only), brings no
// route of its own (a non-empty "api_path" or "api_method" wins, even alone) and the row has one.
void applyHttpRoute(const char* apiPath, const char* apiMethod, QJsonObject& object)
{
    if (object.value(QStringLiteral("use_http")) != QJsonValue(true))
        return;
    const auto given = [&object](const QString& key) {
        const QJsonValue value = object.value(key);
        return value.isString() && !value.toString().isEmpty();
    };
    if (given(QStringLiteral("api_path")) || given(QStringLiteral("api_method")))
        return;
    if (!apiPath || !apiMethod)
        return;
    object.insert(QStringLiteral("api_path"), QString::fromUtf8(apiPath));
    object.insert(QStringLiteral("api_method"), QString::fromUtf8(apiMethod));
}

// The data object: the "data" argument parsed as JSON text.
QJsonObject buildData(const QVariantMap& argMap)
{
    return JsonHelper::convertStringToQJson(argMap.value(QStringLiteral("data")).toString());
}

// The stream callback that the plug-in calls once per piece of its answer, on any thread. The
// first delivered piece goes to the request's callback, every later one to the handler's
// IKPeloraServer with the request's context. Pieces that arrive after the handler is gone are
// dropped. Returns the piece's flag unchanged.
//
// The guarded pointer alone cannot tell a plug-in thread that the handler is still there: it may
// be read just before another thread destroys the handler. So every piece holds a pass of the
// handler's delivery gate for as long as it reads the pointer and hands the result on, and the
// handler closes the gate (waiting for such a pass) before it goes.
IMirvaneClient::StreamCallback wrapStreamCallback(kpelora::ResultCallback callback,
                                                  const kpelora::KPeloraPushArg& arg,
                                                  const QVariantMap& argMap,
                                                  QPointer<KPeloraServerHandler> handler,
                                                  const QString& action)
{
    std::shared_ptr<KPeloraDeliveryGate> gate = handler ? handler->deliveries() : nullptr;
    return [callback = std::move(callback), context = arg.contextMap,
            taskId = argMap.value(taskIdKey), handler = std::move(handler), action, first = true,
            gate = std::move(gate), routed = false,
            route = IKPeloraPiecePush::Route()](QJsonValue piece, bool finished) mutable {
        const KPeloraDeliveryGate::Pass pass(gate.get());
        if (!pass)
            return finished;
        KPeloraServerHandler* const target = handler.data();
        if (!target || !target->server())
            return finished;

        if (mirvaneLogEnabled())
            writeMirvaneLog(streamCallbackText,
                            QStringLiteral("wrapperSingleResult action: ") + action
                                + QStringLiteral(", tasktId: ") + taskId.toString());
        // A last piece with an "error" object is a failed request: one warning, with what
        // tells it apart and its code only (the error's message may repeat what a service
        // said, so it stays out).
        const QJsonObject object = piece.toObject();
        if (finished) {
            const QJsonValue error = object.value(QStringLiteral("error"));
            if (error.isObject()) {
                const QJsonValue status = error.toObject().value(QStringLiteral("status"));
                KxLoggerLite::writeWarning(
                    mirvaneTag,
                    (streamCallbackText + QStringLiteral(" request failed: action ") + action
                     + QStringLiteral(", request id ") + taskId.toString()
                     + QStringLiteral(", error ")
                     + error.toObject().value(QStringLiteral("code")).toString()
                     + (status.isDouble() ? QStringLiteral(", status %1").arg(status.toInt())
                                          : QString()))
                        .toStdWString());
            }
        }

        // A later piece to a server that pushes pieces itself goes without its result record.
        if (!first) {
            if (IKPeloraPiecePush* const push = target->piecePush()) {
                if (!routed) {
                    route = push->routeOf(context);
                    routed = true;
                }
                push->pushPiece(route, object, taskId, finished);
                return finished;
            }
        }

        kpelora::KPeloraIpcResult result;
        result.resultMap.insert(QStringLiteral("data"), JsonHelper::convertQJsonToString(object));
        result.resultMap.insert(taskIdKey, taskId);
        result.resultMap.insert(QStringLiteral("msg_finished"), finished);
        result.state = kpelora::StatePiece;

        if (first) {
            first = false;
            if (callback)
                callback(result);
        } else {
            kpelora::KPeloraPushResult pushed;
            pushed.state = result.state;
            pushed.resultMap = result.resultMap;
            pushed.contextMap = context;
            target->server()->responseChatMsg(pushed, callback);
        }
        return finished;
    };
}

// The answer to a request that cannot reach the plug-in: one refusal, so that a caller waiting
// for its first result (a remote one) is not left waiting for ever.
void refuse(const kpelora::ResultCallback& callback)
{
    if (callback)
        callback(kpelora::KPeloraIpcResult(kpelora::StateRefused));
}

// The common plug-in call of 39 actions; the first five parameters come from the table row.
void callCommonAiClient(const char* component, const char* action, const char* apiVersion,
                        const char* apiPath, const char* apiMethod, KPeloraServerHandler* handler,
                        const kpelora::KPeloraPushArg& arg, kpelora::ResultCallback callback)
{
    if (!handler || !handler->chatClient()) {
        if (mirvaneLogEnabled())
            writeMirvaneLog(callCommonAiClientText,
                            QStringLiteral("%1:%2 handler is nullptr")
                                .arg(QString::fromUtf8(component), QString::fromUtf8(action)));
        refuse(callback);
        return;
    }

    const kpelora::KPeloraArgBase working(arg);
    QJsonObject requestObject = buildRequest(working.argMap, arg.contextMap, apiVersion);
    applyHttpRoute(apiPath, apiMethod, requestObject);
    const QJsonObject dataObject = buildData(working.argMap);

    IMirvaneClient::StreamCallback stream =
        wrapStreamCallback(std::move(callback), arg, working.argMap,
                           QPointer<KPeloraServerHandler>(handler), QString::fromUtf8(action));
    handler->chatClient()->invoke(component, action, QJsonValue(requestObject),
                                  QJsonValue(dataObject), std::move(stream));
}

// The pass-through of "__request__": component and action come from the data's
// "__event_type__" and "__action__", which are taken out before the data goes on.
void request(KPeloraServerHandler* handler, const kpelora::KPeloraPushArg& arg,
             kpelora::ResultCallback callback)
{
    if (!handler || !handler->chatClient()) {
        if (mirvaneLogEnabled())
            writeMirvaneLog(requestText, QStringLiteral("%1 handler is nullptr").arg(requestText));
        refuse(callback);
        return;
    }

    const kpelora::KPeloraArgBase working(arg);
    const QJsonObject requestObject = buildRequest(working.argMap, arg.contextMap, nullptr);
    QJsonObject dataObject = buildData(working.argMap);

    const QString eventTypeKey = QStringLiteral("__event_type__");
    const QString actionKey = QStringLiteral("__action__");
    const QString eventType = dataObject.value(eventTypeKey).toString();
    const QString action = dataObject.value(actionKey).toString();
    dataObject.remove(eventTypeKey);
    dataObject.remove(actionKey);

    const QByteArray component = eventType.toUtf8();
    const QByteArray actionText = action.toUtf8();
    IMirvaneClient::StreamCallback stream = wrapStreamCallback(
        std::move(callback), arg, working.argMap, QPointer<KPeloraServerHandler>(handler), action);
    handler->chatClient()->invoke(component.constData(), actionText.constData(),
                                  QJsonValue(requestObject), QJsonValue(dataObject),
                                  std::move(stream));
}

using ActionRoutine = std::function<void(KPeloraServerHandler*, const kpelora::KPeloraPushArg&,
                                         kpelora::ResultCallback)>;
using ActionTable = QMap<QString, ActionRoutine>;

// callCommonAiClient with the five texts of a table row bound. The texts are string literals.
ActionRoutine bindCommon(const char* component, const char* action, const char* apiVersion,
                         const char* apiPath, const char* apiMethod)
{
    return [=](KPeloraServerHandler* handler, const kpelora::KPeloraPushArg& arg,
               kpelora::ResultCallback callback) {
        callCommonAiClient(component, action, apiVersion, apiPath, apiMethod, handler, arg,
                           std::move(callback));
    };
}

// The module's whole vocabulary of actions: 40 names, 39 bound to the common plug-in call with
// the row's component, version and (for 24) HTTP route, and the pass-through "__request__".
ActionTable buildActionTable()
{
    struct Row
    {
        const char* action;
        const char* component;
        const char* apiVersion;
        const char* apiPath;
        const char* apiMethod;
    };
    static const Row rows[] = {
        {"chat_file_chatimage_msg", "chat_file_completion", "0.2.0", "/api/v2/chatfile/chatimage",
         "POST"},
        {"paper_formatting", "chat_completion", "0.2.0", nullptr, nullptr},
        {"commit_task", "chat_completion", "0.2.0", nullptr, nullptr},
        {"get_chat_session", "session", "0.2.0", "/api/v2/session/create", "POST"},
        {"close_session", "session", "0.2.0", "/api/v2/session/close", "POST"},
        {"get_user_sess_list", "session", "0.2.0", "/api/v2/session/list", "POST"},
        {"send_completion_msg", "chat_completion", "0.2.0", "/api/v2/chat/completion", "POST"},
        {"stop_completion_msg", "chat_completion", "0.2.0", nullptr, nullptr},
        {"get_sess_msg_history", "chat_completion", "0.2.0", "/api/v2/session/message/list",
         "POST"},
        {"chat_msg_comment", "chat_completion", "0.2.0", "/api/v2/session/message/feedback",
         "POST"},
        {"delete_msg_history", "chat_completion", "0.2.0", "/api/v2/session/message/delete",
         "POST"},
        {"create_msg_history", "chat_completion", "0.2.0", "/api/v2/session/message/history",
         "POST"},
        {"instruction_create", "instruction_center", "0.2.0", "/api/v2/instruction/create", "POST"},
        {"instruction_edit", "instruction_center", "0.2.0", "/api/v2/instruction/edit", "POST"},
        {"instruction_delete", "instruction_center", "0.2.0", "/api/v2/instruction/delete", "POST"},
        {"instruction_details", "instruction_center", "0.2.0", "/api/v2/instruction/details",
         "POST"},
        {"instruction_manager_update", "instruction_center", "0.2.0",
         "/api/v2/instruction/manager/update", "POST"},
        {"instruction_manager_list", "instruction_center", "0.2.0",
         "/api/v2/instruction/manager/list", "POST"},
        {"instruction_composition", "instruction_center", "0.2.0",
         "/api/v2/instruction/composition", "POST"},
        {"instruction_list", "instruction_center", "0.2.0", "/api/v2/instruction/list", "POST"},
        {"instruction_operation", "instruction_center", "0.2.0", "/api/v2/instruction/operation",
         "POST"},
        {"instruction_category", "instruction_center", "0.2.0", "/api/v2/instruction/category",
         "POST"},
        {"instruction_apply", "instruction_center", "0.2.0", "/api/v2/instruction/apply", "POST"},
        {"send_completion_sht_msg", "chat_completion", "0.1.1", nullptr, nullptr},
        {"chat_file_create_msg", "chat_file_completion", "0.2.0", "/api/v2/chatfile/create",
         "POST"},
        {"chat_file_chatpdf_msg", "chat_file_completion", "0.2.0", "/api/v2/chatfile/chatpdf",
         "POST"},
        {"chat_file_chatdoc_msg", "chat_file_completion", "0.2.0", "/api/v2/chatfile/chatdoc",
         "POST"},
        {"chat_file_chatarticle_msg", "chat_file_completion", "0.2.0",
         "/api/v2/chatfile/chatarticle", "POST"},
        {"chat_sht_feedback", "chat_completion", "0.2.0", nullptr, nullptr},
        {"chat_sht_create_msg", "chat_sht_completion", "0.2.0", nullptr, nullptr},
        {"chat_sht_insight_msg", "chat_sht_completion", "0.2.0", nullptr, nullptr},
        {"get_preset_q_list", "command", "0.1.1", nullptr, nullptr},
        {"get_prompt_tpl_list", "command", "0.1.1", nullptr, nullptr},
        {"get_guess_tpl_list", "command", "0.1.1", nullptr, nullptr},
        {"get_guide_content", "command", "0.1.1", nullptr, nullptr},
        {"sht_data_structured", "command", "0.2.0", nullptr, nullptr},
        {"chat_image_generate_create", "chat_image_completion", "0.2.0", nullptr, nullptr},
        {"chat_image_generate_query", "chat_image_completion", "0.2.0", nullptr, nullptr},
        {"chat_image_theme_config", "chat_image_completion", "0.2.0", nullptr, nullptr},
    };

    ActionTable table;
    table.insert(QStringLiteral("__request__"), &request);
    for (const Row& row : rows)
        table.insert(
            QString::fromLatin1(row.action),
            bindCommon(row.component, row.action, row.apiVersion, row.apiPath, row.apiMethod));
    return table;
}

} // namespace

void KPeloraServerHandler::ChatClientDeleter::operator()(IMirvaneClient* client) const
{
    if (const DestroyChatClientFn destroy = destroyChatClientFn.load())
        destroy(client);
}

KPeloraServerHandler::KPeloraServerHandler(IKPeloraServer* server)
    : QObject(nullptr)
    , m_server(server)
    , m_piecePush(dynamic_cast<IKPeloraPiecePush*>(server))
    , m_inited(false)
    , m_deliveries(std::make_shared<KPeloraDeliveryGate>())
{
    init();
}

KPeloraServerHandler::~KPeloraServerHandler()
{
    // The client goes back to the plug-in before the library reference; a piece the plug-in
    // delivers meanwhile (while it cancels) still arrives. Then the gate closes: it waits for a
    // piece being delivered right now, and every later one is dropped before it reads anything
    // of this handler, even from a plug-in thread that "DestroyChatClient" did not join.
    // At the end of a Windows process the plug-in's threads are gone before this runs, and
    // handing the client back would wait for them forever: it is left to the system.
    if (KLibraries::processIsEnding()) {
        (void)m_chatClient.release();
        return;
    }
    m_chatClient.reset();
    m_library.reset();
    m_deliveries->close();
}

void KPeloraServerHandler::init()
{
    if (m_inited)
        return;
    m_inited = true;

    initMirvaneApi(m_library);
    // Only "CreateChatClient" matters here: a plug-in without "DestroyChatClient" still gives
    // clients (which are then never destroyed).
    if (const CreateChatClientFn create = createChatClientFn.load())
        m_chatClient.reset(create());

    writeMirvaneLog(initText, QString());
}

IMirvaneClient* KPeloraServerHandler::chatClient() const
{
    return m_chatClient.get();
}

IKPeloraServer* KPeloraServerHandler::server() const
{
    return m_server;
}

IKPeloraPiecePush* KPeloraServerHandler::piecePush() const
{
    return m_piecePush;
}

const std::shared_ptr<KPeloraDeliveryGate>& KPeloraServerHandler::deliveries() const
{
    return m_deliveries;
}

void KPeloraServerHandler::sendChatMsg(const kpelora::KPeloraPushArg& arg,
                                       kpelora::ResultCallback callback)
{
    static const ActionTable table = buildActionTable();

    // The routine is used in place: a copy of the bound row would be one allocation per call.
    const ActionTable::const_iterator entry = table.constFind(arg.action);
    if (entry != table.constEnd() && entry.value()) {
        const ActionRoutine& routine = entry.value();
        if (mirvaneLogEnabled())
            writeMirvaneLog(
                sendChatMsgText,
                QStringLiteral("%1 action: %2, tasktId: %3")
                    .arg(sendChatMsgText, arg.action, arg.argMap.value(taskIdKey).toString()));
        routine(this, arg, std::move(callback));
        return;
    }

    if (mirvaneLogEnabled())
        writeMirvaneLog(
            sendChatMsgText,
            QStringLiteral("%1 failedOnInvalidParameters, action: %2, tasktId: %3")
                .arg(sendChatMsgText, arg.action, arg.argMap.value(taskIdKey).toString()));
    refuse(callback);
}
