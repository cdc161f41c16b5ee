// The request handler against real plug-ins: the action table, the adapters and the stream
// callback with the scripted plug-in in this process, and the plug-in binding in fresh helper
// processes (pelora_binding_probe), one per scenario.

#include "kpeloraresulthandoff.h"
#include "kpeloraserverforprocess.h"
#include "kpeloraserverhandler.h"

#include "klibraries.h"
#include "testplugins.h"

#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

using kpelora::KPeloraIpcResult;
using kpelora::KPeloraPushArg;

namespace {

// The expected log texts are compared whole, so the repeated function name and the spelling
// "tasktId" have to stay exactly as the handler writes them. Tests fill both places with one
// arg(action, taskId) call, which replaces them in a single pass, so a percent sign inside an
// action would not be taken for a place marker.
const QString sendChatMsgLine = QStringLiteral(
    "KPeloraServerHandler::sendChatMsg KPeloraServerHandler::sendChatMsg action: %1, tasktId: %2");
// Stands in place of sendChatMsgLine, not after it: refusesInexactNames expects this as the only
// line of a refused request.
const QString refusalLine = QStringLiteral("KPeloraServerHandler::sendChatMsg "
                                           "KPeloraServerHandler::sendChatMsg "
                                           "failedOnInvalidParameters, action: %1, tasktId: %2");
// Written once for each piece that the plug-in delivers while the handler lives. The action in it
// is the one handed to the plug-in, so for "__request__" it is the text taken from the data's
// "__action__" key.
const QString streamLine = QStringLiteral("`anonymous-namespace'::wrapStreamCallback::operator() "
                                          "wrapperSingleResult action: %1, tasktId: %2");
// The blank at the end belongs to the logged text; without it the comparisons in binding and the
// count in exportRefusesUnreadyHandler would fail.
const QString initLine = QStringLiteral("KPeloraServerHandler::init ");

// The "ext" and "data" arguments travel as JSON text inside the argument map, not as nested maps,
// so tests build them through this function.
QString json(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// Expected and recorded JSON are compared as parsed objects, which makes key order and white space
// irrelevant; that is why expected texts in the tables may run over two lines. Text that does not
// parse, or whose top level is not an object, gives an empty object.
QJsonObject object(const QString& text)
{
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

// Results as the request's callback saw them, with the thread of each call. Shared with the
// callback, which the plug-in may keep longer than a test function runs.
struct Collected
{
    // Guards both lists, because pieces are appended on a plug-in or requester thread while the
    // test function polls count() from its own.
    std::mutex mutex;
    QList<KPeloraIpcResult> results;
    // Entry i belongs to entry i of results. Tests read this list directly, so they do it only
    // after count() has shown the number of calls they wait for.
    QList<QThread*> threads;

    int count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return results.size();
    }
    // Returns a copy, so the caller can go on using the result after the lock is released and more
    // pieces arrive. The index must be below a number that count() has already returned.
    KPeloraIpcResult at(int i)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return results.at(i);
    }
};

// The returned callback holds its own share of collected, so a late call still finds the lists
// alive after the test function has dropped its pointer. Both appends happen under one lock, so no
// reader can see a result without its thread.
kpelora::ResultCallback collector(const std::shared_ptr<Collected>& collected)
{
    return [collected](const KPeloraIpcResult& result) {
        std::lock_guard<std::mutex> lock(collected->mutex);
        collected->results.append(result);
        collected->threads.append(QThread::currentThread());
    };
}

// The in-process server with a note of every later result that passes through it.
class NotingServer : public KPeloraServerForProcess
{
public:
    // The result is noted before it is forwarded, so once a later piece shows up in Collected it
    // is already in passed(); firstPieceToCallbackLaterOnesThroughServer relies on that order. The
    // inner block ends the lock before the base class runs, so the requester's callback is not
    // called with the mutex held.
    bool responseChatMsg(const kpelora::KPeloraPushResult& result,
                         const kpelora::ResultCallback& callback) override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_passed.append(result);
        }
        return KPeloraServerForProcess::responseChatMsg(result, callback);
    }

    QList<kpelora::KPeloraPushResult> passed()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_passed;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_passed.clear();
    }

private:
    std::mutex m_mutex;
    QList<kpelora::KPeloraPushResult> m_passed;
};

// Ends the plug-in's unjoined delivery thread when the test function leaves, however it leaves.
struct StopUnjoined
{
    // Not owned. The PluginAccess must outlive this guard, which holds for m_plugin because it
    // belongs to the test object and not to a test function.
    testplugins::PluginAccess* plugin;
    ~StopUnjoined() { plugin->stopUnjoined(); }
};

// A chat request whose answer the plug-in delivers from a thread nobody joins, one piece a
// millisecond until it is stopped.
KPeloraPushArg unjoinedChat(const QString& taskId)
{
    // The interval of 1 ms keeps pieces coming during whatever the test does next, so the
    // destruction of a handler or the end of a thread falls in the middle of the delivery. Callers
    // need a StopUnjoined in scope, since nothing in the request itself ends the stream.
    KPeloraPushArg arg;
    arg.action = QStringLiteral("send_completion_msg");
    arg.argMap.insert(QStringLiteral("taskId"), taskId);
    arg.argMap.insert(
        QStringLiteral("data"),
        json({{QStringLiteral("unjoined"), true}, {QStringLiteral("intervalMs"), 1}}));
    return arg;
}

} // namespace

// Most tests share one handler, bound once in initTestCase, and rely on init() to empty the
// plug-in's records, the server's notes and the log before each function and each data row. Tests
// about the handler's end build a handler and server of their own. Tests about loading the plug-in
// run in a helper process, because a complete binding is reused by later handlers of the same
// process and could not be tried again here.
class TestKPeloraServerHandler : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void metaObjectCast();
    void routesEveryAction_data();
    void routesEveryAction();
    void refusesInexactNames_data();
    void refusesInexactNames();
    void buildsTheRequestObject_data();
    void buildsTheRequestObject();
    void passThroughTakesRoutingFromData_data();
    void passThroughTakesRoutingFromData();
    void firstPieceToCallbackLaterOnesThroughServer();
    void streamCallbackReturnsTheFlag_data();
    void streamCallbackReturnsTheFlag();
    void requestWithoutTaskId();
    void pieceThatIsNotAnObject();
    void piecesAfterHandlerIsGoneAreDropped();
    void unjoinedPluginThreadOutlivesTheHandler();
    void requesterThreadEndsWhilePluginDelivers_data();
    void requesterThreadEndsWhilePluginDelivers();
    void binding_data();
    void binding();
    void exportRefusesUnreadyHandler_data();
    void exportRefusesUnreadyHandler();

private:
    // Sends arg and returns the one invoke that the plug-in recorded for it.
    QJsonObject sendAndRecord(const KPeloraPushArg& arg,
                              const kpelora::ResultCallback& callback = {});
    QJsonObject runProbe(const QString& plugin, const QStringList& arguments);

    // Declared before m_handler, which keeps a pointer to it: members are destroyed in reverse
    // order, so the server is still there when the handler goes.
    NotingServer m_server;
    std::unique_ptr<KPeloraServerHandler> m_handler;
    std::unique_ptr<testplugins::PluginAccess> m_plugin;
    std::unique_ptr<testplugins::LogCapture> m_log;
};

