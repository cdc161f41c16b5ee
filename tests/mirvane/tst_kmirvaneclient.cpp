/*
 * Drives the plug-in's chat client from outside, as a host program would: it loads the library,
 * creates a client, invokes actions on it and checks the pieces that come back through callbacks.
 * Each test first sets up a fresh data folder and a configuration through the environment, then
 * creates the client, because the client is created with those settings in place. One HTTP server
 * serves the whole run; the first part of the URL path selects how it behaves, and its request
 * records let a test check what was sent as well as what was answered. Server counts, captured log
 * lines and the number used for request ids build up over the run, so tests take a baseline, use a
 * path of their own or filter by id. Log lines from both logging channels are gathered until the
 * end, where they are searched for the API keys.
 */
#include "kxloggerlite.h"
#include "mirvaneplugin.h"
#include "mirvanetestclient.h"
#include "testhttpserver.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#endif

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Upper bound in milliseconds for anything awaited. The QTRY macros return as soon as their
// condition holds, so a generous 20 seconds costs time only when a test is about to fail.
constexpr int longWait = 20000;
// Reaches the client through an environment variable whose name stands in the configuration.
// Pieces and log lines are searched for this exact text, so it must be a string that cannot turn
// up by chance.
const char* const apiKey = "sk-test-secret-4f1c9a";
// Pasted unchecked into a header line, this value would end that line after "sk-abc" and start a
// second header. The tests look for the "sk-abc" part alone, since a message could escape or split
// the rest.
const char* const injectingKey = "sk-abc\r\nX-Injected: yes";

// Parses a literal into an object. Text that does not parse, or whose top level is not an object,
// gives an empty object and no error, so a typing slip in a literal shows up only as missing
// fields.
QJsonObject obj(const char* json)
{
    return QJsonDocument::fromJson(json).object();
}

// Builds the request part of an invocation, as opposed to its data. The fixed fields are inserted
// after extra has been copied, so they win over fields of the same name in extra.
QJsonObject request(const QString& id, const QJsonObject& extra = {})
{
    QJsonObject r = extra;
    r.insert(QStringLiteral("request_id"), id);
    r.insert(QStringLiteral("component"), QStringLiteral("test"));
    r.insert(QStringLiteral("api_ver"), QStringLiteral("0.2.0"));
    return r;
}

// The lines written under the plug-in's log category, from whatever thread writes them.
struct PluginLog
{
    // One captured message with its severity, which the tests need because a failed request is
    // expected at info level and not as a warning.
    struct Line
    {
        QtMsgType type;
        QString text;
    };
    // Guards lines, which client threads append to while the test thread reads them.
    std::mutex mutex;
    // Grows for the whole run and is not cleared between tests. A test that looks for its own
    // lines therefore has to filter by a request id or a file name that no other test uses.
    QList<Line> lines;
    // The handler that was installed before this one. It receives the lines of other categories
    // and is put back at the end of the run.
    QtMessageHandler previous = nullptr;

    static PluginLog& instance()
    {
        // A message handler is a plain function pointer with no room for an object, so the state
        // has to be reachable from a static function. The language makes the first construction
        // thread-safe.
        static PluginLog log;
        return log;
    }
    // Sorts messages by category: those of "mirvane" are stored and go no further, so they do not
    // appear in the test output, while the others pass on to the previous handler.
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text)
    {
        PluginLog& log = instance();
        // The category pointer can be null, so it is tested before the comparison.
        if (context.category && qstrcmp(context.category, "mirvane") == 0) {
            // Held only while appending. The previous handler below is called without the lock, so
            // it may itself log without blocking on this mutex.
            std::lock_guard<std::mutex> lock(log.mutex);
            log.lines.append({type, text});
            return;
        }
        // Null until the assignment that follows the installation, so a message arriving in
        // between is dropped and not sent through a null pointer.
        if (log.previous)
            log.previous(type, context, text);
    }
    // Returns a copy, so callers can walk the list without holding the lock while other threads go
    // on logging. Lines added later do not show up in the copy.
    QList<Line> snapshot()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return lines;
    }
    // The lines of type that name the request.
    QStringList linesFor(const QString& requestId, QtMsgType type)
    {
        QStringList out;
        for (const Line& line : snapshot()) {
            // The id is matched with its quotes, because ids such as r1 and r12 share a beginning:
            // without the quotes, a search for r1 would also collect the lines of r12.
            if (line.type == type
                && line.text.contains(QLatin1Char('"') + requestId + QLatin1Char('"')))
                out << line.text;
        }
        return out;
    }
};

} // namespace

// Tests KMirvaneClient, the plug-in's chat client, through the real library loaded by the real
// loader, against a real HTTP server on loopback.
class tst_KMirvaneClient : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Qt Test calls initTestCase and cleanupTestCase once around the whole run, and init and
    // cleanup around each test function, again for each data row. A slot whose name ends in _data
    // fills the table for the slot of the same name without the ending.
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void offlineChatStreamsSeveralPieces();
    void localActions_data();
    void localActions();
    void presetPieceKeepsAnyRequestId_data();
    void presetPieceKeepsAnyRequestId();
    void badConfigurationFailsChatOnly();
    void configurationFileProblems_data();
    void configurationFileProblems();
    void configurationReloadedWhenChanged();
    void completionStreamsDeltasInOrder();
    void providersModelsAndParameters_data();
    void providersModelsAndParameters();
    void toolCallsAndReasoning_data();
    void toolCallsAndReasoning();
    void rateLimits_data();
    void rateLimits();
    void rateLimitWaitEndsOnStop();
    void completionFailures_data();
    void completionFailures();
    void apiKeyNeverLeaves_data();
    void apiKeyNeverLeaves();
    void streamClosedAfterFinishReasonCompletes();
    void resetBeforeFirstByteIsRetriedOnce();
    void stopCancelsLongStream();
    void stopOfQueuedRequestEndsAtOnce();
    void burstFindsEveryIdleWorker();
    void stopReachesOnlyItsOrigin();
    void fullQueueRefusesAtOnce_data();
    void fullQueueRefusesAtOnce();
    void passThroughPieces_data();
    void passThroughPieces();
    void passThroughPathGuard_data();
    void passThroughPathGuard();
    void sessionsAndHistory();
    void historyPersistsAcrossProcesses();
    void instructions();
    void storeFilesAreOwnerOnly();
    void damagedStoreGivesErrorPiece_data();
    void damagedStoreGivesErrorPiece();
    void concurrentRequests_data();
    void concurrentRequests();
    void destroyWithStreamsInFlight();

private:
    // Writes the configuration (none when empty), gives the client a fresh data folder, and
    // creates it.
    IMirvaneClient* create(const QJsonObject& config = {});
    // Gives the client a fresh data folder and creates it with $MIRVANE_CONFIG set to file.
    IMirvaneClient* createWithConfigFile(const QString& file);
    // Ends the current client, if there is one. May be called repeatedly, so a test can end its
    // client early and cleanup can still call this afterwards.
    void destroy();
    // Calls and waits for the final piece.
    std::shared_ptr<PieceRecorder> call(const char* component, const char* action,
                                        const QJsonObject& data, const QJsonObject& extra = {});
    // Configuration for the online backend, aimed at the part of the test server that scenario
    // names. Entries in more replace the defaults of the same name.
    QJsonObject openAiConfig(const QString& scenario, const QJsonObject& more = {}) const;
    // The assistant messages stored in all sessions of the client's store.
    int storedAnswers();

    // Holds the loaded library's create and destroy functions. A client has to be given back
    // through this destroy function and not deleted here.
    MirvanePlugin m_plugin;
    // Shared by all tests. Its request records are kept from one test to the next, which is why
    // many tests note a count first and compare the difference.
    std::unique_ptr<TestHttpServer> m_server;
    // Replaced for each test and data row. It must outlive the client, which keeps its store files
    // open inside it.
    std::unique_ptr<QTemporaryDir> m_home;
    // The client under test, or null. It is owned by the test class but released only through the
    // plug-in.
    IMirvaneClient* m_client = nullptr;
    // Source of the numbers in data folders, configuration files and request ids. It only goes up,
    // so an id such as r41 names one request in the whole run and log lines can be found by it.
    int m_next = 0;
    // Guards m_log, because the sink that fills it can be called from threads other than the
    // test's.
    std::mutex m_logMutex;
    // Lines from the other logging channel, each stored as tag, blank and message. The final check
    // relies on this form to tell the tag from the text.
    QStringList m_log;
};

// Prepares what all tests share. The environment is set before the library is loaded, so nothing
// in the plug-in can have read older values.
void tst_KMirvaneClient::initTestCase()
{
    // A proxy set on the machine could draw even loopback requests away from the test server. Both
    // spellings are cleared because HTTP libraries differ in which one they read.
    qunsetenv("http_proxy");
    qunsetenv("https_proxy");
    qunsetenv("HTTP_PROXY");
    qunsetenv("HTTPS_PROXY");
    qunsetenv("all_proxy");
    qunsetenv("ALL_PROXY");
    // The configuration carries only the names of these variables, never the keys themselves, so
    // the keys have to be in the environment of this process.
    qputenv("MIRVANE_TEST_KEY", apiKey);
    qputenv("MIRVANE_TEST_CRLF_KEY", injectingKey);
    m_plugin = MirvanePlugin::load();
    QVERIFY2(m_plugin.error.isEmpty(), qPrintable(m_plugin.error));
    m_server = std::make_unique<TestHttpServer>();
    // Port 0 means that the server is not listening; without this check, each online test would
    // fail later with a connection error that hides the cause.
    QVERIFY(m_server->port() != 0);
    // Installing returns the handler that was active until now, which is kept for forwarding and
    // for restoring at the end.
    PluginLog::instance().previous = qInstallMessageHandler(&PluginLog::handle);
    // The sink captures this, so cleanupTestCase has to remove it before the test object goes
    // away.
    KxLoggerLite::setSink([this](const std::wstring& tag, const std::wstring& message) {
        std::lock_guard<std::mutex> lock(m_logMutex);
        m_log << QString::fromStdWString(tag) + QLatin1Char(' ') + QString::fromStdWString(message);
    });
}

// A new folder for each row keeps sessions, instructions and configuration files of one row out of
// the next.
void tst_KMirvaneClient::init()
{
    m_home = std::make_unique<QTemporaryDir>();
    QVERIFY(m_home->isValid());
}

void tst_KMirvaneClient::cleanup()
{
    // The client goes first: it may still have its database open in the folder that the next line
    // deletes.
    destroy();
    m_home.reset();
}

// Takes the logging hooks down and then checks what was gathered over the whole run, so a key
// leaked by any of the tests is found here, whichever test caused it.
void tst_KMirvaneClient::cleanupTestCase()
{
    // Removed before the lines are read, so the sink, which captures this object, is not left
    // behind in the logger.
    KxLoggerLite::setSink({});
    m_server.reset();
    std::lock_guard<std::mutex> lock(m_logMutex);
    // A copy, because the plug-in's own lines are added to it for the key search while the check
    // on tags further down must see only the other channel.
    QStringList lines = m_log;
    for (const PluginLog::Line& line : PluginLog::instance().snapshot())
        lines << line.text;
    // The checks below can leave the function early, so the handler is restored before them.
    qInstallMessageHandler(PluginLog::instance().previous);
    for (const QString& line : qAsConst(lines))
        QVERIFY2(!line.contains(QLatin1String(apiKey)) && !line.contains(QLatin1String("sk-abc")),
                 "the API key never reaches the log");
    // Each stored line starts with its tag and a blank. A line starting with "mirvane " would
    // therefore mean that the plug-in wrote under its name into the wrong channel.
    for (const QString& line : qAsConst(m_log))
        QVERIFY2(!line.startsWith(QLatin1String("mirvane ")),
                 "the plug-in logs under its own category only");
}

// The order matters: the old client ends, then the environment points to a new numbered folder and
// configuration, and only then is the new client created. Returns null when the configuration
// cannot be put in place or the plug-in gives no client, so one QVERIFY around the call covers
// both.
IMirvaneClient* tst_KMirvaneClient::create(const QJsonObject& config)
{
    destroy();
    // The number rises with each client, so a test that creates several clients gives each an
    // empty store.
    useDataFolder(*m_home, ++m_next);
    if (!useConfig(*m_home, m_next, config))
        return nullptr;
    m_client = m_plugin.create();
    return m_client;
}

// Unlike create, this passes the path on without writing anything there, so a test can name a file
// that is missing, unreadable or broken.
IMirvaneClient* tst_KMirvaneClient::createWithConfigFile(const QString& file)
{
    destroy();
    useDataFolder(*m_home, ++m_next);
    // The path goes through the file system's own encoding, the same one used to read the variable
    // back in the reload test.
    qputenv("MIRVANE_CONFIG", QFile::encodeName(file));
    m_client = m_plugin.create();
    return m_client;
}