// The log capture comes first so that what the handler writes while binding goes into it and is
// discarded by the first init(). If a check fails here, Qt Test runs none of the test functions,
// which would all fail without a bound plug-in.
void TestKPeloraServerHandler::initTestCase()
{
    m_log = std::make_unique<testplugins::LogCapture>();
    m_handler = std::make_unique<KPeloraServerHandler>(&m_server);
    QVERIFY2(m_handler->chatClient(), "the scripted plug-in is bound");
    QCOMPARE(m_handler->server(), &m_server);
    // The file name is asked from the entry that KLibraries holds as "mirvane" instead of being
    // built from a path, so that m_plugin looks at the very library file this process has
    // registered.
    const QSharedPointer<QLibrary> library =
        KLibraries::getInstance()->itemref(QStringLiteral("mirvane"));
    QVERIFY(library);
    m_plugin = std::make_unique<testplugins::PluginAccess>(library->fileName());
}

// Runs before every data row as well as every plain test. It can only remove what has already
// arrived: a piece delivered later would land in the next test's log, which is why tests wait for
// their pieces before they return.
void TestKPeloraServerHandler::init()
{
    m_plugin->reset();
    m_server.clear();
    m_log->take();
}

// The handler is destroyed while the log capture is still in place and m_server is still alive;
// the capture is given up only afterwards.
void TestKPeloraServerHandler::cleanupTestCase()
{
    m_handler.reset();
    m_log.reset();
}

// Records are emptied first, so the list afterwards describes this request alone. No record, or
// more than one, gives an empty object, which callers must check with isEmpty(). The records are
// read as soon as sendChatMsg returns, so the invoke has to happen inside that call. Without a
// callback the results go to a collector that nobody reads and that lives as long as the callback
// does.
QJsonObject TestKPeloraServerHandler::sendAndRecord(const KPeloraPushArg& arg,
                                                    const kpelora::ResultCallback& callback)
{
    m_plugin->reset();
    m_handler->sendChatMsg(arg, callback ? callback : collector(std::make_shared<Collected>()));
    const QJsonArray records = m_plugin->records();
    return records.size() == 1 ? records.first().toObject() : QJsonObject();
}

void TestKPeloraServerHandler::metaObjectCast()
{
    KPeloraServerHandler* const handler = m_handler.get();
    // qt_metacast returns a bare void pointer, so the address must already be that of the
    // IMirvaneNotify base. The inner cast moves the pointer to that base; casting the handler
    // straight to void* could give a different address.
    QCOMPARE(handler->qt_metacast("kpelora::IMirvaneNotify"),
             static_cast<void*>(static_cast<kpelora::IMirvaneNotify*>(handler)));
    QCOMPARE(handler->qt_metacast("KPeloraServerHandler"), static_cast<void*>(handler));
    QCOMPARE(handler->qt_metacast("QObject"), static_cast<void*>(handler));
    // The name must match in full: one letter more, or the class name without its namespace, gives
    // null.
    QCOMPARE(handler->qt_metacast("kpelora::IMirvaneNotifyX"), nullptr);
    QCOMPARE(handler->qt_metacast("IMirvaneNotify"), nullptr);
    // Starting from a QObject pointer, the cast can find the interface only through the
    // meta-object, so it covers the interface declaration as well as the class's list of
    // interfaces.
    QCOMPARE(qobject_cast<kpelora::IMirvaneNotify*>(static_cast<QObject*>(handler)),
             static_cast<kpelora::IMirvaneNotify*>(handler));
}

// The row's tag is also the action name that routesEveryAction sends, so tags must be the exact
// names. An empty apiPath means that the action has no route, and then neither a path nor a method
// may appear in the request.
void TestKPeloraServerHandler::routesEveryAction_data()
{
    QTest::addColumn<QString>("component");
    QTest::addColumn<QString>("apiVersion");
    QTest::addColumn<QString>("apiPath");

    const auto row = [](const char* action, const char* component, const char* version,
                        const char* path) {
        QTest::newRow(action) << QString::fromLatin1(component) << QString::fromLatin1(version)
                              << QString::fromLatin1(path);
    };
    // The pass-through has no fixed component and gets no version from the table. Its columns stay
    // empty, and the test takes the expected component and action from the data it sends.
    row("__request__", "", "", "");
    row("chat_file_chatimage_msg", "chat_file_completion", "0.2.0", "/api/v2/chatfile/chatimage");
    row("paper_formatting", "chat_completion", "0.2.0", "");
    row("commit_task", "chat_completion", "0.2.0", "");
    row("get_chat_session", "session", "0.2.0", "/api/v2/session/create");
    row("close_session", "session", "0.2.0", "/api/v2/session/close");
    row("get_user_sess_list", "session", "0.2.0", "/api/v2/session/list");
    row("send_completion_msg", "chat_completion", "0.2.0", "/api/v2/chat/completion");
    row("stop_completion_msg", "chat_completion", "0.2.0", "");
    row("get_sess_msg_history", "chat_completion", "0.2.0", "/api/v2/session/message/list");
    row("chat_msg_comment", "chat_completion", "0.2.0", "/api/v2/session/message/feedback");
    row("delete_msg_history", "chat_completion", "0.2.0", "/api/v2/session/message/delete");
    row("create_msg_history", "chat_completion", "0.2.0", "/api/v2/session/message/history");
    row("instruction_create", "instruction_center", "0.2.0", "/api/v2/instruction/create");
    row("instruction_edit", "instruction_center", "0.2.0", "/api/v2/instruction/edit");
    row("instruction_delete", "instruction_center", "0.2.0", "/api/v2/instruction/delete");
    row("instruction_details", "instruction_center", "0.2.0", "/api/v2/instruction/details");
    row("instruction_manager_update", "instruction_center", "0.2.0",
        "/api/v2/instruction/manager/update");
    row("instruction_manager_list", "instruction_center", "0.2.0",
        "/api/v2/instruction/manager/list");
    row("instruction_composition", "instruction_center", "0.2.0",
        "/api/v2/instruction/composition");
    row("instruction_list", "instruction_center", "0.2.0", "/api/v2/instruction/list");
    row("instruction_operation", "instruction_center", "0.2.0", "/api/v2/instruction/operation");
    row("instruction_category", "instruction_center", "0.2.0", "/api/v2/instruction/category");
    row("instruction_apply", "instruction_center", "0.2.0", "/api/v2/instruction/apply");
    // The version belongs to the action and not to its component: this is the one
    // "chat_completion" row with 0.1.1, and further down "sht_data_structured" is the one
    // "command" row with 0.2.0.
    row("send_completion_sht_msg", "chat_completion", "0.1.1", "");
    row("chat_file_create_msg", "chat_file_completion", "0.2.0", "/api/v2/chatfile/create");
    row("chat_file_chatpdf_msg", "chat_file_completion", "0.2.0", "/api/v2/chatfile/chatpdf");
    row("chat_file_chatdoc_msg", "chat_file_completion", "0.2.0", "/api/v2/chatfile/chatdoc");
    row("chat_file_chatarticle_msg", "chat_file_completion", "0.2.0",
        "/api/v2/chatfile/chatarticle");
    row("chat_sht_feedback", "chat_completion", "0.2.0", "");
    row("chat_sht_create_msg", "chat_sht_completion", "0.2.0", "");
    row("chat_sht_insight_msg", "chat_sht_completion", "0.2.0", "");
    row("get_preset_q_list", "command", "0.1.1", "");
    row("get_prompt_tpl_list", "command", "0.1.1", "");
    row("get_guess_tpl_list", "command", "0.1.1", "");
    row("get_guide_content", "command", "0.1.1", "");
    row("sht_data_structured", "command", "0.2.0", "");
    row("chat_image_generate_create", "chat_image_completion", "0.2.0", "");
    row("chat_image_generate_query", "chat_image_completion", "0.2.0", "");
    row("chat_image_theme_config", "chat_image_completion", "0.2.0", "");
}

void TestKPeloraServerHandler::routesEveryAction()
{
    QFETCH(QString, component);
    QFETCH(QString, apiVersion);
    QFETCH(QString, apiPath);
    const QString action = QString::fromLatin1(QTest::currentDataTag());
    const bool passThrough = action == QLatin1String("__request__");

    KPeloraPushArg arg;
    arg.action = action;
    arg.argMap.insert(QStringLiteral("taskId"), QStringLiteral("t-") + action);
    // Every row asks for HTTP, so a missing path or method can only come from the action having no
    // route, not from the request failing to ask for one.
    arg.argMap.insert(QStringLiteral("ext"), json({{QStringLiteral("use_http"), true}}));
    // With zero pieces the plug-in answers nothing, so the log can be compared at the end without
    // waiting and must hold the request line alone.
    QJsonObject data{{QStringLiteral("pieces"), 0}};
    // Only the pass-through reads its target from the data, so the two routing keys are added for
    // that row alone.
    if (passThrough) {
        data.insert(QStringLiteral("__event_type__"), QStringLiteral("e-route"));
        data.insert(QStringLiteral("__action__"), QStringLiteral("a-route"));
    }
    arg.argMap.insert(QStringLiteral("data"), json(data));

    const QJsonObject record = sendAndRecord(arg);
    QVERIFY2(!record.isEmpty(), "the action reaches the plug-in exactly once");
    const QJsonObject request = record.value(QStringLiteral("request")).toObject();

    QCOMPARE(record.value(QStringLiteral("component")).toString(),
             passThrough ? QStringLiteral("e-route") : component);
    QCOMPARE(record.value(QStringLiteral("action")).toString(),
             passThrough ? QStringLiteral("a-route") : action);
    QCOMPARE(request.value(QStringLiteral("api_ver")).toString(), apiVersion);
    // The comparison above cannot tell a missing version from an empty one, because toString()
    // gives empty text for both. This one requires the key to be absent for the pass-through and
    // present for all other actions.
    QCOMPARE(request.contains(QStringLiteral("api_ver")), !passThrough);
    QCOMPARE(request.value(QStringLiteral("api_path")).toString(), apiPath);
    // The method has no column of its own: it is "POST" exactly where a path is expected. The
    // contains() checks below then make sure that the keys are left out, not sent empty, for
    // actions without a route.
    QCOMPARE(request.value(QStringLiteral("api_method")).toString(),
             apiPath.isEmpty() ? QString() : QStringLiteral("POST"));
    QCOMPARE(request.contains(QStringLiteral("api_path")), !apiPath.isEmpty());
    QCOMPARE(request.contains(QStringLiteral("api_method")), !apiPath.isEmpty());
    QCOMPARE(m_log->take(),
             QStringList{sendChatMsgLine.arg(action, QStringLiteral("t-") + action)});
}

void TestKPeloraServerHandler::refusesInexactNames_data()
{
    QTest::addColumn<QString>("action");
    // A QVariant column, so that a row can leave the task id out (an invalid variant) or give one
    // that is not text. The "logged" column holds the form it must take in the log line.
    QTest::addColumn<QVariant>("taskId");
    QTest::addColumn<QString>("logged");

    QTest::newRow("letter case") << QStringLiteral("Send_completion_msg")
                                 << QVariant(QStringLiteral("t1")) << QStringLiteral("t1");
    QTest::newRow("leading blank") << QStringLiteral(" send_completion_msg")
                                   << QVariant(QStringLiteral("t2")) << QStringLiteral("t2");
    QTest::newRow("trailing blank") << QStringLiteral("send_completion_msg ")
                                    << QVariant(QStringLiteral("t3")) << QStringLiteral("t3");
    QTest::newRow("empty name") << QString() << QVariant(QStringLiteral("t4"))
                                << QStringLiteral("t4");
    QTest::newRow("unknown name, no task id")
        << QStringLiteral("no_such_action") << QVariant() << QString();
    // The pass-through name is matched as strictly as the table's names, so capitals are refused.
    // The number 42 is logged as the text "42".
    QTest::newRow("numeric task id")
        << QStringLiteral("__REQUEST__") << QVariant(42) << QStringLiteral("42");
}

void TestKPeloraServerHandler::refusesInexactNames()
{
    QFETCH(QString, action);
    QFETCH(QVariant, taskId);
    QFETCH(QString, logged);

    KPeloraPushArg arg;
    arg.action = action;
    // An invalid variant means that the key is not inserted at all; inserting it would test a
    // present key with an invalid value instead.
    if (taskId.isValid())
        arg.argMap.insert(QStringLiteral("taskId"), taskId);
    const auto collected = std::make_shared<Collected>();
    m_handler->sendChatMsg(arg, collector(collected));

    // There is no wait here on purpose: the refusal must run on the calling thread, inside
    // sendChatMsg, so an immediate look has to find it.
    QVERIFY2(collected->count() == 1, "the refusal arrives before sendChatMsg returns");
    QCOMPARE(collected->threads.first(), QThread::currentThread());
    // A refusal is state 4 with an empty map, so it carries no task id back, even in the rows
    // where the request had one.
    QCOMPARE(collected->at(0).state, 4);
    QVERIFY(collected->at(0).resultMap.isEmpty());
    QVERIFY2(m_plugin->records().isEmpty(), "a refused action never reaches the plug-in");
    QCOMPARE(m_log->take(), QStringList{refusalLine.arg(action, logged)});
}