void tst_KMirvaneClient::destroy()
{
    if (m_client)
        m_plugin.destroy(m_client);
    // Cleared so that a second call does nothing and does not hand the same pointer to the plug-in
    // again.
    m_client = nullptr;
}

// Runs one request to its end under a new id and returns the recorder with the pieces received.
// Right after the call m_next is still the number in that id, but the next call or create changes
// it. A request that must stay open while the test does something else is invoked directly
// instead.
std::shared_ptr<PieceRecorder> tst_KMirvaneClient::call(const char* component, const char* action,
                                                        const QJsonObject& data,
                                                        const QJsonObject& extra)
{
    const QString id = QStringLiteral("r%1").arg(++m_next);
    return invokeAndWait(m_client, component, action, request(id, extra), data, longWait);
}

// The client appends its own path to base_url: scenario "ok" leads to requests for
// /ok/v1/chat/completions. The service address for pass-through requests points to a different
// path, so a chat request sent to the wrong address would not be counted under the scenario.
QJsonObject tst_KMirvaneClient::openAiConfig(const QString& scenario, const QJsonObject& more) const
{
    QJsonObject config{
        {QStringLiteral("backend"), QStringLiteral("openai")},
        {QStringLiteral("base_url"), m_server->url(scenario)},
        {QStringLiteral("model"), QStringLiteral("test-model")},
        {QStringLiteral("api_key_env"), QStringLiteral("MIRVANE_TEST_KEY")},
        {QStringLiteral("system_prompt"), QStringLiteral("Be brief.")},
        {QStringLiteral("service_base_url"), m_server->url(QStringLiteral("unused"))}};
    // insert replaces a value already there, so {"model": "second-model"} changes the model and
    // leaves the rest as it is.
    for (auto it = more.begin(); it != more.end(); ++it)
        config.insert(it.key(), it.value());
    return config;
}

// Goes through the client's public actions and not the database file, so it counts what a user of
// the client would see. It makes one call for the list and one for each session, which moves
// m_next on.
int tst_KMirvaneClient::storedAnswers()
{
    int answers = 0;
    // Closed sessions are included, since an answer stored in one of them would otherwise be
    // missed.
    const QJsonArray sessions =
        call("session", "get_user_sess_list", obj(R"({"include_closed":true})"))
            ->lastPiece()
            .value(QLatin1String("sessions"))
            .toArray();
    for (const QJsonValue& s : sessions) {
        // The session object from the list serves directly as data, because it contains the
        // session_id that the history action looks for.
        const QJsonArray messages = call("chat_completion", "get_sess_msg_history", s.toObject())
                                        ->lastPiece()
                                        .value(QLatin1String("messages"))
                                        .toArray();
        for (const QJsonValue& m : messages)
            answers +=
                m.toObject().value(QLatin1String("role")) == QLatin1String("assistant") ? 1 : 0;
    }
    return answers;
}

// Without a configuration the client answers by itself. The test checks the form of the stream,
// the stored turn and that the answer can be repeated.
void tst_KMirvaneClient::offlineChatStreamsSeveralPieces()
{
    QVERIFY(create());
    const auto r =
        call("chat_completion", "send_completion_msg", obj(R"({"content":"What is 2+2?"})"));
    const auto pieces = r->pieces();
    QVERIFY2(r->endsOnce(), "exactly one final piece, and it is the last");
    QVERIFY2(pieces.size() >= 4, "the offline answer streams in several pieces");
    // Has to be formed before the next call, which would raise m_next and so describe another
    // request.
    const QString id = QStringLiteral("r%1").arg(m_next);
    for (int i = 0; i < pieces.size(); ++i) {
        QCOMPARE(pieces.at(i).object.value(QLatin1String("request_id")).toString(), id);
        // The delta pieces are numbered from 0 without gaps, which also proves their order. The
        // final piece is left out, as it carries the whole answer and not a step of it.
        if (i < pieces.size() - 1)
            QCOMPARE(pieces.at(i).object.value(QLatin1String("index")).toInt(), i);
    }
    const QJsonObject last = r->lastPiece();
    QCOMPARE(last.value(QLatin1String("backend")).toString(), QStringLiteral("offline"));
    // The final piece repeats the joined deltas, so a caller may either collect the stream or wait
    // for the end and get the same text.
    QCOMPARE(last.value(QLatin1String("content")).toString(), r->deltas());
    QVERIFY2(r->deltas().contains(QLatin1String("offline")), "the responder says it is offline");
    QVERIFY2(r->deltas().contains(QLatin1String("What is 2+2?")),
             "the responder repeats the question");

    // The turn is in the session's history.
    const QString session = last.value(QLatin1String("session_id")).toString();
    const auto history =
        call("chat_completion", "get_sess_msg_history", {{QStringLiteral("session_id"), session}});
    const QJsonArray messages = history->lastPiece().value(QLatin1String("messages")).toArray();
    // One turn is two messages, the question and then the answer.
    QCOMPARE(messages.size(), 2);
    QCOMPARE(messages.at(0).toObject().value(QLatin1String("role")).toString(),
             QStringLiteral("user"));
    QCOMPARE(messages.at(1).toObject().value(QLatin1String("content")).toString(), r->deltas());

    // The same question gets the same answer.
    const auto again =
        call("chat_completion", "send_completion_msg", obj(R"({"content":"What is 2+2?"})"));
    QCOMPARE(again->deltas(), r->deltas());
}

// Actions that are answered without a stream. An empty errorCode means that the request succeeds,
// and key then names a field the answer must have; in the failing rows key is empty.
void tst_KMirvaneClient::localActions_data()
{
    QTest::addColumn<QByteArray>("component");
    QTest::addColumn<QByteArray>("action");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("errorCode");
    QTest::addColumn<QString>("key");

    QTest::newRow("image generation unsupported offline")
        << QByteArray("chat_image_completion") << QByteArray("chat_image_generate_create")
        << QByteArray(R"({"prompt":"a cat"})") << "unsupported"
        << "";
    // The action exists, but under chat_completion. It has to be looked up together with its
    // component, so the pair is unknown here.
    QTest::newRow("action of another component")
        << QByteArray("session") << QByteArray("send_completion_msg") << QByteArray("{}")
        << "unknown_action"
        << "";
    QTest::newRow("unknown component")
        << QByteArray("") << QByteArray("") << QByteArray("{}") << "unknown_action"
        << "";
    QTest::newRow("close_session without id")
        << QByteArray("session") << QByteArray("close_session") << QByteArray("{}") << "bad_data"
        << "";
    // The field is present but holds a number: a value of the wrong type counts as missing and is
    // not turned into the text "7".
    QTest::newRow("chat without content")
        << QByteArray("chat_completion") << QByteArray("send_completion_msg")
        << QByteArray(R"({"content":7})") << "bad_data"
        << "";
    QTest::newRow("stop without target")
        << QByteArray("chat_completion") << QByteArray("stop_completion_msg") << QByteArray("{}")
        << "bad_data"
        << "";
    QTest::newRow("history of a missing session")
        << QByteArray("chat_completion") << QByteArray("get_sess_msg_history")
        << QByteArray(R"({"session_id":"nope"})") << "not_found"
        << "";
    QTest::newRow("preset questions")
        << QByteArray("command") << QByteArray("get_preset_q_list") << QByteArray("{}") << ""
        << "questions";
    QTest::newRow("prompt templates are the instructions")
        << QByteArray("command") << QByteArray("get_prompt_tpl_list") << QByteArray("{}") << ""
        << "templates";
    QTest::newRow("table structured") << QByteArray("command") << QByteArray("sht_data_structured")
                                      << QByteArray(R"({"text":"a,b\n1,2\n3,4\n"})") << ""
                                      << "columns";
    QTest::newRow("image themes") << QByteArray("chat_image_completion")
                                  << QByteArray("chat_image_theme_config") << QByteArray("{}") << ""
                                  << "themes";
    // A stop can arrive after its request has ended, so an id that is not running is an ordinary
    // answer with a "stopped" field and not an error.
    QTest::newRow("stop of nothing running")
        << QByteArray("chat_completion") << QByteArray("stop_completion_msg")
        << QByteArray(R"({"request_id":"gone"})") << ""
        << "stopped";
}

// Checks what these actions have in common: one piece, which is also the final one, with either an
// error code and a message or the expected field.
void tst_KMirvaneClient::localActions()
{
    QFETCH(QByteArray, component);
    QFETCH(QByteArray, action);
    QFETCH(QByteArray, data);
    QFETCH(QString, errorCode);
    QFETCH(QString, key);
    QVERIFY(create());
    const auto r =
        call(component.constData(), action.constData(), QJsonDocument::fromJson(data).object());
    QVERIFY2(r->endsOnce(), "exactly one final piece");
    // endsOnce alone would also accept pieces before the final one; these actions must give a
    // single piece.
    QCOMPARE(r->count(), 1);
    QCOMPARE(r->errorCode(), errorCode);
    if (!errorCode.isEmpty())
        QVERIFY2(!r->lastPiece()
                      .value(QLatin1String("error"))
                      .toObject()
                      .value(QLatin1String("message"))
                      .toString()
                      .isEmpty(),
                 "an error piece carries a readable message");
    // Only the presence of the field is checked, so the row does not depend on the built-in lists.
    // On failure the whole piece is printed.
    if (!key.isEmpty())
        QVERIFY2(r->lastPiece().contains(key), qPrintable(QJsonDocument(r->lastPiece()).toJson()));
}

// The preset piece is written as text with the request id in it: any id comes back as it was.
void tst_KMirvaneClient::presetPieceKeepsAnyRequestId_data()
{
    // Each row but the plain one needs care when text is put into JSON by hand: characters that
    // must be escaped, an empty string, and characters that take several code units.
    QTest::addColumn<QString>("id");
    QTest::newRow("plain") << QStringLiteral("task-17");
    QTest::newRow("empty") << QString();
    // Both characters have a meaning inside a JSON string; without a backslash before each, the
    // first would end the id early and the second would swallow the next character.
    QTest::newRow("quote and backslash") << QStringLiteral("a\"b\\c");
    QTest::newRow("control characters") << QStringLiteral("l1\nl2\t") + QChar(0x01);
    // The three characters take two, three and four bytes in UTF-8. The last is also a surrogate
    // pair in UTF-16, so code that handles one 16-bit unit at a time could split it.
    QTest::newRow("beyond ASCII and beyond 16 bits") << QStringLiteral(u"\u00e9\u4e2d\U0001F600");
}

// Invokes directly because call would choose an id of its own. Comparing after parsing checks both
// that the piece is valid JSON and that the id has not changed.
void tst_KMirvaneClient::presetPieceKeepsAnyRequestId()
{
    QFETCH(QString, id);
    QVERIFY(create());
    const auto r =
        invokeAndWait(m_client, "command", "get_preset_q_list", request(id), {}, longWait);
    QVERIFY2(r->endsOnce(), "exactly one final piece");
    const QJsonObject piece = r->lastPiece();
    QCOMPARE(piece.value(QLatin1String("request_id")).toString(), id);
    QCOMPARE(piece.value(QLatin1String("questions")).toArray().size(), 5);
    // Exactly the id and the questions: an id that broke out of its quotes could otherwise add
    // fields of its own.
    QCOMPARE(piece.size(), 2);
}

// The address is neither http nor https, so chat cannot work, yet creating the client succeeds.
// The error appears at the first chat request, and actions on the store do not depend on the
// backend.
void tst_KMirvaneClient::badConfigurationFailsChatOnly()
{
    QVERIFY(create(obj(R"({"backend":"openai","base_url":"ftp:x"})")));
    const auto chat = call("chat_completion", "send_completion_msg", obj(R"({"content":"hi"})"));
    QCOMPARE(chat->errorCode(), QStringLiteral("bad_config"));
    const auto sessions = call("session", "get_user_sess_list", {});
    QVERIFY2(sessions->errorCode().isEmpty(), "the store works whatever the backend");
}

// Each row describes a file and the two places where its problem must show: the answer to a chat
// request and the log. In the rows with an empty code the file still works, so only the log
// mentions it.
void tst_KMirvaneClient::configurationFileProblems_data()
{
    QTest::addColumn<QString>("kind"); // "missing", "folder" or "text"
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("code");       // of a chat request
    QTest::addColumn<QString>("messageHas"); // in the chat error, when there is one
    QTest::addColumn<QString>("logHas");     // in the one warning about the file

    QTest::newRow("named file that does not exist") << "missing" << QByteArray() << "bad_config"
                                                    << "does not exist"
                                                    << "does not exist";
    // A folder exists under that name but cannot be read as a file, so this must be told apart
    // from a missing file.
    QTest::newRow("named file that cannot be read") << "folder" << QByteArray() << "bad_config"
                                                    << "cannot read"
                                                    << "cannot read";
    // The second comma is the offending character. Counted from 1, the brace is byte 1, the key
    // with its quotes 2 to 10, the colon and blank 11 and 12, the value 13 to 21 and the two
    // commas 22 and 23.
    QTest::newRow("JSON syntax error names the offset")
        << "text" << QByteArray("{\"backend\": \"offline\",, }") << "bad_config"
        << "at offset 23"
        << "at offset 23";
    QTest::newRow("unknown key is a warning, the file still works")
        << "text" << QByteArray(R"({"backend":"offline","modle":"x"})") << ""
        << ""
        << "unknown key \"modle\"";
    // The warning gives the path down to the key, so the right one of several providers can be
    // found.
    QTest::newRow("unknown key of a provider is a warning")
        << "text" << QByteArray(R"({"providers":{"here":{"backend":"offline","modle":"x"}}})") << ""
        << ""
        << "unknown key \"providers.here.modle\"";
    // With two providers there is no obvious choice, so the client asks for a name and does not
    // pick one. A single provider needs no such key, as the reload test shows.
    QTest::newRow("several providers and no default_provider")
        << "text"
        << QByteArray(R"({"providers":{"a":{"backend":"offline"},"b":{"backend":"offline"}}})")
        << "bad_config"
        << "\"default_provider\" must name one of the providers"
        << "\"default_provider\"";
    // Naming no backend does not make a provider offline: it is treated as one that needs an
    // address.
    QTest::newRow("provider without a base_url")
        << "text" << QByteArray(R"({"providers":{"a":{"model":"m"}}})") << "bad_config"
        << "\"providers.a.base_url\" must be an http or https URL"
        << "providers.a.base_url";
    // In the raw literal \r\n is still a JSON escape. It becomes a real line break only when the
    // configuration is parsed, and the header value then holds two lines, which would be sent as
    // two headers.
    QTest::newRow("provider header with a line break")
        << "text"
        << QByteArray(
               R"({"providers":{"a":{"backend":"offline","headers":{"X-A":"1\r\nX-B: 2"}}}})")
        << "bad_config"
        << "\"providers.a.headers\""
        << "providers.a.headers";
}

// Prepares the path as the row says, creates the client on it and sends the same request twice, so
// that both the repeated error and the single log line can be checked.
void tst_KMirvaneClient::configurationFileProblems()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, text);
    QFETCH(QString, code);
    QFETCH(QString, messageHas);
    QFETCH(QString, logHas);

    // The number makes the path unique over the run. The log search below depends on that, since
    // the captured lines are never cleared.
    const QString file = m_home->filePath(QStringLiteral("problem%1.json").arg(++m_next));
    if (kind == QLatin1String("folder")) {
        QVERIFY(QDir().mkpath(file));
    } else if (kind == QLatin1String("text")) {
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly));
        // The data is complete on disk once out goes out of scope at the end of this block, before
        // the client is created.
        out.write(text);
    }
    QVERIFY(createWithConfigFile(file));
    // Twice, because the problem must not be forgotten after the first request: each chat gets the
    // same answer, while the log line below is expected once.
    for (int i = 0; i < 2; ++i) {
        const auto chat =
            call("chat_completion", "send_completion_msg", obj(R"({"content":"hi"})"));
        QCOMPARE(chat->errorCode(), code);
        const QString message = chat->lastPiece()
                                    .value(QLatin1String("error"))
                                    .toObject()
                                    .value(QLatin1String("message"))
                                    .toString();
        // A row that succeeds has no message and an empty messageHas, which any text contains. The
        // file name is demanded only in errors, so that the user learns which file to mend.
        QVERIFY2(message.contains(messageHas) && (code.isEmpty() || message.contains(file)),
                 qPrintable(message));
    }
    QVERIFY2(call("session", "get_user_sess_list", {})->errorCode().isEmpty(),
             "the store works whatever the file");

    // Said once, as a warning, however many requests meet it.
    QStringList about;
    for (const PluginLog::Line& line : PluginLog::instance().snapshot()) {
        // Lines that belong to a single request are left out, since each failed request has one of
        // its own and they could also quote the file name.
        if (line.text.contains(file) && !line.text.contains(QLatin1String("request \"")))
            about << line.text;
    }
    QCOMPARE(about.size(), 1);
    QVERIFY2(about.first().contains(logHas), qPrintable(about.first()));
}

// Keeps one client while its file changes, and reads the configuration in effect from the model
// name that reaches the server.
void tst_KMirvaneClient::configurationReloadedWhenChanged()
{
    QVERIFY(create(openAiConfig(QStringLiteral("ok"))));
    // create put the path into the environment, so it is read back from there and not built a
    // second time.
    const QString file = QFile::decodeName(qgetenv("MIRVANE_CONFIG"));
    int step = 0;
    // Rewrites the file and moves its modification time on, as an editor's save would.
    const auto rewrite = [&](const QByteArray& text) {
        QFile out(file);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        out.write(text);
        return out.setFileTime(QDateTime::currentDateTime().addSecs(10 * ++step),
                               QFileDevice::FileModificationTime);
    };
    // Sends one chat request and returns the model named in the body the server got. If the
    // request fails, or the server sees a number of requests other than one, it returns a text
    // such as "error bad_config, 0 requests", so the comparison in the test fails with the reason
    // in view.
    const auto modelSent = [&](const QJsonObject& data) {
        // The server's list goes back to the start of the run; the part after this position
        // belongs to the request sent next.
        const int before = m_server->requests().size();
        const auto r = call("chat_completion", "send_completion_msg", data);
        const auto sent = m_server->requests().mid(before);
        if (!r->errorCode().isEmpty() || sent.size() != 1)
            return QStringLiteral("error %1, %2 requests").arg(r->errorCode()).arg(sent.size());
        return QJsonDocument::fromJson(sent.first().body)
            .object()
            .value(QLatin1String("model"))
            .toString();
    };
    const QJsonObject hi = obj(R"({"content":"hi"})");
    QCOMPARE(modelSent(hi), QStringLiteral("test-model"));

    QVERIFY(rewrite(
        QJsonDocument(openAiConfig(QStringLiteral("ok"),
                                   {{QStringLiteral("model"), QStringLiteral("second-model")}}))
            .toJson()));
    QCOMPARE(modelSent(hi), QStringLiteral("second-model"));

    // A broken file keeps the configuration in effect, with a warning.
    QVERIFY(rewrite("{\"backend\": \"openai\", "));
    QCOMPARE(modelSent(hi), QStringLiteral("second-model"));
    QStringList warnings;
    // Filtered by file and by the wording of this one case, because the log also holds the lines
    // of the other tests.
    for (const PluginLog::Line& line : PluginLog::instance().snapshot()) {
        if (line.type == QtWarningMsg && line.text.contains(file)
            && line.text.contains(QLatin1String("stays in effect")))
            warnings << line.text;
    }
    QCOMPARE(warnings.size(), 1);
    QVERIFY2(warnings.first().contains(QLatin1String("offset")), qPrintable(warnings.first()));

    // The next good file takes effect, here in the form with named providers.
    const QJsonObject providers{
        {QStringLiteral("fast"),
         QJsonObject{{QStringLiteral("base_url"), m_server->url(QStringLiteral("ok"))},
                     {QStringLiteral("model"), QStringLiteral("fast-model")}}}};
    QVERIFY(rewrite(QJsonDocument(QJsonObject{{QStringLiteral("providers"), providers}}).toJson()));
    QCOMPARE(modelSent({{QStringLiteral("content"), QStringLiteral("hi")},
                        {QStringLiteral("provider"), QStringLiteral("fast")}}),
             QStringLiteral("fast-model"));
    // A request that names no provider also reaches "fast": with a single provider there is
    // nothing to choose, so default_provider may be left out.
    QCOMPARE(modelSent(hi), QStringLiteral("fast-model"));
}

// Follows one conversation of two turns from both ends: the pieces the caller gets for the first,
// and the request body the server gets for the second.
void tst_KMirvaneClient::completionStreamsDeltasInOrder()
{
    QVERIFY(create(openAiConfig(QStringLiteral("ok"))));
    const int before = m_server->requests().size();
    const auto first =
        call("chat_completion", "send_completion_msg", obj(R"({"content":"Say hello"})"));
    QVERIFY2(first->endsOnce(), qPrintable(QJsonDocument(first->lastPiece()).toJson()));
    QCOMPARE(first->errorCode(), QString());
    const QStringList expected = TestHttpServer::okDeltas();
    const auto pieces = first->pieces();
    // One piece for each delta of the server plus the final one, so deltas are neither joined nor
    // split on the way.
    QCOMPARE(pieces.size(), expected.size() + 1);
    for (int i = 0; i < expected.size(); ++i)
        QCOMPARE(pieces.at(i).object.value(QLatin1String("delta")).toString(), expected.at(i));
    const QJsonObject last = first->lastPiece();
    QCOMPARE(last.value(QLatin1String("content")).toString(), expected.join(QString()));
    // The count comes from the service's answer and is passed on in the final piece.
    QCOMPARE(
        last.value(QLatin1String("usage")).toObject().value(QLatin1String("total_tokens")).toInt(),
        12);
    QCOMPARE(last.value(QLatin1String("finish_reason")).toString(), QStringLiteral("stop"));
    QCOMPARE(last.value(QLatin1String("backend")).toString(), QStringLiteral("openai"));

    // The second turn in the same session sends the history.
    const QString session = last.value(QLatin1String("session_id")).toString();
    const auto second = call("chat_completion", "send_completion_msg",
                             {{QStringLiteral("content"), QStringLiteral("And again")},
                              {QStringLiteral("session_id"), session}});
    QCOMPARE(second->errorCode(), QString());

    const auto requests = m_server->requests().mid(before);
    QCOMPARE(requests.size(), 2);
    // The second of the two requests, as only this one has a history to send.
    const TestHttpServer::Request& sent = requests.at(1);
    QCOMPARE(sent.method, QByteArray("POST"));
    QCOMPARE(sent.path, QByteArray("/ok/v1/chat/completions"));
    // The header is looked up by its lower-case name, as the server's record is in the other tests
    // too.
    QCOMPARE(sent.headers.value("authorization"), QByteArray("Bearer ") + apiKey);
    const QJsonObject body = QJsonDocument::fromJson(sent.body).object();
    QCOMPARE(body.value(QLatin1String("model")).toString(), QStringLiteral("test-model"));
    QCOMPARE(body.value(QLatin1String("stream")).toBool(), true);
    const QJsonArray messages = body.value(QLatin1String("messages")).toArray();
    QStringList roles;
    for (const QJsonValue& m : messages)
        roles << m.toObject().value(QLatin1String("role")).toString();
    // The system prompt comes first, then the stored turn, then the new question. The second user
    // message stands there once, so the new question is not sent both as history and as the
    // current message.
    QCOMPARE(roles, (QStringList{"system", "user", "assistant", "user"}));
    // The earlier answer is sent back as one message with the joined text, not as the pieces in
    // which it arrived.
    QCOMPARE(messages.at(2).toObject().value(QLatin1String("content")).toString(),
             expected.join(QString()));
    QCOMPARE(messages.at(3).toObject().value(QLatin1String("content")).toString(),
             QStringLiteral("And again"));

    for (const auto& p : pieces)
        QVERIFY2(!QJsonDocument(p.object).toJson().contains(apiKey), "no piece echoes the API key");
}