void TestKPeloraServerHandler::buildsTheRequestObject_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QVariantMap>("argMap");
    QTest::addColumn<QString>("component");
    QTest::addColumn<QString>("request");
    QTest::addColumn<QString>("data");

    // Builds an argument map in which an invalid variant leaves its key out. Rows can thus tell an
    // argument that is absent from one that is there but empty, such as the ext text "{}".
    const auto args = [](const QVariant& ext, const QVariant& component, const QVariant& taskId,
                         const QVariant& data) {
        QVariantMap map;
        if (ext.isValid())
            map.insert(QStringLiteral("ext"), ext);
        if (component.isValid())
            map.insert(QStringLiteral("component"), component);
        if (taskId.isValid())
            map.insert(QStringLiteral("taskId"), taskId);
        if (data.isValid())
            map.insert(QStringLiteral("data"), data);
        return map;
    };
    const QString send = QStringLiteral("send_completion_msg");
    const QString chat = QStringLiteral("chat_completion");
    const QString useHttp = QStringLiteral("{\"use_http\":true}");
    const QString q1 = QStringLiteral("{\"q\":1}");

    // The ext object is the base of the request. The argument "c7" becomes component, the task id
    // "t1" becomes request_id, and the table adds version 0.2.0. Since use_http is true and ext
    // names no path or method, the table's path and "POST" are added too.
    QTest::newRow("worked example")
        << send << args(useHttp, QStringLiteral("c7"), QStringLiteral("t1"), q1) << chat
        << R"({"use_http":true,"component":"c7","request_id":"t1","api_ver":"0.2.0",
              "api_path":"/api/v2/chat/completion","api_method":"POST"})"
        << q1;
    QTest::newRow("no use_http: no route")
        << send << args(QStringLiteral("{}"), QStringLiteral("c7"), QStringLiteral("t1"), q1)
        << chat << R"({"component":"c7","request_id":"t1","api_ver":"0.2.0"})" << q1;
    // Only the JSON value true switches the route on. The string in this row and the number 1 in
    // the next are passed along unchanged but add neither path nor method.
    QTest::newRow("use_http as the string \"true\": no route")
        << send
        << args(QStringLiteral("{\"use_http\":\"true\"}"), QVariant(), QStringLiteral("t1"), q1)
        << chat << R"({"use_http":"true","component":"","request_id":"t1","api_ver":"0.2.0"})"
        << q1;
    QTest::newRow("use_http as the number 1: no route")
        << send << args(QStringLiteral("{\"use_http\":1}"), QVariant(), QStringLiteral("t1"), q1)
        << chat << R"({"use_http":1,"component":"","request_id":"t1","api_ver":"0.2.0"})" << q1;
    // The route is added as a pair or not at all. A path or a method from the caller suppresses
    // both table values, so "/mine" goes out without any api_method, and in the next row "GET"
    // goes out without any api_path.
    QTest::newRow("caller's own path wins, no method added")
        << send
        << args(QStringLiteral("{\"use_http\":true,\"api_path\":\"/mine\"}"), QVariant(),
                QStringLiteral("t1"), q1)
        << chat
        << R"({"use_http":true,"api_path":"/mine","component":"","request_id":"t1","api_ver":"0.2.0"})"
        << q1;
    QTest::newRow("caller's own method wins, no path added")
        << send
        << args(QStringLiteral("{\"use_http\":true,\"api_method\":\"GET\"}"), QVariant(),
                QStringLiteral("t1"), q1)
        << chat
        << R"({"use_http":true,"api_method":"GET","component":"","request_id":"t1","api_ver":"0.2.0"})"
        << q1;
    // An empty path is treated as if it were not given: the table's path replaces it and the
    // method is added as well.
    QTest::newRow("caller's empty path does not count")
        << send
        << args(QStringLiteral("{\"use_http\":true,\"api_path\":\"\"}"), QVariant(),
                QStringLiteral("t1"), q1)
        << chat << R"({"use_http":true,"component":"","request_id":"t1","api_ver":"0.2.0",
              "api_path":"/api/v2/chat/completion","api_method":"POST"})"
        << q1;
    QTest::newRow("row without a route")
        << QStringLiteral("stop_completion_msg")
        << args(useHttp, QVariant(), QStringLiteral("t1"), q1) << chat
        << R"({"use_http":true,"component":"","request_id":"t1","api_ver":"0.2.0"})" << q1;
    // These three fields are written after ext is read and replace what it holds: "z" gives way to
    // the empty component argument, "9" to the table's 0.1.1 and "r" to the task id "t1".
    QTest::newRow("ext cannot override component, request_id or api_ver")
        << QStringLiteral("get_preset_q_list")
        << args(QStringLiteral("{\"component\":\"z\",\"api_ver\":\"9\",\"request_id\":\"r\"}"),
                QVariant(), QStringLiteral("t1"), q1)
        << QStringLiteral("command") << R"({"component":"","request_id":"t1","api_ver":"0.1.1"})"
        << q1;
    // Two different components are in play: the argument "x" is only a field of the request, while
    // the plug-in is invoked with the table's "chat_completion".
    QTest::newRow("argument component is not the invoke component")
        << send << args(QVariant(), QStringLiteral("x"), QStringLiteral("t1"), q1) << chat
        << R"({"component":"x","request_id":"t1","api_ver":"0.2.0"})" << q1;
    // Text that is not JSON and JSON whose top level is an array both count as an empty object.
    // The request still goes out with its three fixed fields and empty data.
    QTest::newRow("malformed ext and data")
        << send
        << args(QStringLiteral("{not json"), QVariant(), QStringLiteral("t1"),
                QStringLiteral("[1]"))
        << chat << R"({"component":"","request_id":"t1","api_ver":"0.2.0"})"
        << QStringLiteral("{}");
    // A map stored in a QVariant has no text form, so it reads as empty text and then as an empty
    // object. The use_http inside is lost with it, so no route is added.
    QTest::newRow("ext and data as maps read as empty text")
        << send
        << args(QVariantMap{{QStringLiteral("use_http"), true}}, QVariant(), QStringLiteral("t1"),
                QVariantMap{{QStringLiteral("q"), 1}})
        << chat << R"({"component":"","request_id":"t1","api_ver":"0.2.0"})"
        << QStringLiteral("{}");
    // Missing arguments do not remove fields: component and request_id are still sent, each as an
    // empty string.
    QTest::newRow("no arguments at all")
        << send << QVariantMap() << chat << R"({"component":"","request_id":"","api_ver":"0.2.0"})"
        << QStringLiteral("{}");
}

void TestKPeloraServerHandler::buildsTheRequestObject()
{
    QFETCH(QString, action);
    QFETCH(QVariantMap, argMap);
    QFETCH(QString, component);
    QFETCH(QString, request);
    QFETCH(QString, data);

    KPeloraPushArg arg;
    arg.action = action;
    arg.argMap = argMap;
    // Kept to show at the end that the caller's arguments are unchanged, although the handler
    // builds a new request from ext and adds fields to it.
    const QVariantMap before = arg.argMap;
    const auto collected = std::make_shared<Collected>();
    const QJsonObject record = sendAndRecord(arg, collector(collected));
    QVERIFY(!record.isEmpty());

    QCOMPARE(record.value(QStringLiteral("component")).toString(), component);
    QCOMPARE(record.value(QStringLiteral("action")).toString(), action);
    QCOMPARE(record.value(QStringLiteral("request")).toObject(), object(request));
    QCOMPARE(record.value(QStringLiteral("data")).toObject(), object(data));
    QCOMPARE(arg.argMap, before);
    // The scripted plug-in answers with one piece by default; let it arrive before moving on.
    QTRY_COMPARE_WITH_TIMEOUT(collected->count(), 1, 20000);
}