// The rows differ only in the fields of the request; the configuration is the same for each. In
// the rows with an empty path no request may reach the server, either because the answer is made
// locally or because the request is refused.
void tst_KMirvaneClient::providersModelsAndParameters_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("messageHas"); // in the error, when there is one
    QTest::addColumn<QByteArray>("path");    // of the request sent; empty when none may be sent
    QTest::addColumn<QString>("model");
    QTest::addColumn<QString>("system");  // the first message sent
    QTest::addColumn<QByteArray>("team"); // the X-Team header sent
    QTest::addColumn<QString>("backend"); // in the final piece

    // The provider "main" has no prompt of its own, so the one at the top level of the
    // configuration applies.
    QTest::newRow("no provider: the default one")
        << QByteArray(R"({"content":"hi"})") << ""
        << "" << QByteArray("/ok/v1/chat/completions") << "test-model"
        << "Be brief." << QByteArray() << "openai";
    // The prompt of the provider takes the place of the general one, and its extra header goes
    // only to this provider: the other rows expect no X-Team header.
    QTest::newRow("named provider: its URL, model, prompt and headers")
        << QByteArray(R"({"content":"hi","provider":"second"})") << ""
        << "" << QByteArray("/ok/second/v1/chat/completions") << "other-model"
        << "Answer in French." << QByteArray("docs") << "openai";
    // The request may replace the provider's model, but only by one from its "models" list.
    QTest::newRow("model of the provider's list")
        << QByteArray(R"({"content":"hi","model":"big-model"})") << ""
        << "" << QByteArray("/ok/v1/chat/completions") << "big-model"
        << "Be brief." << QByteArray() << "openai";
    QTest::newRow("provider with the offline backend")
        << QByteArray(R"({"content":"hi","provider":"local"})") << ""
        << "" << QByteArray() << ""
        << "" << QByteArray() << "offline";
    // Refused before sending, so a wrong model name costs no request and the message can point to
    // the field.
    QTest::newRow("model not in the list is bad_data")
        << QByteArray(R"({"content":"hi","model":"huge-model"})") << "bad_data"
        << "\"model\"" << QByteArray() << ""
        << "" << QByteArray() << "";
    QTest::newRow("unknown provider is bad_data")
        << QByteArray(R"({"content":"hi","provider":"nope"})") << "bad_data"
        << "\"provider\"" << QByteArray() << ""
        << "" << QByteArray() << "";
}

// Sets up three providers, one for each way of being reached, and compares the request that the
// server recorded with the row.
void tst_KMirvaneClient::providersModelsAndParameters()
{
    QFETCH(QByteArray, data);
    QFETCH(QString, code);
    QFETCH(QString, messageHas);
    QFETCH(QByteArray, path);
    QFETCH(QString, model);
    QFETCH(QString, system);
    QFETCH(QByteArray, team);
    QFETCH(QString, backend);

    const QJsonObject providers{
        {QStringLiteral("main"),
         QJsonObject{{QStringLiteral("base_url"), m_server->url(QStringLiteral("ok"))},
                     {QStringLiteral("model"), QStringLiteral("test-model")},
                     {QStringLiteral("models"), QJsonArray{QStringLiteral("big-model")}},
                     {QStringLiteral("api_key_env"), QStringLiteral("MIRVANE_TEST_KEY")}}},
        {QStringLiteral("second"),
         QJsonObject{{QStringLiteral("base_url"), m_server->url(QStringLiteral("ok/second"))},
                     {QStringLiteral("model"), QStringLiteral("other-model")},
                     {QStringLiteral("system_prompt"), QStringLiteral("Answer in French.")},
                     {QStringLiteral("headers"),
                      QJsonObject{{QStringLiteral("X-Team"), QStringLiteral("docs")}}}}},
        {QStringLiteral("local"),
         QJsonObject{{QStringLiteral("backend"), QStringLiteral("offline")}}}};
    // The top-level prompt is a default for providers without one, and "main" is used when the
    // request names none.
    QVERIFY(create({{QStringLiteral("providers"), providers},
                    {QStringLiteral("default_provider"), QStringLiteral("main")},
                    {QStringLiteral("system_prompt"), QStringLiteral("Be brief.")}}));

    const int before = m_server->requests().size();
    // The sampling fields join those of the row, in the refused rows as well, so the refusal has
    // to be for the field under test and not for one of these.
    QJsonObject fields = QJsonDocument::fromJson(data).object();
    // The sampling fields go into the body as they are.
    const QJsonObject sampling =
        obj(R"({"temperature":0.25,"top_p":0.5,"max_tokens":64,"stop":["END"],"seed":7})");
    for (auto it = sampling.begin(); it != sampling.end(); ++it)
        fields.insert(it.key(), it.value());
    const auto r = call("chat_completion", "send_completion_msg", fields);
    QVERIFY2(r->endsOnce(), "exactly one final piece");
    QCOMPARE(r->errorCode(), code);
    const QList<TestHttpServer::Request> sent = m_server->requests().mid(before);
    if (!code.isEmpty()) {
        QVERIFY2(r->lastPiece()
                     .value(QLatin1String("error"))
                     .toObject()
                     .value(QLatin1String("message"))
                     .toString()
                     .contains(messageHas),
                 qPrintable(QJsonDocument(r->lastPiece()).toJson()));
        // An error alone does not prove that the request was stopped in time; the server must not
        // have seen it either.
        QCOMPARE(sent.size(), 0);
        return;
    }
    QCOMPARE(r->lastPiece().value(QLatin1String("backend")).toString(), backend);
    if (path.isEmpty()) {
        QCOMPARE(sent.size(), 0);
        return;
    }
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent.first().path, path);
    // A header that was not sent gives an empty value, which equals the empty team of the rows
    // without one.
    QCOMPARE(sent.first().headers.value("x-team"), team);
    const QJsonObject body = QJsonDocument::fromJson(sent.first().body).object();
    QCOMPARE(body.value(QLatin1String("model")).toString(), model);
    QCOMPARE(body.value(QLatin1String("messages"))
                 .toArray()
                 .first()
                 .toObject()
                 .value(QLatin1String("content"))
                 .toString(),
             system);
    // Compared as JSON values, so 0.25 stays a number and the stop list stays an array; turning
    // them into text would fail here.
    for (auto it = sampling.begin(); it != sampling.end(); ++it)
        QCOMPARE(body.value(it.key()), it.value());
    QCOMPARE(body.value(QLatin1String("stream")).toBool(), true);
}

// The same answer in two forms. In the event stream the reasoning arrives in two parts, in the
// single JSON answer in one, and the final piece must come out the same for both.
void tst_KMirvaneClient::toolCallsAndReasoning_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<QStringList>("reasoningPieces");

    QTest::newRow("event stream, calls assembled across split events")
        << "toolcalls" << QStringList{"Think", "ing."};
    QTest::newRow("one JSON answer") << "toolcallsjson" << QStringList{"Thinking."};
}

// Tool calls are passed on to the caller and not carried out, so what matters is that they arrive
// complete in the final piece, next to the text.
void tst_KMirvaneClient::toolCallsAndReasoning()
{
    QFETCH(QString, scenario);
    QFETCH(QStringList, reasoningPieces);
    QVERIFY(create(openAiConfig(scenario)));
    const auto r =
        call("chat_completion", "send_completion_msg", obj(R"({"content":"Weather in Oslo?"})"));
    QVERIFY2(r->endsOnce(), "exactly one final piece");
    QVERIFY2(r->errorCode().isEmpty(), qPrintable(QJsonDocument(r->lastPiece()).toJson()));
    const QJsonObject last = r->lastPiece();
    QCOMPARE(last.value(QLatin1String("finish_reason")).toString(), QStringLiteral("tool_calls"));
    // The arguments are a string that contains JSON, not a nested object, so they must keep their
    // exact text. The arrays are compared whole: an extra field left over from joining the parts,
    // or calls in another order, would fail.
    const QJsonArray expected =
        QJsonDocument::fromJson(
            R"([{"id":"call_1","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Oslo\"}"}},
            {"id":"call_2","type":"function","function":{"name":"get_time","arguments":"{}"}}])")
            .array();
    QCOMPARE(last.value(QLatin1String("tool_calls")).toArray(), expected);
    QCOMPARE(last.value(QLatin1String("content")).toString(), QStringLiteral("Let me check."));
    QCOMPARE(r->deltas(), QStringLiteral("Let me check."));

    // Reasoning comes in its own field of the pieces, apart from the content.
    QStringList reasoning;
    for (const auto& p : r->pieces()) {
        // The final piece repeats the whole reasoning and is left out here; otherwise its text
        // would be counted as one more part.
        if (!p.last && p.object.contains(QLatin1String("reasoning")))
            reasoning << p.object.value(QLatin1String("reasoning")).toString();
    }
    QCOMPARE(reasoning, reasoningPieces);
    // The parts "Think" and "ing." join to the same "Thinking." that the plain JSON answer gives
    // in one go.
    QCOMPARE(last.value(QLatin1String("reasoning")).toString(), QStringLiteral("Thinking."));
}

// After the letter, a path gives the status, how many times the server refuses, and the
// Retry-After value. With one refusal the answer comes on request 2; with five the client gives up
// after request 3. The letter gives each row a path of its own, which is needed because the
// request count is compared without a baseline.
void tst_KMirvaneClient::rateLimits_data()
{
    QTest::addColumn<QString>("path"); // below the test server, as base_url
    QTest::addColumn<QString>("code");
    QTest::addColumn<int>("requests");
    QTest::addColumn<int>("deltas");

    const int ok = TestHttpServer::okDeltas().size();
    // retry_after_max_ms is 50 in every row, so a Retry-After of an hour still ends quickly.
    QTest::newRow("429 with Retry-After in seconds, then the answer") << "ratelimit/a/429/1/3600"
                                                                      << "" << 2 << ok;
    QTest::newRow("503 with Retry-After, then the answer") << "ratelimit/b/503/1/1"
                                                           << "" << 2 << ok;
    QTest::newRow("Retry-After as an HTTP date") << "ratelimit/c/429/1/date"
                                                 << "" << 2 << ok;
    // A date that has passed means no wait at all, not an invalid header or a negative time.
    QTest::newRow("Retry-After date in the past") << "ratelimit/d/429/1/past"
                                                  << "" << 2 << ok;
    // Without the header the service has not said how long to wait, yet the request is still tried
    // again.
    QTest::newRow("429 without Retry-After") << "ratelimit/e/429/1/-"
                                             << "" << 2 << ok;
    // The first request and two retries make 3. The last refusal is then reported as an ordinary
    // HTTP error.
    QTest::newRow("two retries at most") << "ratelimit/f/429/5/0"
                                         << "http_status" << 3 << 0;
    QTest::newRow("other statuses are not retried") << "ratelimit/g/500/5/0"
                                                    << "http_status" << 1 << 0;
    // The caller already has one delta. Starting over would send the beginning of the answer a
    // second time, so the error ends the stream.
    QTest::newRow("never retried after the first piece") << "limitedmidstream"
                                                         << "bad_response" << 1 << 1;
}

// The number of requests shows whether the client tried again, and the number of pieces shows that
// a caller does not notice refused attempts: they give no piece of their own.
void tst_KMirvaneClient::rateLimits()
{
    QFETCH(QString, path);
    QFETCH(QString, code);
    QFETCH(int, requests);
    QFETCH(int, deltas);
    QVERIFY(create(openAiConfig(path, {{QStringLiteral("retry_after_max_ms"), 50}})));
    const auto r = call("chat_completion", "send_completion_msg", obj(R"({"content":"hi"})"));
    QVERIFY2(r->endsOnce(), "exactly one final piece");
    QCOMPARE(r->errorCode(), code);
    // The slash after the path is where the client's own /v1/chat/completions begins.
    QCOMPARE(m_server->requestsTo('/' + path.toUtf8() + '/'), requests);
    // The final piece is not a delta, so one is taken off.
    QCOMPARE(r->count() - 1, deltas);
    if (code.isEmpty())
        QCOMPARE(r->deltas(), TestHttpServer::okDeltas().join(QString()));
    // These words come from the server's answer: the error has to carry what the service said, not
    // just the status.
    if (code == QLatin1String("http_status"))
        QVERIFY(r->lastPiece()
                    .value(QLatin1String("error"))
                    .toObject()
                    .value(QLatin1String("message"))
                    .toString()
                    .contains(QLatin1String("slow down")));
}

void tst_KMirvaneClient::rateLimitWaitEndsOnStop()
{
    // The service asks for an hour and the bound allows ten minutes: the request waits until
    // it is stopped, and no second request is sent.
    const QString path = QStringLiteral("ratelimit/wait/429/5/3600");
    // The bound of 600000 ms is ten minutes, far above the 20 seconds that the test waits. If the
    // request ends in time, only the stop can have ended it.
    QVERIFY(create(openAiConfig(path, {{QStringLiteral("retry_after_max_ms"), 600000}})));
    // The recorder is made here because call would block until the request ends, and the stop has
    // to be sent in the meantime.
    auto waiting = std::make_shared<PieceRecorder>();
    m_client->invoke("chat_completion", "send_completion_msg", request(QStringLiteral("limited-1")),
                     obj(R"({"content":"hi"})"), waiting->callback());
    // Once the server has counted the first request, the stop meets a request that has really been
    // sent and not one still in the queue.
    QTRY_COMPARE_WITH_TIMEOUT(m_server->requestsTo('/' + path.toUtf8() + '/'), 1, longWait);
    const auto stop = call("chat_completion", "stop_completion_msg",
                           {{QStringLiteral("request_id"), QStringLiteral("limited-1")}});
    QCOMPARE(stop->lastPiece().value(QLatin1String("stopped")).toBool(), true);
    QTRY_VERIFY_WITH_TIMEOUT(waiting->finished(), longWait);
    QCOMPARE(waiting->errorCode(), QStringLiteral("cancelled"));
    QVERIFY(waiting->endsOnce());
    // Ending the wait must not be taken as a reason to try again.
    QCOMPARE(m_server->requestsTo('/' + path.toUtf8() + '/'), 1);
}