void TestKPeloraServerHandler::passThroughTakesRoutingFromData_data()
{
    QTest::addColumn<QString>("data");
    QTest::addColumn<QString>("component");
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("passedData");

    QTest::newRow("routing keys taken out")
        << QStringLiteral(R"({"__event_type__":"e1","__action__":"a1","k":2})")
        << QStringLiteral("e1") << QStringLiteral("a1") << QStringLiteral(R"({"k":2})");
    QTest::newRow("no routing keys: empty texts")
        << QStringLiteral(R"({"k":2})") << QString() << QString() << QStringLiteral(R"({"k":2})");
    // A routing value that is not a string counts as empty text, but its key is still taken out,
    // so the plug-in receives only "k" in its data.
    QTest::newRow("routing keys that are not strings")
        << QStringLiteral(R"({"__event_type__":1,"__action__":{"a":1},"k":2})") << QString()
        << QString() << QStringLiteral(R"({"k":2})");
}

void TestKPeloraServerHandler::passThroughTakesRoutingFromData()
{
    QFETCH(QString, data);
    QFETCH(QString, component);
    QFETCH(QString, action);
    QFETCH(QString, passedData);

    KPeloraPushArg arg;
    arg.action = QStringLiteral("__request__");
    arg.argMap.insert(QStringLiteral("taskId"), QStringLiteral("t9"));
    arg.argMap.insert(QStringLiteral("component"), QStringLiteral("c9"));
    // Asks for HTTP although the expected request below has no route: the pass-through adds no
    // path, method or version, only component and request_id. The argument "c9" ends up in the
    // request, while the invoke component comes from the data.
    arg.argMap.insert(QStringLiteral("ext"), QStringLiteral(R"({"use_http":true})"));
    arg.argMap.insert(QStringLiteral("data"), data);
    const auto collected = std::make_shared<Collected>();
    const QJsonObject record = sendAndRecord(arg, collector(collected));
    QVERIFY(!record.isEmpty());

    QCOMPARE(record.value(QStringLiteral("component")).toString(), component);
    QCOMPARE(record.value(QStringLiteral("action")).toString(), action);
    QCOMPARE(record.value(QStringLiteral("request")).toObject(),
             object(R"({"use_http":true,"component":"c9","request_id":"t9"})"));
    QCOMPARE(record.value(QStringLiteral("data")).toObject(), object(passedData));
    QTRY_COMPARE_WITH_TIMEOUT(collected->count(), 1, 20000);
    // The two lines name different actions: the first the "__request__" that was asked for, the
    // second the one taken from the data, which is empty in two of the rows. The second line is
    // written only when the piece arrives, so the wait above has to come first.
    QCOMPARE(m_log->take(),
             (QStringList{sendChatMsgLine.arg(QStringLiteral("__request__"), QStringLiteral("t9")),
                          streamLine.arg(action, QStringLiteral("t9"))}));
}

void TestKPeloraServerHandler::firstPieceToCallbackLaterOnesThroughServer()
{
    KPeloraPushArg arg;
    arg.action = QStringLiteral("send_completion_msg");
    arg.argMap.insert(QStringLiteral("taskId"), QStringLiteral("t3"));
    arg.argMap.insert(QStringLiteral("data"), json({{QStringLiteral("pieces"), 3}}));
    // The context is no part of what the callback receives directly. It has to come back unchanged
    // with each result that goes through the server, which is checked further down.
    arg.contextMap.insert(QStringLiteral("socketDescriptor"), QStringLiteral("17"));
    const auto collected = std::make_shared<Collected>();
    m_handler->sendChatMsg(arg, collector(collected));

    QTRY_COMPARE_WITH_TIMEOUT(collected->count(), 3, 20000);
    // The plug-in numbers its pieces, so seq shows that three pieces arrive in the order 0, 1, 2.
    // Only the last, seq 2, may carry msg_finished as true.
    for (int seq = 0; seq < 3; ++seq) {
        const KPeloraIpcResult result = collected->at(seq);
        QCOMPARE(result.state, 0);
        QCOMPARE(object(result.resultMap.value(QStringLiteral("data")).toString())
                     .value(QStringLiteral("seq"))
                     .toInt(),
                 seq);
        QCOMPARE(result.resultMap.value(QStringLiteral("taskId")), QVariant(QStringLiteral("t3")));
        QCOMPARE(result.resultMap.value(QStringLiteral("msg_finished")), QVariant(seq == 2));
        QVERIFY2(collected->threads.at(seq) != QThread::currentThread(),
                 "the handler relays on the plug-in's thread");
    }

    // Of three pieces the first goes straight to the callback and two go through the server, so
    // the noted result i is the collected result i + 1. The list can be read without waiting
    // because NotingServer notes a result before it passes it on.
    const QList<kpelora::KPeloraPushResult> passed = m_server.passed();
    QCOMPARE(passed.size(), 2);
    for (int i = 0; i < passed.size(); ++i) {
        QCOMPARE(passed.at(i).state, 0);
        QCOMPARE(passed.at(i).contextMap, arg.contextMap);
        QCOMPARE(passed.at(i).resultMap, collected->at(i + 1).resultMap);
    }
    // All pieces log the same text, including the first one that bypasses the server, so the
    // request line is followed by three equal lines.
    const QString line = streamLine.arg(arg.action, QStringLiteral("t3"));
    QCOMPARE(
        m_log->take(),
        (QStringList{sendChatMsgLine.arg(arg.action, QStringLiteral("t3")), line, line, line}));
}

void TestKPeloraServerHandler::streamCallbackReturnsTheFlag_data()
{
    QTest::addColumn<bool>("flag");
    QTest::newRow("end of message") << true;
    QTest::newRow("more to come") << false;
}

void TestKPeloraServerHandler::streamCallbackReturnsTheFlag()
{
    QFETCH(bool, flag);
    KPeloraPushArg arg;
    arg.action = QStringLiteral("get_chat_session");
    arg.argMap.insert(QStringLiteral("taskId"), QStringLiteral("f1"));
    // With "stash" the plug-in keeps the stream callback instead of answering, and the test makes
    // the call itself through flushStash. The piece then arrives inside that call, so no wait is
    // needed before the count is checked.
    arg.argMap.insert(QStringLiteral("data"), json({{QStringLiteral("stash"), true}}));
    const auto collected = std::make_shared<Collected>();
    m_handler->sendChatMsg(arg, collector(collected));

    // What the stream callback returns to the plug-in must be the end-of-message flag it was
    // called with, seen here as 1 or 0. The same flag must reach the requester as msg_finished.
    QCOMPARE(m_plugin->flushStash(flag), flag ? 1 : 0);
    QCOMPARE(collected->count(), 1);
    QCOMPARE(collected->at(0).resultMap.value(QStringLiteral("msg_finished")), QVariant(flag));
    QCOMPARE(collected->at(0).resultMap.value(QStringLiteral("data")).toString(),
             QStringLiteral(R"({"stashed":true})"));
}