// deltasBefore is how many pieces with text arrive before the error; that text has reached the
// caller and cannot be taken back. An empty scenario stands for an address where nothing listens.
void tst_KMirvaneClient::completionFailures_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<QString>("code");
    QTest::addColumn<int>("deltasBefore");
    QTest::addColumn<QString>("messageHas"); // a text the error message must hold, or empty

    QTest::newRow("mid-stream disconnect") << "cut"
                                           << "connection_lost" << 2 << "";
    QTest::newRow("HTTP 401") << "status401"
                              << "http_status" << 0 << "refused by the test server";
    QTest::newRow("HTTP 500") << "status500"
                              << "http_status" << 0 << "refused by the test server";
    QTest::newRow("malformed event") << "malformed"
                                     << "bad_response" << 1 << "";
    QTest::newRow("connection refused") << ""
                                        << "backend_unreachable" << 0 << "";
    // One delta arrives and then nothing more. The time runs anew from the last data, so this
    // limit bounds silence and not the length of an answer.
    QTest::newRow("idle timeout") << "idle"
                                  << "timeout" << 1 << "stalled for 300 ms";
    // The response headers arrive, but they do not count as the first byte. A service that accepts
    // a request and then says nothing still runs into this limit.
    QTest::newRow("first-byte timeout counts to the first byte of the body")
        << "headonly"
        << "timeout" << 0 << "no answer within 300 ms";
    // The status is 200 and the body is valid JSON, so neither shows that something is wrong. The
    // message quotes the body, which tells the user what really answered.
    QTest::newRow("200 JSON that is not a chat completion (base_url with /v1)")
        << "catchall/v1"
        << "bad_response" << 0 << R"({"status":"ok","service":"catch-all"})";
    QTest::newRow("event stream without choices") << "nochoices"
                                                  << "bad_response" << 0 << R"("state":"ready")";
    // The end marker alone is no answer: without any choice before it, the stream counts as broken
    // and not as an empty reply.
    QTest::newRow("event stream of only [DONE]") << "doneonly"
                                                 << "bad_response" << 0 << "data: [DONE]";
    QTest::newRow("200 text/html") << "html"
                                   << "bad_response" << 0 << "<html><body>Welcome";
}

// One path for all failures: the caller gets a single final error piece, nothing of the answer is
// stored, and the log gets one line.
void tst_KMirvaneClient::completionFailures()
{
    QFETCH(QString, scenario);
    QFETCH(QString, code);
    QFETCH(int, deltasBefore);
    QFETCH(QString, messageHas);

    // Only the timeout rows have a short timeout, so a loaded machine cannot turn another row
    // into a timeout.
    QJsonObject config = openAiConfig(scenario);
    if (scenario == QLatin1String("idle"))
        config.insert(QStringLiteral("idle_timeout_ms"), 300);
    if (scenario == QLatin1String("headonly"))
        config.insert(QStringLiteral("first_byte_timeout_ms"), 300);
    if (scenario.isEmpty()) {
        QTcpServer closed;
        // Port 0 lets the system pick a free port. After the close nothing listens there, so
        // connecting is refused at once and no fixed port has to be assumed free.
        QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
        const quint16 port = closed.serverPort();
        closed.close();
        config.insert(QStringLiteral("base_url"), QStringLiteral("http://127.0.0.1:%1").arg(port));
    }
    QVERIFY(create(config));
    const auto r = call("chat_completion", "send_completion_msg", obj(R"({"content":"hi"})"));
    QVERIFY2(r->endsOnce(), "exactly one final piece, and it is the last");
    QCOMPARE(r->errorCode(), code);
    // The deltas that came before the failure, plus the error piece.
    QCOMPARE(r->count(), deltasBefore + 1);
    const QJsonObject error = r->lastPiece().value(QLatin1String("error")).toObject();
    // The status is its own number field in the error, so a caller can act on it without reading
    // the message.
    if (code == QLatin1String("http_status"))
        QCOMPARE(error.value(QLatin1String("status")).toInt(),
                 scenario == QLatin1String("status401") ? 401 : 500);
    if (!messageHas.isEmpty())
        QVERIFY2(error.value(QLatin1String("message")).toString().contains(messageHas),
                 qPrintable(error.value(QLatin1String("message")).toString()));
    QVERIFY(!QJsonDocument(r->lastPiece()).toJson().contains(apiKey));
    // Half an answer must not enter the history, where it would be sent to the service as a full
    // message with the next turn.
    QCOMPARE(storedAnswers(), 0);

    // The failure is one line of the plug-in's category, at info: code, status and request
    // id (the module, which sees every failed piece, warns once per failed request).
    const QString id = r->lastPiece().value(QLatin1String("request_id")).toString();
    QCOMPARE(PluginLog::instance().linesFor(id, QtWarningMsg), QStringList());
    const QStringList warnings = PluginLog::instance().linesFor(id, QtInfoMsg);
    QCOMPARE(warnings.size(), 1);
    QVERIFY2(warnings.first().contains(code), qPrintable(warnings.first()));
    if (code == QLatin1String("http_status"))
        QVERIFY2(warnings.first().contains(
                     QString::number(error.value(QLatin1String("status")).toInt())),
                 qPrintable(warnings.first()));
}

// Two cases, each for both ways of sending: a key that must not be sent at all, and a good key
// that the service repeats in its error text.
void tst_KMirvaneClient::apiKeyNeverLeaves_data()
{
    QTest::addColumn<bool>("passThrough");
    QTest::addColumn<QString>("keyVariable");
    QTest::addColumn<QString>("code");
    QTest::addColumn<int>("requestsSent");

    QTest::newRow("chat: key with CR LF is bad_config, nothing sent")
        << false << "MIRVANE_TEST_CRLF_KEY"
        << "bad_config" << 0;
    QTest::newRow("pass-through: key with CR LF is bad_config, nothing sent")
        << true << "MIRVANE_TEST_CRLF_KEY"
        << "bad_config" << 0;
    QTest::newRow("chat: key echoed by the service is redacted") << false << "MIRVANE_TEST_KEY"
                                                                 << "http_status" << 1;
    QTest::newRow("pass-through: key echoed by the service is redacted")
        << true << "MIRVANE_TEST_KEY"
        << "http_status" << 1;
}

// Sets the same key variable and server path for chat and for pass-through, so one configuration
// serves all rows and only the request fields choose the way.
void tst_KMirvaneClient::apiKeyNeverLeaves()
{
    QFETCH(bool, passThrough);
    QFETCH(QString, keyVariable);
    QFETCH(QString, code);
    QFETCH(int, requestsSent);

    QVERIFY(create(openAiConfig(
        QStringLiteral("echokey"),
        {{QStringLiteral("api_key_env"), keyVariable},
         {QStringLiteral("service_base_url"), m_server->url(QStringLiteral("echokey"))},
         {QStringLiteral("service_api_key_env"), keyVariable}})));
    const int before = m_server->requestCount("echokey");
    // use_http turns the request into a pass-through call: the data goes to api_path on the
    // service address and not to the chat backend.
    const QJsonObject extra = passThrough
        ? QJsonObject{{QStringLiteral("use_http"), true},
                      {QStringLiteral("api_path"), QStringLiteral("/x")}}
        : QJsonObject();
    const auto r =
        call("chat_completion", "send_completion_msg", obj(R"({"content":"hi"})"), extra);
    QVERIFY2(r->endsOnce(), "exactly one final piece");
    QCOMPARE(r->errorCode(), code);
    QCOMPARE(m_server->requestCount("echokey") - before, requestsSent);
    // Looks at all requests of the run so far, not only those of this row; no test may lead to
    // such a header.
    for (const auto& request : m_server->requests())
        QVERIFY2(!request.headers.contains("x-injected"), "no header comes out of a key");
    const QString message = r->lastPiece()
                                .value(QLatin1String("error"))
                                .toObject()
                                .value(QLatin1String("message"))
                                .toString();
    const QByteArray piece = QJsonDocument(r->lastPiece()).toJson();
    QVERIFY2(!piece.contains(apiKey) && !piece.contains("sk-abc"), qPrintable(message));
    // The service repeats the key in two places of its text, and both must be replaced while the
    // words around them stay readable.
    if (code == QLatin1String("http_status")) {
        QVERIFY2(message.contains(QLatin1String(
                     "Incorrect API key provided: Bearer [redacted] (key [redacted])")),
                 qPrintable(message));
    }
}

// The closing [DONE] never comes, but a finish reason has. That is enough to know that the answer
// is whole, unlike the stream cut off in the middle, which is an error.
void tst_KMirvaneClient::streamClosedAfterFinishReasonCompletes()
{
    QVERIFY(create(openAiConfig(QStringLiteral("nodone"))));
    const auto r = call("chat_completion", "send_completion_msg", obj(R"({"content":"hi"})"));
    QVERIFY2(r->errorCode().isEmpty(), qPrintable(QJsonDocument(r->lastPiece()).toJson()));
    QVERIFY(r->endsOnce());
    QCOMPARE(r->lastPiece().value(QLatin1String("finish_reason")).toString(),
             QStringLiteral("length"));
    QCOMPARE(r->lastPiece().value(QLatin1String("content")).toString(), QStringLiteral("a"));
}

// Nothing has reached the caller when the connection breaks, so sending again cannot repeat any
// text, and the caller sees an ordinary answer.
void tst_KMirvaneClient::resetBeforeFirstByteIsRetriedOnce()
{
    QVERIFY(create(openAiConfig(QStringLiteral("reset"))));
    const auto r = call("chat_completion", "send_completion_msg", obj(R"({"content":"hi"})"));
    QVERIFY2(r->errorCode().isEmpty(), qPrintable(QJsonDocument(r->lastPiece()).toJson()));
    QCOMPARE(r->deltas(), TestHttpServer::okDeltas().join(QString()));
    // The first attempt and one retry. No other test uses this scenario, so the count needs no
    // baseline.
    QCOMPARE(m_server->requestCount("reset"), 2);
}

// Stops a stream in full flow and then shows that the callback is really released, not just quiet
// for the moment.
void tst_KMirvaneClient::stopCancelsLongStream()
{
    QVERIFY(create(openAiConfig(QStringLiteral("long"))));
    const int closedBefore = m_server->closedByClient("long");
    auto stream = std::make_shared<PieceRecorder>();
    m_client->invoke("chat_completion", "send_completion_msg", request(QStringLiteral("long-1")),
                     obj(R"({"content":"go on"})"), stream->callback());
    // Three pieces prove that the stream is running, so the stop has to break into an open
    // transfer.
    QTRY_VERIFY_WITH_TIMEOUT(stream->count() >= 3, longWait);

    const auto stop = call("chat_completion", "stop_completion_msg",
                           {{QStringLiteral("request_id"), QStringLiteral("long-1")}});
    QCOMPARE(stop->lastPiece().value(QLatin1String("stopped")).toBool(), true);
    QTRY_VERIFY_WITH_TIMEOUT(stream->finished(), longWait);
    QCOMPARE(stream->errorCode(), QStringLiteral("cancelled"));
    QVERIFY2(stream->endsOnce(), "the cancelled piece is the one final piece");
    // The client must close the connection and not read on in secret. The server notices this a
    // little later, so the count is awaited.
    QTRY_COMPARE_WITH_TIMEOUT(m_server->closedByClient("long"), closedBefore + 1, longWait);

    const int count = stream->count();
    // From here on the recorder counts late pieces separately, and the check at the end expects
    // none.
    stream->close();
    // The sync point: each copy of the stream callback holds the recorder, so once the test holds
    // the last reference the plug-in has let go of the request and nothing more can arrive.
    QTRY_COMPARE_WITH_TIMEOUT(stream.use_count(), 1L, longWait);
    QCOMPARE(stream->count(), count);
    QCOMPARE(stream->afterClose(), 0);
}

// The "gate" scenario keeps streams open until the test releases them. That pins down the one
// worker for as long as needed and makes the order of events certain.
void tst_KMirvaneClient::stopOfQueuedRequestEndsAtOnce()
{
    QVERIFY(create(openAiConfig(QStringLiteral("gate"), {{QStringLiteral("max_workers"), 1}})));
    const int requestsBefore = m_server->requestCount("gate");
    auto running = std::make_shared<PieceRecorder>();
    m_client->invoke("chat_completion", "send_completion_msg", request(QStringLiteral("held")),
                     obj(R"({"content":"hold on"})"), running->callback());
    // The second request must not be sent before the first has taken the worker; otherwise it
    // could be the one that runs.
    QTRY_COMPARE_WITH_TIMEOUT(m_server->held(), 1, longWait);
    auto queued = std::make_shared<PieceRecorder>();
    m_client->invoke("chat_completion", "send_completion_msg", request(QStringLiteral("waiting")),
                     obj(R"({"content":"after you"})"), queued->callback());

    // The one worker is busy with the held stream: the stop's answer and the queued request's
    // cancelled piece come from elsewhere, while that stream is still held.
    const auto stop = call("chat_completion", "stop_completion_msg",
                           {{QStringLiteral("request_id"), QStringLiteral("waiting")}});
    QVERIFY2(stop->endsOnce(), "the stop is answered");
    QCOMPARE(stop->lastPiece().value(QLatin1String("stopped")).toBool(), true);
    QTRY_VERIFY_WITH_TIMEOUT(queued->finished(), longWait);
    QCOMPARE(queued->errorCode(), QStringLiteral("cancelled"));
    // A request that never started has no deltas: the cancelled piece is the only one it gets.
    QCOMPARE(queued->count(), 1);
    QCOMPARE(queued->lastPiece().value(QLatin1String("request_id")).toString(),
             QStringLiteral("waiting"));
    // Proves that the queued request was ended while the worker was still busy, not after the
    // worker had become free.
    QVERIFY2(!running->finished(), "the held stream is still running");
    QCOMPARE(m_server->held(), 1);

    m_server->releaseGate();
    QTRY_VERIFY_WITH_TIMEOUT(running->finished(), longWait);
    QVERIFY2(running->errorCode().isEmpty(),
             qPrintable(QJsonDocument(running->lastPiece()).toJson()));
    QCOMPARE(running->deltas(), TestHttpServer::gateDeltas().join(QString()));
    QCOMPARE(m_server->requestCount("gate"), requestsBefore + 1); // the stopped one never went out
}

void tst_KMirvaneClient::burstFindsEveryIdleWorker()
{
    // Each request of a burst holds its worker, so all of them are held at once only when every
    // one finds a worker: in the first round new workers start, in the second the same workers
    // are asleep and each must be woken, though the sender wakes only one at a time.
    constexpr int burst = 4;
    // As many workers as requests: one request that fails to find a worker would wait in the
    // queue, and the server would never hold all four.
    QVERIFY(create(openAiConfig(QStringLiteral("gate"), {{QStringLiteral("max_workers"), burst}})));
    for (int round = 0; round < 2; ++round) {
        std::vector<std::shared_ptr<PieceRecorder>> streams;
        for (int i = 0; i < burst; ++i) {
            streams.push_back(std::make_shared<PieceRecorder>());
            m_client->invoke("chat_completion", "send_completion_msg",
                             request(QStringLiteral("burst-%1-%2").arg(round).arg(i)),
                             obj(R"({"content":"hold on"})"), streams.back()->callback());
        }
        // Nothing is released until all four are held at the same time. Were they served one after
        // another, the count would stay below four and this would time out.
        QTRY_COMPARE_WITH_TIMEOUT(m_server->held(), burst, longWait);
        m_server->releaseGate();
        for (const std::shared_ptr<PieceRecorder>& stream : streams) {
            QTRY_VERIFY_WITH_TIMEOUT(stream->finished(), longWait);
            QVERIFY2(stream->errorCode().isEmpty(),
                     qPrintable(QJsonDocument(stream->lastPiece()).toJson()));
        }
        // The second round compares the same count, so it has to start from zero.
        QTRY_COMPARE_WITH_TIMEOUT(m_server->held(), 0, longWait);
    }
}

// A request is known by its id together with the connection it came from. Both requests here have
// the id "1" and differ only in connection_id.
void tst_KMirvaneClient::stopReachesOnlyItsOrigin()
{
    QVERIFY(create(openAiConfig(QStringLiteral("gate"))));
    const int closedBefore = m_server->closedByClient("gate");
    // Two callers chose the same task id; the module tells them apart by their connection.
    auto first = std::make_shared<PieceRecorder>();
    auto second = std::make_shared<PieceRecorder>();
    m_client->invoke(
        "chat_completion", "send_completion_msg",
        request(QStringLiteral("1"), {{QStringLiteral("connection_id"), QStringLiteral("7")}}),
        obj(R"({"content":"first"})"), first->callback());
    m_client->invoke(
        "chat_completion", "send_completion_msg",
        request(QStringLiteral("1"), {{QStringLiteral("connection_id"), QStringLiteral("8")}}),
        obj(R"({"content":"second"})"), second->callback());
    // Both streams must be open before the first stop, so that each stop has two candidates.
    QTRY_COMPARE_WITH_TIMEOUT(m_server->held(), 2, longWait);

    // A stop without an origin reaches neither; the first connection's stop only its own.
    const auto unnamed = call("chat_completion", "stop_completion_msg",
                              {{QStringLiteral("request_id"), QStringLiteral("1")}});
    // Not finding a match is a normal answer with false, not an error. Guessing one of the two
    // could end the wrong caller's stream.
    QCOMPARE(unnamed->lastPiece().value(QLatin1String("stopped")).toBool(), false);
    const auto stop = call("chat_completion", "stop_completion_msg",
                           {{QStringLiteral("request_id"), QStringLiteral("1")}},
                           {{QStringLiteral("connection_id"), QStringLiteral("7")}});
    QCOMPARE(stop->lastPiece().value(QLatin1String("stopped")).toBool(), true);
    QTRY_VERIFY_WITH_TIMEOUT(first->finished(), longWait);
    QCOMPARE(first->errorCode(), QStringLiteral("cancelled"));
    // Exactly one connection was closed, which shows from the server's side that the other stream
    // was left alone.
    QTRY_COMPARE_WITH_TIMEOUT(m_server->closedByClient("gate"), closedBefore + 1, longWait);
    QVERIFY(!second->finished());

    m_server->releaseGate();
    QTRY_VERIFY_WITH_TIMEOUT(second->finished(), longWait);
    QVERIFY2(second->errorCode().isEmpty(),
             qPrintable(QJsonDocument(second->lastPiece()).toJson()));
    QCOMPARE(second->deltas(), TestHttpServer::gateDeltas().join(QString()));
}

// Zero is a valid limit and not a sign for "no limit": a request then has to find a free worker or
// is refused.
void tst_KMirvaneClient::fullQueueRefusesAtOnce_data()
{
    QTest::addColumn<int>("maxQueued");
    QTest::newRow("none may wait") << 0;
    QTest::newRow("two may wait") << 2;
}

// Fills the one worker and the whole queue, then sends one request more. With maxQueued 2, q0
// runs, q1 and q2 wait, and the next is refused.
void tst_KMirvaneClient::fullQueueRefusesAtOnce()
{
    QFETCH(int, maxQueued);
    QVERIFY(create(openAiConfig(
        QStringLiteral("gate"),
        {{QStringLiteral("max_workers"), 1}, {QStringLiteral("max_queued"), maxQueued}})));
    const int requestsBefore = m_server->requestCount("gate");
    std::vector<std::shared_ptr<PieceRecorder>> accepted;
    // The bound is inclusive, because the running request does not count as waiting: maxQueued + 1
    // requests fit.
    for (int i = 0; i <= maxQueued; ++i) {
        accepted.push_back(std::make_shared<PieceRecorder>());
        m_client->invoke("chat_completion", "send_completion_msg",
                         request(QStringLiteral("q%1").arg(i)), obj(R"({"content":"in line"})"),
                         accepted.back()->callback());
        // The first request has to leave the queue before the others come. Otherwise it would
        // still take up a waiting place, and with maxQueued 0 or 2 the last accepted one could be
        // refused.
        if (i == 0)
            QTRY_COMPARE_WITH_TIMEOUT(m_server->held(), 1, longWait);
    }

    // One runs, maxQueued wait: the next one is refused while the first is still held.
    const auto refused =
        call("chat_completion", "send_completion_msg", obj(R"({"content":"one too many"})"));
    QVERIFY2(refused->endsOnce(), "the refusal is the one final piece");
    QCOMPARE(refused->count(), 1);
    // A code of its own tells the caller that trying again later can help, unlike an error in the
    // request.
    QCOMPARE(refused->errorCode(), QStringLiteral("busy"));
    QVERIFY(!refused->lastPiece()
                 .value(QLatin1String("error"))
                 .toObject()
                 .value(QLatin1String("message"))
                 .toString()
                 .isEmpty());
    QVERIFY2(!accepted.front()->finished(), "the running stream is still held");
    QCOMPARE(m_server->held(), 1);

    // Every accepted request is served in turn, and the refused one never reached the service.
    for (const auto& r : accepted) {
        // With one worker only one stream is held at a time. Releasing it lets the next waiting
        // request start, so each turn of the loop needs its own release.
        QTRY_COMPARE_WITH_TIMEOUT(m_server->held(), 1, longWait);
        m_server->releaseGate();
        QTRY_VERIFY_WITH_TIMEOUT(r->finished(), longWait);
        QVERIFY2(r->errorCode().isEmpty(), qPrintable(QJsonDocument(r->lastPiece()).toJson()));
    }
    // For maxQueued 2 this is three more than before, so the refused request never went out.
    QCOMPARE(m_server->requestCount("gate"), requestsBefore + maxQueued + 1);
}

// The pieces are compared as text. That works because QJsonObject keeps its keys sorted, so the
// same object gives the same compact JSON. ID stands for the request id, which changes from run to
// run.
void tst_KMirvaneClient::passThroughPieces_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<QString>("method");
    QTest::addColumn<QStringList>("pieces"); // compact JSON of each piece without "request_id"

    // An event with a name keeps it in "event", and data that is not a JSON object is wrapped in
    // "data", so each piece is an object whatever the service sends.
    QTest::newRow("event stream: one piece per event")
        << "sse"
        << "POST"
        << QStringList{R"({"n":1})", R"({"event":"progress","n":2})", R"({"data":"plain text"})",
                       R"({"n":3})"};
    QTest::newRow("newline-delimited JSON: one piece per line")
        << "ndjson"
        << "POST" << QStringList{R"({"line":1})", R"({"line":2})", R"({"line":3})"};
    // The server describes the request it got. The body is shown as a string, the path is the
    // service address followed by api_path, and the request id was sent along in a header.
    QTest::newRow("plain JSON: one piece, data as body")
        << "echo"
        << "PUT"
        << QStringList{
               R"({"body":"{\"q\":1}","method":"PUT","path":"/echo/api/v2/x","x_request_id":"ID"})"};
    // The test passes the same data as in the other rows, but with GET it is left out of the
    // request.
    QTest::newRow("GET sends no body")
        << "echo"
        << "GET"
        << QStringList{R"({"body":"","method":"GET","path":"/echo/api/v2/x","x_request_id":"ID"})"};
}

// Only the service address is configured: pass-through works without a chat backend.
void tst_KMirvaneClient::passThroughPieces()
{
    QFETCH(QString, scenario);
    QFETCH(QString, method);
    QFETCH(QStringList, pieces);
    QVERIFY(create({{QStringLiteral("service_base_url"), m_server->url(scenario)}}));
    const QJsonObject extra{{QStringLiteral("use_http"), true},
                            {QStringLiteral("api_path"), QStringLiteral("/api/v2/x")},
                            {QStringLiteral("api_method"), method}};
    const auto r = call("chat_completion", "send_completion_msg", obj(R"({"q":1})"), extra);
    QVERIFY2(r->endsOnce(), "exactly one final piece, and it is the last");
    QStringList got;
    const QString id = r->lastPiece().value(QLatin1String("request_id")).toString();
    for (const auto& p : r->pieces()) {
        QJsonObject o = p.object;
        // take removes the id after it has been checked, so the rows list only what the service
        // contributed.
        QCOMPARE(o.take(QStringLiteral("request_id")).toString(), id);
        got << QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact))
                   .replace(id, QStringLiteral("ID"));
    }
    QCOMPARE(got, pieces);
}