void TestKPeloraServerHandler::requestWithoutTaskId()
{
    KPeloraPushArg arg;
    arg.action = QStringLiteral("send_completion_msg");
    arg.argMap.insert(QStringLiteral("data"), json({{QStringLiteral("pieces"), 2}}));
    const auto collected = std::make_shared<Collected>();
    const QJsonObject record = sendAndRecord(arg, collector(collected));
    // Compared as a JSON value, not as text, so that the field must really be there as an empty
    // string. With toString() a missing field would look the same.
    QCOMPARE(record.value(QStringLiteral("request")).toObject().value(QStringLiteral("request_id")),
             QJsonValue(QString()));

    QTRY_COMPARE_WITH_TIMEOUT(collected->count(), 2, 20000);
    for (int i = 0; i < 2; ++i) {
        const QVariantMap map = collected->at(i).resultMap;
        // The plug-in and the requester are told differently about a missing task id: the request
        // holds an empty string, while the results hold the key with an invalid value, just as
        // looking up the absent argument gives.
        QVERIFY2(map.contains(QStringLiteral("taskId")), "every result carries the key");
        QVERIFY2(!map.value(QStringLiteral("taskId")).isValid(), "with an invalid value");
    }
    const QString line = streamLine.arg(arg.action, QString());
    QCOMPARE(m_log->take(), (QStringList{sendChatMsgLine.arg(arg.action, QString()), line, line}));
    // Checks the expected text itself: an empty task id must leave the line ending in its blank,
    // not drop the last part or leave "%2" standing.
    QVERIFY(line.endsWith(QLatin1String(", tasktId: ")));
}

void TestKPeloraServerHandler::pieceThatIsNotAnObject()
{
    KPeloraPushArg arg;
    arg.action = QStringLiteral("send_completion_msg");
    arg.argMap.insert(QStringLiteral("data"), json({{QStringLiteral("notObject"), true}}));
    const auto collected = std::make_shared<Collected>();
    m_handler->sendChatMsg(arg, collector(collected));
    QTRY_COMPARE_WITH_TIMEOUT(collected->count(), 1, 20000);
    // A piece that is no JSON object is not dropped and is no error either: it is delivered with
    // the text "{}" as its data and with state 0.
    QCOMPARE(collected->at(0).resultMap.value(QStringLiteral("data")),
             QVariant(QStringLiteral("{}")));
    QCOMPARE(collected->at(0).state, 0);
}

void TestKPeloraServerHandler::piecesAfterHandlerIsGoneAreDropped()
{
    // A server and handler of its own, because the test destroys the handler and the shared one
    // must stay bound for the tests that follow.
    NotingServer server;
    auto handler = std::make_unique<KPeloraServerHandler>(&server);
    QVERIFY(handler->chatClient());
    // The plug-in's counter covers all clients, so only the difference across this one destruction
    // is compared.
    const int destroyed = m_plugin->counter("destroyed");

    KPeloraPushArg arg;
    arg.action = QStringLiteral("send_completion_msg");
    arg.argMap.insert(QStringLiteral("taskId"), QStringLiteral("g1"));
    arg.argMap.insert(QStringLiteral("data"), json({{QStringLiteral("stash"), true}}));
    const auto collected = std::make_shared<Collected>();
    handler->sendChatMsg(arg, collector(collected));
    // The plug-in still holds the stream callback at this point, so the later flush calls into a
    // closure whose handler and client are both gone.
    handler.reset();
    QCOMPARE(m_plugin->counter("destroyed"), destroyed + 1);
    // Throws away the line of the request itself, so that the last check sees only what the late
    // piece would write.
    m_log->take();

    // The dropped piece still returns its end flag to the plug-in; only the callback, the server
    // and the log must see nothing of it.
    QCOMPARE(m_plugin->flushStash(true), 1);
    QCOMPARE(collected->count(), 0);
    QVERIFY(server.passed().isEmpty());
    QVERIFY2(m_log->take().isEmpty(), "a dropped piece leaves no trace");
}

void TestKPeloraServerHandler::unjoinedPluginThreadOutlivesTheHandler()
{
    // The in-process road: the in-process server and the hand-off wrapper behind the handler,
    // and a plug-in thread that "DestroyChatClient" does not join.
    NotingServer server;
    auto handler = std::make_unique<KPeloraServerHandler>(&server);
    QVERIFY(handler->chatClient());
    // Declared after the handler and the server, so on an early return it is destroyed first and
    // the plug-in's thread is stopped before they go.
    const StopUnjoined stopUnjoined{m_plugin.get()};

    const KPeloraPushArg arg = unjoinedChat(QStringLiteral("u1"));
    const auto collected = std::make_shared<Collected>();
    handler->sendChatMsg(arg, KPeloraResultHandOff(collector(collected)));
    // Waits until at least 20 later pieces have gone through the server, so the handler is
    // destroyed in the middle of a running stream and not before it starts.
    QTRY_VERIFY_WITH_TIMEOUT(server.passed().size() >= 20, 20000);

    // Destroyed while the plug-in's thread goes on delivering.
    handler.reset();
    // Taken after the handler is gone and expected to be final: a piece still on its way to the
    // server when reset() returns would raise the number and fail the comparison below.
    const int passed = server.passed().size();
    const int calls = m_plugin->unjoinedCalls();
    QTRY_VERIFY2_WITH_TIMEOUT(m_plugin->unjoinedCalls() >= calls + 100,
                              "the plug-in's thread delivers after the handler is gone", 20000);
    QCOMPARE(server.passed().size(), passed);
    // One more than the server saw, because the first piece goes to the callback directly. The
    // hand-off runs results on this thread, so those still queued arrive only while the waiting
    // macro processes events.
    QTRY_COMPARE_WITH_TIMEOUT(collected->count(), passed + 1, 20000);
}

void TestKPeloraServerHandler::requesterThreadEndsWhilePluginDelivers_data()
{
    QTest::addColumn<bool>("startedByQt");
    QTest::newRow("thread not started by Qt") << false;
    // Posted events follow the thread an object lives in. Here the QThread object itself belongs
    // to the thread that ends, unlike the usual case where it stays with its creator.
    QTest::newRow("QThread whose object lives in its own thread") << true;
}