// api_path is appended to the configured service address, and the request must stay below that
// address. Each row holds something that could change the host, the header block or the folder,
// and is refused as it stands, not cleaned up.
void tst_KMirvaneClient::passThroughPathGuard_data()
{
    QTest::addColumn<QString>("path");
    // Appended to an address that ends in /echo, this would give /echoapi/v2/x, a different path
    // from the one meant.
    QTest::newRow("no leading slash") << "api/v2/x";
    QTest::newRow("another host after //") << "//evil.example/x";
    QTest::newRow("user part") << "/@evil.example/x";
    QTest::newRow("scheme") << "/x/http://evil.example/";
    QTest::newRow("CR LF header injection") << "/x\r\nHost: evil.example";
    // Resolved against a base of /echo, the two steps up lead to /admin, outside the part of the
    // service that was configured.
    QTest::newRow("dot-dot segment") << "/api/../../admin";
    QTest::newRow("backslash") << "/\\evil.example";
    // A blank ends the path in the first line of an HTTP request, so the rest would be read as
    // something else.
    QTest::newRow("blank") << "/a b";
    // %2f is a slash once decoded, so a service that decodes first would see the dot-dot path of
    // the earlier row. Checking only the literal text would miss it.
    QTest::newRow("encoded slash") << "/api/..%2f..%2fadmin";
    // Hex digits in an escape may have either case, so both spellings need a row.
    QTest::newRow("encoded slash, upper case") << "/api%2F..%2Fadmin";
    QTest::newRow("encoded backslash") << "/api%5cadmin";
}

// Uses an action other than chat, so the rule is shown to belong to pass-through in general.
void tst_KMirvaneClient::passThroughPathGuard()
{
    QFETCH(QString, path);
    QVERIFY(create({{QStringLiteral("service_base_url"), m_server->url(QStringLiteral("echo"))}}));
    const int before = m_server->requests().size();
    const auto r = call("session", "get_chat_session", {},
                        {{QStringLiteral("use_http"), true}, {QStringLiteral("api_path"), path}});
    QCOMPARE(r->errorCode(), QStringLiteral("bad_data"));
    QCOMPARE(r->count(), 1);
    // The refusal has to come before anything is sent; an error after the request would be too
    // late.
    QCOMPARE(m_server->requests().size(), before);
}

// Walks two sessions through their life: filled, rated, shortened, closed. Later steps use ids
// from earlier ones, so the order cannot be changed.
void tst_KMirvaneClient::sessionsAndHistory()
{
    QVERIFY(create());
    const QString a = call("session", "get_chat_session", obj(R"({"title":"First"})"))
                          ->lastPiece()
                          .value(QLatin1String("session"))
                          .toObject()
                          .value(QLatin1String("session_id"))
                          .toString();
    // Made without a title, which is therefore optional. This session stays empty and is the one
    // closed later.
    const QString b = call("session", "get_chat_session", {})
                          ->lastPiece()
                          .value(QLatin1String("session"))
                          .toObject()
                          .value(QLatin1String("session_id"))
                          .toString();
    QVERIFY(!a.isEmpty() && !b.isEmpty() && a != b);

    const auto created = call("chat_completion", "create_msg_history",
                              {{QStringLiteral("session_id"), a},
                               {QStringLiteral("messages"),
                                QJsonArray{obj(R"({"role":"user","content":"q1"})"),
                                           obj(R"({"role":"assistant","content":"a1"})"),
                                           obj(R"({"role":"user","content":"q2"})")}}});
    // The ids come in the order in which the messages were given, and the steps below rely on it:
    // position 0 is q1 and position 1 is a1.
    const QJsonArray ids = created->lastPiece().value(QLatin1String("message_ids")).toArray();
    QCOMPARE(ids.size(), 3);

    const auto liked = call("chat_completion", "chat_msg_comment",
                            {{QStringLiteral("message_id"), ids.at(1)},
                             {QStringLiteral("feedback"), QStringLiteral("like")},
                             {QStringLiteral("comment"), QStringLiteral("good")}});
    QCOMPARE(liked->lastPiece()
                 .value(QLatin1String("message"))
                 .toObject()
                 .value(QLatin1String("feedback"))
                 .toString(),
             QStringLiteral("like"));
    QCOMPARE(call("chat_completion", "chat_msg_comment",
                  obj(R"({"message_id":99999,"feedback":"like"})"))
                 ->errorCode(),
             QStringLiteral("not_found"));
    // The message exists but the value is not an accepted one, so this is bad_data, while an
    // unknown message above is not_found.
    QCOMPARE(call("chat_completion", "chat_msg_comment",
                  {{QStringLiteral("message_id"), ids.at(1)},
                   {QStringLiteral("feedback"), QStringLiteral("meh")}})
                 ->errorCode(),
             QStringLiteral("bad_data"));

    const auto deleted = call("chat_completion", "delete_msg_history",
                              {{QStringLiteral("session_id"), a},
                               {QStringLiteral("message_ids"), QJsonArray{ids.at(0)}}});
    QCOMPARE(deleted->lastPiece().value(QLatin1String("deleted")).toInt(), 1);
    const QJsonArray left =
        call("chat_completion", "get_sess_msg_history", {{QStringLiteral("session_id"), a}})
            ->lastPiece()
            .value(QLatin1String("messages"))
            .toArray();
    // Deleting one of three leaves two. The answer moves to the front and keeps its rating, so
    // removing its neighbour did not touch it.
    QCOMPARE(left.size(), 2);
    QCOMPARE(left.at(0).toObject().value(QLatin1String("content")).toString(),
             QStringLiteral("a1"));
    QCOMPARE(left.at(0).toObject().value(QLatin1String("feedback")).toString(),
             QStringLiteral("like"));

    QCOMPARE(call("session", "close_session", {{QStringLiteral("session_id"), b}})
                 ->lastPiece()
                 .value(QLatin1String("session"))
                 .toObject()
                 .value(QLatin1String("closed"))
                 .toBool(),
             true);
    // Closed sessions are left out unless they are asked for, so only the first one is listed here
    // and both are listed further down.
    const QJsonArray open = call("session", "get_user_sess_list", {})
                                ->lastPiece()
                                .value(QLatin1String("sessions"))
                                .toArray();
    QCOMPARE(open.size(), 1);
    QCOMPARE(open.at(0).toObject().value(QLatin1String("session_id")).toString(), a);
    QCOMPARE(open.at(0).toObject().value(QLatin1String("message_count")).toInt(), 2);
    const QJsonArray all = call("session", "get_user_sess_list", obj(R"({"include_closed":true})"))
                               ->lastPiece()
                               .value(QLatin1String("sessions"))
                               .toArray();
    QCOMPARE(all.size(), 2);
    // Closing is final for chatting: the session can still be listed, but it takes no new
    // messages.
    QCOMPARE(
        call("chat_completion", "send_completion_msg",
             {{QStringLiteral("session_id"), b}, {QStringLiteral("content"), QStringLiteral("hi")}})
            ->errorCode(),
        QStringLiteral("bad_data"));
}

// Uses a helper program in place of the loaded client, so each step runs in a process of its own.
// Only what is on disk can pass from one to the next.
void tst_KMirvaneClient::historyPersistsAcrossProcesses()
{
#ifdef Q_OS_WIN
    const QString tool =
        QCoreApplication::applicationDirPath() + QStringLiteral("/mirvane_call.exe");
#else
    const QString tool = QCoreApplication::applicationDirPath() + QStringLiteral("/mirvane_call");
#endif
    // The helper is expected next to the test program; if it has not been built, the failure names
    // the path.
    QVERIFY2(QFile::exists(tool), qPrintable(tool));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // All runs share this folder, which is what makes them open the same store.
    env.insert(QStringLiteral("XDG_DATA_HOME"), m_home->filePath(QStringLiteral("shared")));
    env.insert(QStringLiteral("MIRVANE_CONFIG"), QString());
    // Runs the helper once and returns the last line of its output, the final piece, as an object.
    // The output is trimmed first, since a line break at the end would make the last entry empty.
    // A run that fails gives an empty object, and the checks after it then fail.
    const auto run = [&](const QStringList& args) {
        QProcess process;
        process.setProcessEnvironment(env);
        process.start(tool, args);
        process.waitForFinished(longWait);
        const QList<QByteArray> lines = process.readAllStandardOutput().trimmed().split('\n');
        return QJsonDocument::fromJson(lines.last()).object();
    };
    const QString session =
        run({"chat_completion", "send_completion_msg", R"({"content":"remember me"})"})
            .value(QLatin1String("session_id"))
            .toString();
    QVERIFY(!session.isEmpty());
    // A new process that lists the session proves that the store was written before the first one
    // ended.
    const QJsonObject listed = run({"session", "get_user_sess_list", "{}"});
    QCOMPARE(listed.value(QLatin1String("sessions"))
                 .toArray()
                 .first()
                 .toObject()
                 .value(QLatin1String("session_id"))
                 .toString(),
             session);
    const QJsonArray messages =
        run({"chat_completion", "get_sess_msg_history",
             QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("session_id"), session}})
                                   .toJson(QJsonDocument::Compact))})
            .value(QLatin1String("messages"))
            .toArray();
    QCOMPARE(messages.size(), 2);
    QCOMPARE(messages.at(0).toObject().value(QLatin1String("content")).toString(),
             QStringLiteral("remember me"));
}

// Takes one instruction from creation to deletion and checks each step through another action, so
// what was stored counts and not only what was returned. The steps build on each other.
void tst_KMirvaneClient::instructions()
{
    QVERIFY(create());
    // Kept for its size, which is compared with the full list near the end.
    const QJsonArray seeded = call("instruction_center", "instruction_list", {})
                                  ->lastPiece()
                                  .value(QLatin1String("instructions"))
                                  .toArray();
    QVERIFY2(seeded.size() >= 3, "built-in instructions are there on first use");
    QVERIFY(seeded.first().toObject().value(QLatin1String("builtin")).toBool());

    // The names in double braces are places to be filled: input comes from a field of its own,
    // others from "variables".
    const QJsonObject made =
        call(
            "instruction_center", "instruction_create",
            obj(R"({"title":"Shout","content":"Repeat {{input}} loudly in {{language}}","category":"fun"})"))
            ->lastPiece()
            .value(QLatin1String("instruction"))
            .toObject();
    const int id = made.value(QLatin1String("id")).toInt();
    QVERIFY(id > 0);
    // A title without content is refused, as there would be nothing to send.
    QCOMPARE(call("instruction_center", "instruction_create", obj(R"({"title":"x"})"))->errorCode(),
             QStringLiteral("bad_data"));

    // Only the fields that are given change, so the content has to be the same as before.
    const QJsonObject edited =
        call("instruction_center", "instruction_edit",
             {{QStringLiteral("id"), id}, {QStringLiteral("title"), QStringLiteral("Loud")}})
            ->lastPiece()
            .value(QLatin1String("instruction"))
            .toObject();
    QCOMPARE(edited.value(QLatin1String("title")).toString(), QStringLiteral("Loud"));
    QCOMPARE(edited.value(QLatin1String("content")).toString(),
             made.value(QLatin1String("content")).toString());
    // The id is given as text here. A string of digits is accepted just like a number, while the
    // last check shows that other text is not.
    QCOMPARE(call("instruction_center", "instruction_details",
                  {{QStringLiteral("id"), QString::number(id)}})
                 ->lastPiece()
                 .value(QLatin1String("instruction"))
                 .toObject()
                 .value(QLatin1String("title"))
                 .toString(),
             QStringLiteral("Loud"));

    const QJsonArray fun =
        call("instruction_center", "instruction_list", obj(R"({"category":"fun"})"))
            ->lastPiece()
            .value(QLatin1String("instructions"))
            .toArray();
    QCOMPARE(fun.size(), 1);
    const QJsonArray categories = call("instruction_center", "instruction_category", {})
                                      ->lastPiece()
                                      .value(QLatin1String("categories"))
                                      .toArray();
    // The whole object has to match, so both the name and the number of instructions are checked.
    QVERIFY(categories.contains(obj(R"({"name":"fun","count":1})")));

    // Composing only prepares the text: a place without a value is reported in "missing" and is no
    // error.
    const auto composed =
        call("instruction_center", "instruction_composition",
             {{QStringLiteral("id"), id}, {QStringLiteral("input"), QStringLiteral("hi")}});
    QCOMPARE(composed->lastPiece().value(QLatin1String("missing")).toArray(),
             QJsonArray{QStringLiteral("language")});
    // Applying would send the text, so the same missing value now makes it fail, before any answer
    // is streamed.
    QCOMPARE(call("instruction_center", "instruction_apply",
                  {{QStringLiteral("id"), id}, {QStringLiteral("input"), QStringLiteral("hi")}})
                 ->errorCode(),
             QStringLiteral("bad_data"));
    const auto applied = call("instruction_center", "instruction_apply",
                              {{QStringLiteral("id"), id},
                               {QStringLiteral("input"), QStringLiteral("hi")},
                               {QStringLiteral("variables"), obj(R"({"language":"French"})")}});
    QVERIFY2(applied->endsOnce(), "apply ends once");
    QVERIFY2(applied->count() > 2, "apply streams the answer");
    // Repeat {{input}} loudly in {{language}} becomes this sentence with input "hi" and language
    // "French". The streamed answer below repeats it, so the filled text is what was really sent.
    QCOMPARE(applied->lastPiece().value(QLatin1String("prompt")).toString(),
             QStringLiteral("Repeat hi loudly in French"));
    QCOMPARE(applied->lastPiece().value(QLatin1String("instruction_id")).toInt(), id);
    QVERIFY(applied->deltas().contains(QLatin1String("Repeat hi loudly in French")));

    QCOMPARE(
        call("instruction_center", "instruction_operation",
             {{QStringLiteral("id"), id}, {QStringLiteral("operation"), QStringLiteral("pin")}})
            ->lastPiece()
            .value(QLatin1String("instruction"))
            .toObject()
            .value(QLatin1String("pinned"))
            .toBool(),
        true);
    // Still 1 after a composition, a failed apply and a good one: only the good one counts as a
    // use.
    QCOMPARE(call("instruction_center", "instruction_details", {{QStringLiteral("id"), id}})
                 ->lastPiece()
                 .value(QLatin1String("instruction"))
                 .toObject()
                 .value(QLatin1String("use_count"))
                 .toInt(),
             1);
    // Takes a list of changes and reports how many instructions were updated. Only the fields
    // given in an entry are changed.
    QCOMPARE(call("instruction_center", "instruction_manager_update",
                  {{QStringLiteral("items"),
                    QJsonArray{QJsonObject{{QStringLiteral("id"), id},
                                           {QStringLiteral("enabled"), false}}}}})
                 ->lastPiece()
                 .value(QLatin1String("updated"))
                 .toInt(),
             1);
    // A disabled instruction disappears from the normal list but is not deleted, as the manager's
    // list below shows.
    QCOMPARE(call("instruction_center", "instruction_list", obj(R"({"category":"fun"})"))
                 ->lastPiece()
                 .value(QLatin1String("instructions"))
                 .toArray()
                 .size(),
             0);
    // The built-in ones counted at the start, plus the one made here, although it is disabled.
    QCOMPARE(call("instruction_center", "instruction_manager_list", {})
                 ->lastPiece()
                 .value(QLatin1String("instructions"))
                 .toArray()
                 .size(),
             seeded.size() + 1);
    QCOMPARE(call("instruction_center", "instruction_manager_update",
                  obj(R"({"items":[{"id":424242,"enabled":true}]})"))
                 ->errorCode(),
             QStringLiteral("not_found"));

    QVERIFY(call("instruction_center", "instruction_delete", {{QStringLiteral("id"), id}})
                ->lastPiece()
                .value(QLatin1String("deleted"))
                .toBool());
    QCOMPARE(call("instruction_center", "instruction_details", {{QStringLiteral("id"), id}})
                 ->errorCode(),
             QStringLiteral("not_found"));
    // The text starts with a digit but is not a number. It must be refused as a whole: taking the
    // leading 1 would address a real instruction, and the rest must not reach the database as a
    // statement.
    QCOMPARE(call("instruction_center", "instruction_details",
                  obj(R"({"id":"1; DROP TABLE instructions"})"))
                 ->errorCode(),
             QStringLiteral("bad_data"));
}

// A new file is usually asked for with mode 0666, and a umask of 022 turns that into 0644,
// readable by everyone. Mode 0600 can therefore only come from the store itself. The umask belongs
// to the whole process, so the earlier value is put back.
void tst_KMirvaneClient::storeFilesAreOwnerOnly()
{
#ifdef Q_OS_WIN
    QSKIP("POSIX file modes; on Windows the store lives in the user's own profile folder");
#else
    // With the usual umask, files are made readable by everyone unless the store says otherwise.
    const mode_t mask = ::umask(022);
    QVERIFY(create());
    const auto r =
        call("chat_completion", "send_completion_msg", obj(R"({"content":"keep this private"})"));
    ::umask(mask);
    QCOMPARE(r->errorCode(), QString());
    // The client still has the store open, so its write-ahead log and shared memory exist.
    const QString db =
        QString::fromLocal8Bit(qgetenv("XDG_DATA_HOME")) + QStringLiteral("/mirvane/mirvane.db");
    // The two companion files hold recent messages too, so closing off the main file alone would
    // not keep them private.
    for (const QString& file : {db, db + QStringLiteral("-wal"), db + QStringLiteral("-shm")}) {
        struct stat info
        {
        };
        QVERIFY2(::stat(QFile::encodeName(file).constData(), &info) == 0, qPrintable(file));
        // The mask drops the file type bits from the mode. What remains must be read and write for
        // the owner and nothing for others.
        QCOMPARE(info.st_mode & 0777, 0600u);
    }
#endif
}

// Two ways in which the store cannot be opened: the database file holds something else, or a file
// stands where its folder should be.
void tst_KMirvaneClient::damagedStoreGivesErrorPiece_data()
{
    QTest::addColumn<bool>("garbage");
    QTest::newRow("file that is not a database") << true;
    QTest::newRow("data folder that is a file") << false;
}

// The failure has to arrive as an ordinary error piece for each request. The client itself is
// still created and goes on answering.
void tst_KMirvaneClient::damagedStoreGivesErrorPiece()
{
    QFETCH(bool, garbage);
    QVERIFY(create());
    // Creating and ending a client sets the environment to a new data folder; after that the
    // folder can be prepared with no client using it.
    destroy();
    const QString data = QString::fromLocal8Bit(qgetenv("XDG_DATA_HOME"));
    if (garbage) {
        QVERIFY(QDir().mkpath(data + QStringLiteral("/mirvane")));
        QFile file(data + QStringLiteral("/mirvane/mirvane.db"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(8192, '\x5a'));
    } else {
        // This can succeed only while no folder of that name exists, so it relies on the earlier
        // client, which got no request, not having made one.
        QVERIFY(QDir().mkpath(data));
        QFile file(data + QStringLiteral("/mirvane"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("not a folder");
    }
    // Created through the plug-in directly, because create would move on to a new, empty data
    // folder and miss the one prepared here.
    m_client = m_plugin.create();
    for (const char* action : {"get_user_sess_list", "get_chat_session"}) {
        const auto r = call("session", action, {});
        QVERIFY2(r->endsOnce(), action);
        QCOMPARE(r->errorCode(), QStringLiteral("store_failure"));
    }
    // The offline answer needs no network, yet the chat fails as well: a turn that cannot be
    // stored is not answered.
    const auto chat = call("chat_completion", "send_completion_msg", obj(R"({"content":"hi"})"));
    QCOMPARE(chat->errorCode(), QStringLiteral("store_failure"));
    if (garbage) {
        QFile file(data + QStringLiteral("/mirvane/mirvane.db"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The file is unchanged, byte for byte. Something the client cannot read may still matter
        // to the user, so it must not be replaced by a new database.
        QCOMPARE(file.readAll(), QByteArray(8192, '\x5a'));
    }
}

void tst_KMirvaneClient::concurrentRequests_data()
{
    QTest::addColumn<bool>("online");
    QTest::newRow("offline responder and store") << false;
    QTest::newRow("streams from the service") << true;
}

// 64 requests from eight threads share one client. Each must end properly, and no piece may end up
// with the wrong request.
void tst_KMirvaneClient::concurrentRequests()
{
    QFETCH(bool, online);
    QVERIFY(create(online ? openAiConfig(QStringLiteral("ok")) : QJsonObject()));
    constexpr int count = 64;
    std::vector<std::shared_ptr<PieceRecorder>> recorders;
    // The vector is filled before the threads start. They then only read it at different places,
    // so it needs no lock.
    for (int i = 0; i < count; ++i)
        recorders.push_back(std::make_shared<PieceRecorder>());

    // Eight threads call invoke at once, eight requests each.
    std::vector<std::thread> callers;
    for (int t = 0; t < 8; ++t) {
        // t is taken by value, because the loop changes it while the thread is running.
        callers.emplace_back([this, t, &recorders] {
            // Thread 3, for example, handles requests 24 to 31, so no two threads use the same
            // recorder or id.
            for (int i = t * 8; i < t * 8 + 8; ++i) {
                const QString content = QStringLiteral("question %1").arg(i);
                // Requests 3, 7, 11 and so on list sessions, which makes 16 lists among 48 chats,
                // so reading the store competes with writing to it.
                const char* action = i % 4 == 3 ? "get_user_sess_list" : "send_completion_msg";
                const char* component = i % 4 == 3 ? "session" : "chat_completion";
                m_client->invoke(component, action, request(QStringLiteral("c%1").arg(i)),
                                 QJsonObject{{QStringLiteral("content"), content}},
                                 recorders[i]->callback());
            }
        });
    }
    // invoke only hands over a request, so the end of the threads means that all have been sent,
    // not that they are answered.
    for (auto& c : callers)
        c.join();

    for (int i = 0; i < count; ++i)
        QTRY_VERIFY_WITH_TIMEOUT(recorders[i]->finished(), longWait);
    for (int i = 0; i < count; ++i) {
        const auto& r = recorders[i];
        QVERIFY2(r->endsOnce(), qPrintable(QStringLiteral("request %1 ends once").arg(i)));
        QVERIFY2(r->errorCode().isEmpty(), qPrintable(QJsonDocument(r->lastPiece()).toJson()));
        // Different requests may be answered at the same time, but the callback of one request is
        // never entered twice at once, so a caller needs no lock for it.
        QCOMPARE(r->overlaps(), 0);
        for (const auto& p : r->pieces())
            QCOMPARE(p.object.value(QLatin1String("request_id")).toString(),
                     QStringLiteral("c%1").arg(i));
        // A session list has no deltas and no content to compare.
        if (i % 4 == 3)
            continue;
        QCOMPARE(r->lastPiece().value(QLatin1String("content")).toString(), r->deltas());
        // The server sends the same text to everyone, so only the offline answer, which quotes the
        // question, can show a mix-up between requests. The closing quote keeps question 1 from
        // matching question 12.
        if (online)
            QCOMPARE(r->deltas(), TestHttpServer::okDeltas().join(QString()));
        else
            QVERIFY(r->deltas().contains(QStringLiteral("\"question %1\"").arg(i)));
    }
}

// Ends the client while 16 streams are running. destroy has to cancel them, deliver their final
// pieces and let go of the callbacks before it returns, since the host may unload or free things
// right after.
void tst_KMirvaneClient::destroyWithStreamsInFlight()
{
    QVERIFY(create(openAiConfig(QStringLiteral("long"))));
    const int closedBefore = m_server->closedByClient("long");
    constexpr int count = 16;
    std::vector<std::shared_ptr<PieceRecorder>> recorders;
    for (int i = 0; i < count; ++i) {
        recorders.push_back(std::make_shared<PieceRecorder>());
        m_client->invoke("chat_completion", "send_completion_msg",
                         request(QStringLiteral("s%1").arg(i)), obj(R"({"content":"stream"})"),
                         recorders.back()->callback());
    }
    // Each stream has to be under way; one still waiting in the queue would test a different case.
    for (const auto& r : recorders)
        QTRY_VERIFY_WITH_TIMEOUT(r->count() >= 2, longWait);

    destroy();
    // Closed right after destroy, so that a piece arriving later would be counted as late.
    for (const auto& r : recorders)
        r->close();

    // Checked without waiting, on purpose: the final pieces must already be there when destroy
    // returns.
    for (const auto& r : recorders) {
        QVERIFY2(r->endsOnce(), "every stream ended with one final piece before destroy returned");
        QCOMPARE(r->errorCode(), QStringLiteral("cancelled"));
    }
    // The server learns of the closed connections in its own time, so this count is awaited,
    // unlike the checks on the client's side.
    QTRY_COMPARE_WITH_TIMEOUT(m_server->closedByClient("long"), closedBefore + count, longWait);
    // Each copy of a stream callback holds its recorder: a destroyed client holds none, so
    // nothing can arrive after this.
    for (const auto& r : recorders) {
        QVERIFY2(r.use_count() == 1, "destroy released every stream callback");
        QCOMPARE(r->afterClose(), 0);
    }
}

// Runs with a QCoreApplication and no windows, which the path of the helper program needs. The moc
// file is included below because the class with Q_OBJECT is declared in this source and not in a
// header.
QTEST_GUILESS_MAIN(tst_KMirvaneClient)
#include "tst_kmirvaneclient.moc"