void TestKPeloraServerHandler::requesterThreadEndsWhilePluginDelivers()
{
    // The requester's thread runs its event loop for a while, then ends (and its QThread object
    // goes) while a plug-in thread that nobody joins goes on delivering to it.
    QFETCH(bool, startedByQt);
    NotingServer server;
    auto handler = std::make_unique<KPeloraServerHandler>(&server);
    QVERIFY(handler->chatClient());
    const StopUnjoined stopUnjoined{m_plugin.get()};

    const KPeloraPushArg arg = unjoinedChat(QStringLiteral("r1"));
    const auto collected = std::make_shared<Collected>();
    const int wanted = 20;
    // Written on the requester's thread and read here after that thread has ended. Only the
    // address is compared; the object behind it is gone by then, so it must not be used through
    // this pointer.
    std::atomic<QThread*> requester{nullptr};
    // Runs as the whole body of either kind of thread. It takes the locals by reference because
    // this function waits for the thread before it leaves them. The callback is wrapped on the
    // requester's thread, the one on which its results are expected to run.
    const auto request = [&handler, &arg, &requester, collected]() {
        requester = QThread::currentThread();
        handler->sendChatMsg(arg, KPeloraResultHandOff(collector(collected)));
        QEventLoop loop;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &loop, [&loop, collected]() {
            if (collected->count() >= wanted)
                loop.quit();
        });
        poll.start(1);
        // An upper limit, so that the thread ends even when too few pieces come; the check on seen
        // then reports the failure instead of a hang.
        QTimer::singleShot(20000, &loop, &QEventLoop::quit);
        loop.exec();
    };

    std::unique_ptr<QThread> qtThread;
    if (startedByQt) {
        qtThread.reset(QThread::create(request));
        // Must happen before start() and from the thread that owns the object, since Qt lets an
        // object be moved away only by its current thread.
        qtThread->moveToThread(qtThread.get());
        qtThread->start();
        // Longer than the 20 seconds after which the event loop gives up, so a stream that stays
        // short is reported by the count below and not as a thread that did not end.
        QVERIFY(qtThread->wait(30000));
    } else {
        std::thread thread(request);
        thread.join();
    }
    // The thread has ended here, so this number must stay as it is for the rest of the test,
    // however many pieces the plug-in still sends.
    const int seen = collected->count();
    QVERIFY2(seen >= wanted, "the requester's thread received pieces while it ran");

    // The plug-in goes on delivering to the ended thread, and to its QThread object's end.
    int calls = m_plugin->unjoinedCalls();
    QTRY_VERIFY_WITH_TIMEOUT(m_plugin->unjoinedCalls() >= calls + 100, 20000);
    // Removes the QThread object while deliveries to it go on. For the thread not started by Qt
    // the pointer is null and this does nothing, so that row simply watches another 100
    // deliveries.
    qtThread.reset();
    calls = m_plugin->unjoinedCalls();
    QTRY_VERIFY2_WITH_TIMEOUT(m_plugin->unjoinedCalls() >= calls + 100,
                              "the plug-in's thread delivers after the requester is gone", 20000);

    // Every piece that ran, ran on the requester's thread, and none ran after it ended.
    QCOMPARE(collected->count(), seen);
    for (QThread* thread : collected->threads)
        QCOMPARE(thread, requester.load());
    // The plug-in's thread is still delivering here, because StopUnjoined acts only when the
    // function returns, so the handler's end is also tried with a requester that no longer exists.
    handler.reset();
}

// Runs one scenario in its own process and returns the JSON object that the probe prints. A probe
// that does not start, takes longer than 60 seconds, crashes or exits with another code than 0
// gives an empty object, which callers check first. PELORA_TEST_BIN must name the folder that
// holds tests/pelora_binding_probe.
QJsonObject TestKPeloraServerHandler::runProbe(const QString& plugin, const QStringList& arguments)
{
    QProcess probe;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The plug-in variant is chosen by the folder that the child process is told to load from;
    // this process's own environment and its bound plug-in stay as they are.
    environment.insert(QStringLiteral("PELORA_ADDONS_BASE"), testplugins::folder(plugin));
    probe.setProcessEnvironment(environment);
    // Sends the probe's error output straight to the test's own, so it can be read on failure and
    // does not mix with the JSON on standard output.
    probe.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    probe.start(qEnvironmentVariable("PELORA_TEST_BIN")
                    + QStringLiteral("/tests/pelora_binding_probe"),
                arguments);
    if (!probe.waitForFinished(60000) || probe.exitStatus() != QProcess::NormalExit
        || probe.exitCode() != 0) {
        probe.kill();
        probe.waitForFinished();
        return {};
    }
    return QJsonDocument::fromJson(probe.readAllStandardOutput()).object();
}

void TestKPeloraServerHandler::binding_data()
{
    QTest::addColumn<QString>("plugin");
    QTest::addColumn<int>("handlers");
    // The lines expected from the construction of every handler in a row, not from all of them
    // together. With two handlers, a failure line listed here must therefore appear twice, which
    // is how a retried binding shows.
    QTest::addColumn<QStringList>("constructionLines");
    QTest::addColumn<bool>("client");
    // The counts cover the whole probe run. -1 stands for no count at all, as with an absent
    // plug-in that has nothing to ask.
    QTest::addColumn<int>("created");
    QTest::addColumn<int>("destroyed");

    const QString api = QStringLiteral("`anonymous-namespace'::initMirvaneApi ");
    QTest::newRow("plug-in absent")
        << QStringLiteral("absent") << 1 << QStringList{api + QStringLiteral("load fail"), initLine}
        << false << -1 << -1;
    QTest::newRow("complete") << QStringLiteral("complete") << 1 << QStringList{initLine} << true
                              << 1 << 1;
    QTest::newRow("no CreateChatClient")
        << QStringLiteral("no-create") << 1
        << QStringList{api + QStringLiteral("CreateChatClient NULL"), initLine} << false << 0 << 0;
    // A missing DestroyChatClient is logged as a failure but does not stop the client from being
    // used. The client is simply not given back, hence 1 created and 0 destroyed.
    QTest::newRow("no DestroyChatClient: client created, used, never destroyed")
        << QStringLiteral("no-destroy") << 1
        << QStringList{api + QStringLiteral("DestroyChatClient NULL"), initLine} << true << 1 << 0;
    // Created counts the calls, so it is 1 although no client came of it. Both functions were
    // found, so the binding itself logs no failure.
    QTest::newRow("CreateChatClient returns null")
        << QStringLiteral("null-create") << 1 << QStringList{initLine} << false << 1 << 0;
    // Only the init line is expected from the second handler too, as with the first, while two
    // clients are created and destroyed: the functions are shared, the clients are not.
    QTest::newRow("second handler reuses the binding, own client")
        << QStringLiteral("complete") << 2 << QStringList{initLine} << true << 2 << 2;
    QTest::newRow("failed binding retried by the next handler")
        << QStringLiteral("no-create") << 2
        << QStringList{api + QStringLiteral("CreateChatClient NULL"), initLine} << false << 0 << 0;
    // An incomplete binding is tried again even though its clients work, so both handlers log the
    // missing function and two clients are created without one being destroyed.
    QTest::newRow("missing DestroyChatClient retried by the next handler")
        << QStringLiteral("no-destroy") << 2
        << QStringList{api + QStringLiteral("DestroyChatClient NULL"), initLine} << true << 2 << 0;
}

void TestKPeloraServerHandler::binding()
{
    QFETCH(QString, plugin);
    QFETCH(int, handlers);
    QFETCH(QStringList, constructionLines);
    QFETCH(bool, client);
    QFETCH(int, created);
    QFETCH(int, destroyed);

    const QJsonObject out =
        runProbe(plugin, {QStringLiteral("handlers"), QString::number(handlers)});
    QVERIFY2(!out.isEmpty(), "the probe ran");
    const QJsonArray built = out.value(QStringLiteral("handlers")).toArray();
    QCOMPARE(built.size(), handlers);

    QStringList clientIds;
    for (const QJsonValue& value : built) {
        const QJsonObject handler = value.toObject();
        QCOMPARE(handler.value(QStringLiteral("lines")).toVariant().toStringList(),
                 constructionLines);
        QCOMPARE(handler.value(QStringLiteral("client")).toBool(), client);
        clientIds.append(handler.value(QStringLiteral("clientId")).toString());

        // The probe sends two requests through each handler: a table action with the task id "p1"
        // and a pass-through with "p2". Each must give exactly one result, with or without a
        // client.
        const QJsonObject table = handler.value(QStringLiteral("table")).toObject();
        const QJsonObject passThrough = handler.value(QStringLiteral("passThrough")).toObject();
        const QJsonArray tableResults = table.value(QStringLiteral("results")).toArray();
        const QJsonArray passResults = passThrough.value(QStringLiteral("results")).toArray();
        QCOMPARE(tableResults.size(), 1);
        QCOMPARE(passResults.size(), 1);
        const QString tableFirst =
            sendChatMsgLine.arg(QStringLiteral("send_completion_msg"), QStringLiteral("p1"));
        const QString passFirst =
            sendChatMsgLine.arg(QStringLiteral("__request__"), QStringLiteral("p2"));
        // With a client both requests succeed with state 0 and log a stream line. The
        // pass-through's line names "a1", the action from its data, and not "__request__".
        if (client) {
            // The simple plug-ins answer inside invoke with one piece.
            QCOMPARE(tableResults.first().toObject().value(QStringLiteral("state")).toInt(), 0);
            QCOMPARE(passResults.first().toObject().value(QStringLiteral("state")).toInt(), 0);
            QCOMPARE(table.value(QStringLiteral("lines")).toVariant().toStringList(),
                     (QStringList{tableFirst,
                                  streamLine.arg(QStringLiteral("send_completion_msg"),
                                                 QStringLiteral("p1"))}));
            QCOMPARE(passThrough.value(QStringLiteral("lines")).toVariant().toStringList(),
                     (QStringList{passFirst,
                                  streamLine.arg(QStringLiteral("a1"), QStringLiteral("p2"))}));
        } else {
            // No chat client: one refusal each, beside the "handler is nullptr" line.
            const QJsonObject refusal{{QStringLiteral("state"), 4},
                                      {QStringLiteral("keys"), QJsonArray()}};
            QCOMPARE(tableResults.first().toObject(), refusal);
            QCOMPARE(passResults.first().toObject(), refusal);
            // Both roads log the request first and then the missing client, but in different
            // words: the table road names component and action, the pass-through road names
            // neither.
            QCOMPARE(table.value(QStringLiteral("lines")).toVariant().toStringList(),
                     (QStringList{tableFirst,
                                  QStringLiteral(
                                      "`anonymous-namespace'::callCommonAiClient "
                                      "chat_completion:send_completion_msg handler is nullptr")}));
            QCOMPARE(
                passThrough.value(QStringLiteral("lines")).toVariant().toStringList(),
                (QStringList{passFirst,
                             QStringLiteral("`anonymous-namespace'::request "
                                            "`anonymous-namespace'::request handler is nullptr")}));
        }
    }
    if (client && handlers == 2)
        QVERIFY2(clientIds.first() != clientIds.last(), "each handler has its own client");

    const QJsonObject counters = out.value(QStringLiteral("counters")).toObject();
    // The default of -1 turns a missing counter into the value that the row for the absent plug-in
    // expects, and keeps it apart from a real count of 0.
    QCOMPARE(counters.value(QStringLiteral("created")).toInt(-1), created);
    QCOMPARE(counters.value(QStringLiteral("destroyed")).toInt(-1), destroyed);

    // A client goes back to the plug-in once, before its handler's QObject part is gone.
    const QJsonArray destructions = out.value(QStringLiteral("destructions")).toArray();
    QCOMPARE(destructions.size(), handlers);
    // Left out where no client exists or none can be given back. The number of destructions above
    // is checked in every row, since the probe reports one for each handler either way.
    if (client && destroyed > 0) {
        for (int i = 0; i < destructions.size(); ++i) {
            const QJsonObject destruction = destructions.at(i).toObject();
            // Handlers go one after another, and the plug-in's count is read as each QObject part
            // is destroyed: 1 for the first and 2 for the second. A client released later than
            // that would still show the smaller number.
            QCOMPARE(destruction.value(QStringLiteral("destroyedAtQObject")).toInt(), i + 1);
            QVERIFY(destruction.value(QStringLiteral("lastDestroyedIsOwn")).toBool());
        }
    }
}

void TestKPeloraServerHandler::exportRefusesUnreadyHandler_data()
{
    QTest::addColumn<QString>("plugin");
    // Ready means that the handler got a chat client. All three ways of ending up without one must
    // be refused alike.
    QTest::addColumn<bool>("ready");

    QTest::newRow("plug-in absent") << QStringLiteral("absent") << false;
    QTest::newRow("no CreateChatClient") << QStringLiteral("no-create") << false;
    QTest::newRow("CreateChatClient returns null") << QStringLiteral("null-create") << false;
    QTest::newRow("complete") << QStringLiteral("complete") << true;
}

void TestKPeloraServerHandler::exportRefusesUnreadyHandler()
{
    QFETCH(QString, plugin);
    QFETCH(bool, ready);

    // In this mode the probe calls the exported request function twice, and "calledInside" tells
    // how often the callback ran before each call returned.
    const QJsonObject out = runProbe(plugin, {QStringLiteral("request")});
    QVERIFY2(!out.isEmpty(), "the probe ran");
    const QJsonArray calls = out.value(QStringLiteral("calls")).toArray();
    QCOMPARE(calls.size(), 2);
    for (const QJsonValue& value : calls) {
        const QJsonObject call = value.toObject();
        // Both calls must give the same answer. With a ready handler even the one that ends in a
        // refusal returns true, since its result went to the callback; with an unready one both
        // return false and the callback does not run.
        QCOMPARE(call.value(QStringLiteral("returned")).toBool(), ready);
        // Ready: the simple plug-in's piece and the refusal both arrive inside the call.
        QCOMPARE(call.value(QStringLiteral("calledInside")).toInt(), ready ? 1 : 0);
        QVERIFY2(call.value(QStringLiteral("callbackReleased")).toBool(),
                 "nothing keeps the callback after request returns");
    }
    if (!ready) {
        const QStringList lines = out.value(QStringLiteral("lines")).toVariant().toStringList();
        // Two calls but a single init line: the second call must not build another handler, even
        // when the first one turned out unready.
        QCOMPARE(lines.count(initLine), 1);
        QVERIFY2(!lines.join(QLatin1Char('\n')).contains(QLatin1String("sendChatMsg")),
                 "an unready handler is never asked");
    }
}

// Creates a QCoreApplication, which the event loops, timers and waits in these tests need, without
// requiring a display.
QTEST_GUILESS_MAIN(TestKPeloraServerHandler)
#include "tst_kpeloraserverhandler.moc"
