/*
 * Drives chat actions through a client and checks both ends of a turn: the JSON body that reached
 * the local server and the messages read back afterwards. A test usually builds a configuration
 * with config(), opens a client with create(), sends actions through call(), and looks at the
 * requests recorded after a mark it took beforehand. One client is open at a time, and its store
 * lies in a temporary folder renewed for each data row. Calling create() again with keepData
 * reopens the same store under another configuration, which is how a failing service or a restart
 * is put between two turns.
 */
#include "mirvaneplugin.h"
#include "mirvanetestclient.h"
#include "testhttpserver.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <sqlite3.h>

#include <memory>

namespace {

// Milliseconds. The waits end as soon as their condition holds, so a large value costs time only
// when a test is about to fail.
constexpr int longWait = 20000;

// Text that does not parse gives an empty object and no error, so a slip in a JSON literal shows
// up later, as an action called without its fields.
QJsonObject obj(const char* json)
{
    return QJsonDocument::fromJson(json).object();
}

// A missing key and a value that is not a text both give an empty string. Tests that need a
// session id therefore check it with isEmpty() before they go on.
QString str(const QJsonObject& o, const char* key)
{
    return o.value(QLatin1String(key)).toString();
}

// Gives one text for equal JSON whatever the order of insertion, because QJsonObject keeps its
// keys sorted: {"b":1,"a":2} becomes {"a":2,"b":1}. Expected literals must list their keys in that
// order unless they pass through here too.
QString compact(const QJsonValue& v)
{
    // A QJsonDocument holds an array or an object at its top, so the two are told apart first. A
    // plain number or text would come out as {}.
    return QString::fromUtf8(
        QJsonDocument(v.isArray() ? QJsonDocument(v.toArray()) : QJsonDocument(v.toObject()))
            .toJson(QJsonDocument::Compact));
}

// "role: content" of each message, the way a request body or a history lists them.
QStringList lines(const QJsonArray& messages)
{
    QStringList out;
    // A content that is a list of parts, as in an image question, is not a text and leaves an
    // empty string after the role. Such messages have to be taken apart by hand.
    for (const QJsonValue& v : messages)
        out << str(v.toObject(), "role") + QStringLiteral(": ") + str(v.toObject(), "content");
    return out;
}

// An empty or unreadable body gives an empty object, so a request that was never sent ends in a
// failed comparison of its messages.
QJsonObject body(const TestHttpServer::Request& request)
{
    return QJsonDocument::fromJson(request.body).object();
}

} // namespace

// Tests the chat path of the plug-in (what a chat request sends, what the history keeps)
// through the real library loaded by the real loader, against the test HTTP server on loopback:
// each request body the server received shows what the model was given.
class tst_KMirvaneChat : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    // Qt Test runs the private slots as tests in the order declared here. A slot ending in _data
    // is not a test itself: it fills the table of rows for the test of the same name, which then
    // runs once per row. The helpers further down are not slots, so they are not run.
    void failedTurnIsKeptButNotSent_data();
    void failedTurnIsKeptButNotSent();
    void fileDocumentIsInEveryRequest_data();
    void fileDocumentIsInEveryRequest();
    void olderStoreIsUpgraded();
    void wrongDataIsRefused_data();
    void wrongDataIsRefused();
    void imageUrlReachesTheBody_data();
    void imageUrlReachesTheBody();
    void settingsReachTheBody_data();
    void settingsReachTheBody();
    void sessionSettingsAreKept();
    void contextBudgetDropsOldestFirst_data();
    void contextBudgetDropsOldestFirst();
    void contextBudgetKeepsTheFixedParts();
    void regenerateReplacesTheLastAnswer_data();
    void regenerateReplacesTheLastAnswer();

private:
    // Writes the configuration (none when empty) and creates a client over the data folder
    // (a fresh one unless keepData), so that several configurations can serve one store.
    IMirvaneClient* create(const QJsonObject& config = {}, bool keepData = false);
    void destroy();
    std::shared_ptr<PieceRecorder> call(const char* component, const char* action,
                                        const QJsonObject& data);
    QJsonObject config(const QString& scenario, const QJsonObject& more = {}) const;
    // The requests the server received since the mark.
    QList<TestHttpServer::Request> sentSince(int mark) const
    {
        // The mark is the number of requests before the step under test, which is also the index
        // of the first new one: with 3 requests recorded earlier, mid(3) starts at the fourth.
        // When nothing new came in, the list is empty.
        return m_server->requests().mid(mark);
    }
    // Reads through the open client, so it shows the store as that client sees it. An answer
    // without messages gives an empty array.
    QJsonArray history(const QString& session);

    MirvanePlugin m_plugin;
    // One server lives for the whole run and its list of requests keeps growing over the tests,
    // which is why they count from a mark and not from zero.
    std::unique_ptr<TestHttpServer> m_server;
    std::unique_ptr<QTemporaryDir> m_home;
    // Made and freed by the plug-in's own functions, so it must go through destroy() and never
    // through delete. Null while no client is open.
    IMirvaneClient* m_client = nullptr;
    // Counted up by both create() and call() and not set back between tests, so folder numbers,
    // configuration numbers and request ids do not repeat within a run.
    int m_next = 0;
};

void tst_KMirvaneChat::initTestCase()
{
    // HTTP libraries commonly read these variables. With a proxy set on the developer's machine,
    // requests meant for loopback could go there and not to the test server. They are removed
    // before the library is loaded.
    for (const char* proxy :
         {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        qunsetenv(proxy);
    m_plugin = MirvanePlugin::load();
    // A failed check here ends the run: Qt Test skips the tests when initTestCase() fails, so none
    // of them has to deal with a library that did not load.
    QVERIFY2(m_plugin.error.isEmpty(), qPrintable(m_plugin.error));
    m_server = std::make_unique<TestHttpServer>();
    QVERIFY(m_server->port() != 0);
}

// Runs before each data row, so no row sees sessions or settings left by another.
void tst_KMirvaneChat::init()
{
    m_home = std::make_unique<QTemporaryDir>();
    QVERIFY(m_home->isValid());
}

// Qt Test calls this also when a check has ended the test early, so a client left open is still
// freed. The client goes first because its store lies in the folder that the reset removes.
void tst_KMirvaneChat::cleanup()
{
    destroy();
    m_home.reset();
}

// Returns null when the configuration could not be set up or the plug-in made no client, so
// callers wrap it in QVERIFY. The pointer stays owned by the fixture and is invalid after the next
// create().
IMirvaneClient* tst_KMirvaneChat::create(const QJsonObject& config, bool keepData)
{
    // The previous client must be gone before the next one opens the same store, and before the
    // environment it was started with changes.
    destroy();
    ++m_next;
    // With keepData the data folder stays the one set last, either by an earlier create() or by
    // the test itself, as olderStoreIsUpgraded() does.
    if (!keepData)
        useDataFolder(*m_home, m_next);
    if (!useConfig(*m_home, m_next, config))
        return nullptr;
    m_client = m_plugin.create();
    return m_client;
}

// May be called at any time and more than once: create() calls it before there is a first client,
// and cleanup() calls it after a test that may have opened none.
void tst_KMirvaneChat::destroy()
{
    if (m_client)
        m_plugin.destroy(m_client);
    // Cleared at once, since create() can return early after this, and cleanup() would then free
    // the same client a second time.
    m_client = nullptr;
}

std::shared_ptr<PieceRecorder> tst_KMirvaneChat::call(const char* component, const char* action,
                                                      const QJsonObject& data)
{
    // A new id for every call keeps requests apart. After the first create() has taken number 1,
    // the first call is "c2". A test that has to name a running request later picks its own id and
    // calls invoke() directly.
    const QString id = QStringLiteral("c%1").arg(++m_next);
    return invokeAndWait(m_client, component, action,
                         QJsonObject{{QStringLiteral("request_id"), id}}, data, longWait);
}

// The scenario becomes part of the service address, and by it the test server decides how to
// answer: "ok" streams a full answer, "status500" fails.
QJsonObject tst_KMirvaneChat::config(const QString& scenario, const QJsonObject& more) const
{
    // The length of the prompt matters: "Be brief." is 9 characters, and the rows of
    // contextBudgetDropsOldestFirst are worked out from it.
    QJsonObject c{{QStringLiteral("backend"), QStringLiteral("openai")},
                  {QStringLiteral("base_url"), m_server->url(scenario)},
                  {QStringLiteral("model"), QStringLiteral("test-model")},
                  {QStringLiteral("system_prompt"), QStringLiteral("Be brief.")}};
    // Inserted last, so a field in more replaces the default of the same name.
    for (auto it = more.begin(); it != more.end(); ++it)
        c.insert(it.key(), it.value());
    return c;
}

// Needs an open client. The messages come in the order they were stored, and the tests address
// them by index.
QJsonArray tst_KMirvaneChat::history(const QString& session)
{
    return call("chat_completion", "get_sess_msg_history",
                {{QStringLiteral("session_id"), session}})
        ->lastPiece()
        .value(QLatin1String("messages"))
        .toArray();
}

// An empty scenario stands for a service that is not there at all, and the code "cancelled" makes
// the test stop the answer itself. Both values steer branches in the test, so new rows must keep
// to this.
void tst_KMirvaneChat::failedTurnIsKeptButNotSent_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<QString>("code");

    QTest::newRow("HTTP 500") << "status500"
                              << "http_status";
    QTest::newRow("mid-stream disconnect") << "cut"
                                           << "connection_lost";
    QTest::newRow("connection refused") << ""
                                        << "backend_unreachable";
    QTest::newRow("stopped while streaming") << "long"
                                             << "cancelled";
}

// Opens three clients in turn over one store: q1 is answered, q2 fails in the row's way, q3 is
// answered again. The failed question must stay visible to the user yet be missing from what the
// model gets with q3.
void tst_KMirvaneChat::failedTurnIsKeptButNotSent()
{
    QFETCH(QString, scenario);
    QFETCH(QString, code);
    // The answer arrives in pieces, and the history holds them joined, so the expected text is
    // built from the server's own list.
    const QString answer = TestHttpServer::okDeltas().join(QString());

    QVERIFY(create(config(QStringLiteral("ok"))));
    const QString session =
        str(call("chat_completion", "send_completion_msg", obj(R"({"content":"q1"})"))->lastPiece(),
            "session_id");
    QVERIFY(!session.isEmpty());

    // The same store, served by a configuration whose service fails.
    QJsonObject failing = config(scenario);
    if (scenario.isEmpty()) {
        // Listening on port 0 lets the system pick a free port. The server closes at the end of
        // this block, so by the time the client connects nobody listens on that port and the
        // connection is refused.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
        failing.insert(QStringLiteral("base_url"),
                       QStringLiteral("http://127.0.0.1:%1").arg(closed.serverPort()));
    }
    QVERIFY(create(failing, true));
    const QJsonObject q2{{QStringLiteral("session_id"), session},
                         {QStringLiteral("content"), QStringLiteral("q2")}};
    std::shared_ptr<PieceRecorder> failed;
    if (code == QLatin1String("cancelled")) {
        // call() returns only when the request is over, which is too late to stop it. This branch
        // starts the request without waiting and collects its pieces in a recorder of its own.
        failed = std::make_shared<PieceRecorder>();
        m_client->invoke("chat_completion", "send_completion_msg",
                         QJsonObject{{QStringLiteral("request_id"), QStringLiteral("run")}}, q2,
                         failed->callback());
        // Waiting for two pieces makes sure the answer is under way. A stop sent earlier could hit
        // the request before any streaming and test another case.
        QTRY_VERIFY_WITH_TIMEOUT(failed->count() >= 2, longWait);
        call("chat_completion", "stop_completion_msg", obj(R"({"request_id":"run"})"));
        // The stop is a request of its own, and its end does not say that the stopped one has
        // ended. The error code is read after the recorder has seen the last piece.
        QTRY_VERIFY_WITH_TIMEOUT(failed->finished(), longWait);
    } else {
        failed = call("chat_completion", "send_completion_msg", q2);
    }
    QCOMPARE(failed->errorCode(), code);

    // Kept in the history, marked with its failure, and no answer after it.
    const QJsonArray kept = history(session);
    // Part of an answer had already streamed in the "cut" and "long" rows. That part must not be
    // stored, so the history ends with q2 in every row.
    QCOMPARE(lines(kept), (QStringList{"user: q1", "assistant: " + answer, "user: q2"}));
    QCOMPARE(kept.at(1).toObject().value(QLatin1String("failed")).toBool(), false);
    QCOMPARE(kept.at(2).toObject().value(QLatin1String("failed")).toBool(), true);
    QCOMPARE(str(kept.at(2).toObject(), "error"), code);

    // The next question goes out without it: the roles alternate.
    QVERIFY(create(config(QStringLiteral("ok")), true));
    const int mark = m_server->requests().size();
    const auto next = call("chat_completion", "send_completion_msg",
                           {{QStringLiteral("session_id"), session},
                            {QStringLiteral("content"), QStringLiteral("q3")}});
    QCOMPARE(next->errorCode(), QString());
    const auto sent = sentSince(mark);
    QCOMPARE(sent.size(), 1);
    QCOMPARE(lines(body(sent.first()).value(QLatin1String("messages")).toArray()),
             (QStringList{"system: Be brief.", "user: q1", "assistant: " + answer, "user: q3"}));
    // Sending q3 without q2 must not remove q2 from the store: five messages remain, with two
    // questions in a row.
    QCOMPARE(lines(history(session)),
             (QStringList{"user: q1", "assistant: " + answer, "user: q2", "user: q3",
                          "assistant: " + answer}));
}

void tst_KMirvaneChat::fileDocumentIsInEveryRequest_data()
{
    QTest::addColumn<int>("historyLimit");
    QTest::newRow("no history") << 0;
    QTest::newRow("one earlier message") << 1;
    QTest::newRow("three earlier messages") << 3;
    QTest::newRow("the default limit") << 50;
}

// The document is stored as the first message of the session but must not be treated as ordinary
// history: it goes out once per request, at a fixed place, however small the limit is.
void tst_KMirvaneChat::fileDocumentIsInEveryRequest()
{
    QFETCH(int, historyLimit);
    QVERIFY(
        create(config(QStringLiteral("ok"), {{QStringLiteral("history_limit"), historyLimit}})));
    const auto made = call("chat_file_completion", "chat_file_create_msg",
                           obj(R"({"file_name":"notes.txt","content":"The sky is green."})"));
    const QString session = str(made->lastPiece(), "session_id");
    QVERIFY(!session.isEmpty());
    const QString document =
        QStringLiteral("system: The document \"notes.txt\":\n\nThe sky is green.");

    // Taken after the document was stored, so that the count of requests below covers the four
    // questions alone.
    const int mark = m_server->requests().size();
    constexpr int turns = 4;
    for (int i = 0; i < turns; ++i) {
        const auto r = call("chat_file_completion", "chat_file_chatdoc_msg",
                            {{QStringLiteral("session_id"), session},
                             {QStringLiteral("content"), QStringLiteral("q%1").arg(i)}});
        QCOMPARE(r->errorCode(), QString());
    }
    const auto sent = sentSince(mark);
    QCOMPARE(sent.size(), turns);
    for (int i = 0; i < turns; ++i) {
        // Before question i there are 2 * i earlier messages, cut to the limit. With a limit of 3
        // the four requests hold 4, 6, 7 and 7 messages; with a limit of 0 they hold 4 each time.
        const QStringList messages =
            lines(body(sent.at(i)).value(QLatin1String("messages")).toArray());
        // The configured prompt, the action's instruction, the document, the history, the question.
        QCOMPARE(messages.size(), 3 + std::min(historyLimit, 2 * i) + 1);
        QCOMPARE(messages.at(2), document);
        // With the limit of 50 the whole session fits, so a document counted as history as well
        // would appear twice.
        QCOMPARE(messages.count(document), 1);
        QCOMPARE(messages.last(), QStringLiteral("user: q%1").arg(i));
        // Without earlier messages the place before the question belongs to the document.
        // Otherwise it holds the latest answer, which shows that the limit keeps the newest end of
        // the history.
        if (historyLimit > 0 && i > 0)
            QCOMPARE(messages.at(messages.size() - 2),
                     "assistant: " + TestHttpServer::okDeltas().join(QString()));
    }
    const QJsonArray kept = history(session);
    // The document and four turns of two messages make 9. Only the document carries the pinned
    // mark.
    QCOMPARE(kept.size(), 1 + 2 * turns);
    QCOMPARE(kept.first().toObject().value(QLatin1String("pinned")).toBool(), true);
    QCOMPARE(kept.last().toObject().value(QLatin1String("pinned")).toBool(), false);
}

void tst_KMirvaneChat::olderStoreIsUpgraded()
{
    // A store as the first version of the plug-in left it: a file chat whose document is its
    // first message, a turn after it, and a plain session.
    const QString data = m_home->filePath(QStringLiteral("old"));
    QVERIFY(QDir().mkpath(data + QStringLiteral("/mirvane")));
    // The file is written with SQLite directly, since a client would create it in the present
    // layout.
    sqlite3* db = nullptr;
    QCOMPARE(sqlite3_open(
                 QFile::encodeName(data + QStringLiteral("/mirvane/mirvane.db")).constData(), &db),
             SQLITE_OK);
    // The messages table has no columns for the pinned and failed marks, and sessions has none for
    // settings, so the upgrade must add them and fill them for old rows. Both sessions hold a
    // system message that begins like a document, but in "plain" it comes second and must not be
    // pinned.
    const char* const oldFile =
        "PRAGMA journal_mode=WAL;"
        "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT);"
        "CREATE TABLE sessions (id TEXT PRIMARY KEY, title TEXT NOT NULL, created_at INTEGER NOT "
        "NULL,"
        " updated_at INTEGER NOT NULL, closed INTEGER NOT NULL DEFAULT 0);"
        "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT,"
        " session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,"
        " role TEXT NOT NULL, content TEXT NOT NULL, created_at INTEGER NOT NULL,"
        " request_id TEXT, feedback TEXT, comment TEXT);"
        "CREATE INDEX messages_by_session ON messages(session_id, id);"
        "CREATE TABLE instructions (id INTEGER PRIMARY KEY AUTOINCREMENT, title TEXT NOT NULL, "
        "content TEXT NOT NULL,"
        " category TEXT NOT NULL, description TEXT NOT NULL DEFAULT '',"
        " builtin INTEGER NOT NULL DEFAULT 0, enabled INTEGER NOT NULL DEFAULT 1,"
        " pinned INTEGER NOT NULL DEFAULT 0, favorite INTEGER NOT NULL DEFAULT 0,"
        " position INTEGER NOT NULL DEFAULT 0, use_count INTEGER NOT NULL DEFAULT 0,"
        " created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);"
        "INSERT INTO meta VALUES ('seeded', '1'), ('schema', '1');"
        "INSERT INTO sessions VALUES ('file', 'notes.txt', 1, 1, 0), ('plain', 'Plain', 2, 2, 0);"
        "INSERT INTO messages (session_id, role, content, created_at) VALUES"
        " ('file', 'system', 'The document \"notes.txt\":\n\nThe sky is green.', 1),"
        " ('file', 'user', 'old question', 1), ('file', 'assistant', 'old answer', 1),"
        " ('plain', 'user', 'hello', 2),"
        " ('plain', 'system', 'The document \"later\": only a first message is a document', 2);";
    char* error = nullptr;
    const int rc = sqlite3_exec(db, oldFile, nullptr, nullptr, &error);
    QVERIFY2(rc == SQLITE_OK, error);
    // Closing the last connection moves the content of the write-ahead log into the database file,
    // and the client then opens a file nobody else holds.
    sqlite3_close(db);

    // Points the client at the handmade store. The create() below must pass keepData, or it would
    // choose a fresh folder.
    qputenv("XDG_DATA_HOME", QFile::encodeName(data));
    QVERIFY(create(config(QStringLiteral("ok"), {{QStringLiteral("history_limit"), 1}}), true));
    const QJsonArray kept = history(QStringLiteral("file"));
    QCOMPARE(lines(kept),
             (QStringList{"system: The document \"notes.txt\":\n\nThe sky is green.",
                          "user: old question", "assistant: old answer"}));
    // The old rows carried no such marks: the first message of the file chat gets pinned, and an
    // old question counts as not failed.
    QCOMPARE(kept.at(0).toObject().value(QLatin1String("pinned")).toBool(), true);
    QCOMPARE(kept.at(1).toObject().value(QLatin1String("failed")).toBool(), false);
    QCOMPARE(
        history(QStringLiteral("plain")).at(1).toObject().value(QLatin1String("pinned")).toBool(),
        false);

    const int mark = m_server->requests().size();
    QCOMPARE(call("chat_file_completion", "chat_file_chatdoc_msg",
                  obj(R"({"session_id":"file","content":"new"})"))
                 ->errorCode(),
             QString());
    // value(0) gives an empty request when none was sent, so the comparison fails where first()
    // would read past the end.
    const QStringList sent =
        lines(body(sentSince(mark).value(0)).value(QLatin1String("messages")).toArray());
    // The first two messages are the configured prompt and the action's instruction. The limit of
    // 1 leaves out "old question" and keeps "old answer", while the document is sent on top of the
    // limit.
    QCOMPARE(sent.mid(2),
             (QStringList{"system: The document \"notes.txt\":\n\nThe sky is green.",
                          "assistant: old answer", "user: new"}));

    // Sessions have their own settings now; the instructions were not seeded again.
    const QJsonObject plain =
        call("session", "get_chat_session", obj(R"({"session_id":"plain","model":"m2"})"))
            ->lastPiece()
            .value(QLatin1String("session"))
            .toObject();
    QCOMPARE(str(plain, "model"), QStringLiteral("m2"));
    // The old file says it was seeded but has an empty instructions table, as if the user had
    // deleted them. A second seeding would show here as a list that is not empty.
    QCOMPARE(call("instruction_center", "instruction_list", {})
                 ->lastPiece()
                 .value(QLatin1String("instructions"))
                 .toArray()
                 .size(),
             0);

    // Opened again, the upgraded file is left as it is.
    QVERIFY(create(config(QStringLiteral("ok")), true));
    // Three old messages plus the question "new" and its answer.
    QCOMPARE(history(QStringLiteral("file")).size(), 5);
}

void tst_KMirvaneChat::wrongDataIsRefused_data()
{
    QTest::addColumn<QByteArray>("action");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("field"); // named in the message

    QTest::newRow("session_id a number")
        << QByteArray("send_completion_msg") << QByteArray(R"({"content":"hi","session_id":42})")
        << "session_id";
    QTest::newRow("session_id an object")
        << QByteArray("send_completion_msg") << QByteArray(R"({"content":"hi","session_id":{}})")
        << "session_id";
    QTest::newRow("session_id a number at get_chat_session")
        << QByteArray("get_chat_session") << QByteArray(R"({"session_id":7})") << "session_id";
    QTest::newRow("image_url a file")
        << QByteArray("chat_file_chatimage_msg")
        << QByteArray(R"({"content":"what?","image_url":"file:///etc/passwd"})") << "image_url";
    QTest::newRow("image_url ftp")
        << QByteArray("chat_file_chatimage_msg")
        << QByteArray(R"({"content":"what?","image_url":"ftp://127.0.0.1/a.png"})") << "image_url";
    // A correct scheme is not enough: this address has three slashes and so an empty host.
    QTest::newRow("image_url without host")
        << QByteArray("chat_file_chatimage_msg")
        << QByteArray(R"({"content":"what?","image_url":"http:///a.png"})") << "image_url";
    QTest::newRow("image_url a relative path")
        << QByteArray("chat_file_chatimage_msg")
        << QByteArray(R"({"content":"what?","image_url":"a.png"})") << "image_url";
    QTest::newRow("image_url missing") << QByteArray("chat_file_chatimage_msg")
                                       << QByteArray(R"({"content":"what?"})") << "image_url";
    // The rows sit at or just past the edge of what is accepted: max_tokens starts above 0, a stop
    // list has one to four texts and none of them empty, and a seed must be a whole number in
    // range. Values inside these limits are tried in settingsReachTheBody.
    const struct
    {
        const char* name;
        const char* fields;
        const char* field;
    } settings[] = {
        {"model a number", R"("model":7)", "model"},
        {"model empty", R"("model":" ")", "model"},
        {"provider a number", R"("provider":9)", "provider"},
        {"provider empty", R"("provider":"")", "provider"},
        {"temperature a text", R"("temperature":"hot")", "temperature"},
        {"temperature a flag", R"("temperature":true)", "temperature"},
        {"temperature too high", R"("temperature":2.5)", "temperature"},
        {"top_p below 0", R"("top_p":-0.1)", "top_p"},
        {"max_tokens 0", R"("max_tokens":0)", "max_tokens"},
        {"max_tokens not whole", R"("max_tokens":2.5)", "max_tokens"},
        {"max_tokens a text", R"("max_tokens":"10")", "max_tokens"},
        {"stop a number", R"("stop":5)", "stop"},
        {"stop an empty list", R"("stop":[])", "stop"},
        {"stop five texts", R"("stop":["a","b","c","d","e"])", "stop"},
        {"stop an empty text in the list", R"("stop":["a",""])", "stop"},
        {"seed not whole", R"("seed":1.5)", "seed"},
        {"seed too large", R"("seed":1e300)", "seed"},
    };
    for (const auto& row : settings) {
        // The fields are pasted into the object as text, so {"content":"hi", and "model":7 and }
        // make {"content":"hi","model":7}.
        QTest::newRow(row.name) << QByteArray("send_completion_msg")
                                << QByteArray(R"({"content":"hi",)") + row.fields + "}"
                                << row.field;
        // These settings can also be given to a session, so the same rows are repeated there. An
        // empty text means "clear" in that place, which is why "model empty" is left out, and
        // provider is tried with a question only.
        if (QByteArray(row.field) != "provider" && QByteArray(row.name) != "model empty")
            QTest::newRow(
                qPrintable(QStringLiteral("%1 at get_chat_session").arg(QLatin1String(row.name))))
                << QByteArray("get_chat_session") << QByteArray("{") + row.fields + "}"
                << row.field;
    }
    QTest::newRow("system_prompt a number at get_chat_session")
        << QByteArray("get_chat_session") << QByteArray(R"({"system_prompt":5})")
        << "system_prompt";
    QTest::newRow("document a number")
        << QByteArray("paper_formatting") << QByteArray(R"({"content":"hi","document":3})")
        << "document";
    QTest::newRow("table an object") << QByteArray("send_completion_sht_msg")
                                     << QByteArray(R"({"content":"hi","table":{}})") << "table";
    // No session "x" exists, yet the error must name regenerate: the type of the field is checked
    // before the session is looked up.
    QTest::newRow("regenerate a text")
        << QByteArray("send_completion_msg")
        << QByteArray(R"({"session_id":"x","regenerate":"yes"})") << "regenerate";
    QTest::newRow("regenerate without a session")
        << QByteArray("send_completion_msg") << QByteArray(R"({"content":"hi","regenerate":true})")
        << "session_id";
    QTest::newRow("title a list at get_chat_session")
        << QByteArray("get_chat_session") << QByteArray(R"({"title":["a"]})") << "title";
}

// A refusal must come before any effect: one error piece that names the field, no request to the
// service and no session left behind.
void tst_KMirvaneChat::wrongDataIsRefused()
{
    QFETCH(QByteArray, action);
    QFETCH(QByteArray, data);
    QFETCH(QString, field);
    QVERIFY(create(config(QStringLiteral("ok"))));
    const int mark = m_server->requests().size();
    // The component is worked out from the action's name, so the rows need not carry it. An action
    // of any other component would need a branch here.
    const char* component = action == "get_chat_session" ? "session"
        : action.startsWith("chat_file")                 ? "chat_file_completion"
                                                         : "chat_completion";
    const auto r = call(component, action.constData(), QJsonDocument::fromJson(data).object());
    QCOMPARE(r->errorCode(), QStringLiteral("bad_data"));
    QCOMPARE(r->count(), 1);
    const QString message = str(r->lastPiece().value(QLatin1String("error")).toObject(), "message");
    // The name is looked for with its quotes, so a word that merely occurs in the sentence does
    // not count.
    QVERIFY2(message.contains(QLatin1Char('"') + field + QLatin1Char('"')), qPrintable(message));
    QCOMPARE(sentSince(mark).size(), 0);
    // A question without a session id normally starts a session, so an empty list shows that the
    // refused one did not.
    QCOMPARE(call("session", "get_user_sess_list", {})
                 ->lastPiece()
                 .value(QLatin1String("sessions"))
                 .toArray()
                 .size(),
             0);
}

// The accepted counterparts of the addresses refused above. Port, query and the closing "=" of the
// base64 text must arrive unchanged.
void tst_KMirvaneChat::imageUrlReachesTheBody_data()
{
    QTest::addColumn<QString>("url");
    QTest::newRow("https") << "https://127.0.0.1/cat.png";
    QTest::newRow("http") << "http://localhost:8080/cat.png?size=2";
    QTest::newRow("data URL") << "data:image/png;base64,iVBORw0KGgo=";
}

void tst_KMirvaneChat::imageUrlReachesTheBody()
{
    QFETCH(QString, url);
    QVERIFY(create(config(QStringLiteral("ok"))));
    const int mark = m_server->requests().size();
    const auto r = call("chat_file_completion", "chat_file_chatimage_msg",
                        {{QStringLiteral("content"), QStringLiteral("what is it?")},
                         {QStringLiteral("image_url"), url}});
    QCOMPARE(r->errorCode(), QString());
    const QJsonArray messages =
        body(sentSince(mark).value(0)).value(QLatin1String("messages")).toArray();
    // The content of an image question is a list of parts, not a text, and the image is the second
    // part.
    const QJsonArray parts = messages.last().toObject().value(QLatin1String("content")).toArray();
    QCOMPARE(str(parts.at(1).toObject().value(QLatin1String("image_url")).toObject(), "url"), url);
}

void tst_KMirvaneChat::settingsReachTheBody_data()
{
    QTest::addColumn<QByteArray>("session");  // the fields given at get_chat_session
    QTest::addColumn<QByteArray>("request");  // the fields given with the question
    QTest::addColumn<QByteArray>("expected"); // the body's model and sampling fields
    QTest::addColumn<QString>("systemPrompt");

    // The expected body holds the model alone: a sampling field that nobody set is not sent, not
    // even with a default value.
    QTest::newRow("none: the configured model and prompt")
        << QByteArray("{}") << QByteArray("{}") << QByteArray(R"({"model":"test-model"})")
        << "Be brief.";
    QTest::newRow("per request")
        << QByteArray("{}")
        << QByteArray(
               R"({"model":"m-req","temperature":0.5,"top_p":0.9,"max_tokens":64,"stop":["END"],"seed":-7})")
        << QByteArray(
               R"({"model":"m-req","temperature":0.5,"top_p":0.9,"max_tokens":64,"stop":["END"],"seed":-7})")
        << "Be brief.";
    // A stop given as a single text is sent as a text and is not turned into a list.
    QTest::newRow("per session") << QByteArray(
        R"({"model":"m-sess","system_prompt":"Answer in French.","temperature":1.5,"stop":"STOP"})")
                                 << QByteArray("{}")
                                 << QByteArray(
                                        R"({"model":"m-sess","temperature":1.5,"stop":"STOP"})")
                                 << "Answer in French.";
    // Fields are merged one by one. The temperature 0 of the request wins over 1.5, so zero counts
    // as a value and not as unset, while the seed 3 comes from the session.
    QTest::newRow("the request's fields over the session's")
        << QByteArray(R"({"model":"m-sess","temperature":1.5,"seed":3})")
        << QByteArray(R"({"model":"m-req","temperature":0})")
        << QByteArray(R"({"model":"m-req","temperature":0,"seed":3})") << "Be brief.";
}

void tst_KMirvaneChat::settingsReachTheBody()
{
    QFETCH(QByteArray, session);
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, expected);
    QFETCH(QString, systemPrompt);
    QVERIFY(create(config(QStringLiteral("ok"))));
    const auto made =
        call("session", "get_chat_session", QJsonDocument::fromJson(session).object());
    QCOMPARE(made->errorCode(), QString());
    QJsonObject data = QJsonDocument::fromJson(request).object();
    data.insert(QStringLiteral("session_id"),
                str(made->lastPiece().value(QLatin1String("session")).toObject(), "session_id"));
    data.insert(QStringLiteral("content"), QStringLiteral("q"));
    const int mark = m_server->requests().size();
    QCOMPARE(call("chat_completion", "send_completion_msg", data)->errorCode(), QString());

    const QJsonObject sent = body(sentSince(mark).value(0));
    QJsonObject got;
    // Copies just the fields that are present, so one that was sent without being asked for makes
    // the comparison fail as surely as one that is missing.
    for (const char* key : {"model", "temperature", "top_p", "max_tokens", "stop", "seed"}) {
        if (sent.contains(QLatin1String(key)))
            got.insert(QLatin1String(key), sent.value(QLatin1String(key)));
    }
    QCOMPARE(compact(got), compact(QJsonDocument::fromJson(expected).object()));
    const QJsonArray messages = sent.value(QLatin1String("messages")).toArray();
    QCOMPARE(lines(messages), (QStringList{"system: " + systemPrompt, "user: q"}));
    QCOMPARE(sent.value(QLatin1String("stream")).toBool(), true);
}

void tst_KMirvaneChat::sessionSettingsAreKept()
{
    // No configuration is needed, since no question is sent to a service in this test.
    QVERIFY(create());
    const QJsonObject made =
        call(
            "session", "get_chat_session",
            obj(R"({"title":"Tuned","model":"m1","system_prompt":"Be formal.","temperature":0.2,"stop":["x"]})"))
            ->lastPiece()
            .value(QLatin1String("session"))
            .toObject();
    const QString id = str(made, "session_id");
    QCOMPARE(str(made, "model"), QStringLiteral("m1"));
    QCOMPARE(str(made, "system_prompt"), QStringLiteral("Be formal."));
    QCOMPARE(compact(made.value(QLatin1String("parameters"))),
             QStringLiteral(R"({"stop":["x"],"temperature":0.2})"));

    // Given again with the id: a field set replaces, null or "" clears, the rest is kept.
    QJsonObject change = obj(R"({"system_prompt":"","temperature":null,"top_p":0.5})");
    change.insert(QStringLiteral("session_id"), id);
    const QJsonObject changed = call("session", "get_chat_session", change)
                                    ->lastPiece()
                                    .value(QLatin1String("session"))
                                    .toObject();
    QCOMPARE(str(changed, "model"), QStringLiteral("m1"));
    // isNull() holds for a JSON null and not for a missing key, so a cleared prompt must still be
    // listed in the session.
    QVERIFY(changed.value(QLatin1String("system_prompt")).isNull());
    // From {"stop":["x"],"temperature":0.2} the null takes temperature away, top_p is added, and
    // stop, which was not mentioned, stays.
    QCOMPARE(compact(changed.value(QLatin1String("parameters"))),
             QStringLiteral(R"({"stop":["x"],"top_p":0.5})"));

    // Kept in the store: the same after a restart, in the list too.
    QVERIFY(create({}, true));
    const QJsonObject again =
        call("session", "get_chat_session", {{QStringLiteral("session_id"), id}})
            ->lastPiece()
            .value(QLatin1String("session"))
            .toObject();
    // The whole objects are compared, so a field that is not stored, or that a call with nothing
    // but the id changes, would show.
    QCOMPARE(compact(again), compact(changed));
    const QJsonArray listed = call("session", "get_user_sess_list", {})
                                  ->lastPiece()
                                  .value(QLatin1String("sessions"))
                                  .toArray();
    QCOMPARE(compact(listed.first()), compact(changed));
}

void tst_KMirvaneChat::contextBudgetDropsOldestFirst_data()
{
    QTest::addColumn<int>("budget");
    QTest::addColumn<int>("historyLimit");
    QTest::addColumn<QStringList>("sent"); // the earlier messages sent
    QTest::addColumn<int>("leftOut");

    // Six earlier messages of 10 characters each; the fixed parts ("Be brief." and "q") take 10.
    const QStringList all{"u1", "a1", "u2", "a2", "u3", "a3"};
    // A budget of 0 means no limit. At 70 the six messages (60) and the fixed parts (10) fit
    // exactly, so the limit itself is still allowed.
    QTest::newRow("no budget") << 0 << 50 << all << 0;
    QTest::newRow("room for all") << 70 << 50 << all << 0;
    // 50 less the fixed 10 leaves 40, room for the four newest. The oldest pair is left out and
    // counted as 2.
    QTest::newRow("room for four") << 50 << 50 << QStringList(all.mid(2)) << 2;
    // 40 less 10 leaves 30, enough for a2, u3 and a3. But a2 would then open the history without
    // its question, so it is dropped as well, leaving 2 sent and 4 left out.
    QTest::newRow("room for three: the answer without its question goes too")
        << 40 << 50 << QStringList(all.mid(4)) << 4;
    // 39 characters are left for messages of 10. A message is kept whole or not at all, so this
    // ends like the row above.
    QTest::newRow("one character short of four") << 49 << 50 << QStringList(all.mid(4)) << 4;
    // The prompt and the question go out even when they alone exceed the budget; just the six
    // earlier messages are given up.
    QTest::newRow("fixed parts over the budget") << 5 << 50 << QStringList() << 6;
    // The limit has already cut the history to u3 and a3 when the budget is applied. The four
    // messages it removed are not reported as left out.
    QTest::newRow("history_limit applies first") << 1000 << 2 << QStringList(all.mid(4)) << 0;
}

void tst_KMirvaneChat::contextBudgetDropsOldestFirst()
{
    QFETCH(int, budget);
    QFETCH(int, historyLimit);
    QFETCH(QStringList, sent);
    QFETCH(int, leftOut);
    // A negative width fills on the right: "u1" becomes "u1........", 10 characters, the size the
    // rows are calculated with.
    const auto padded = [](const QString& name) {
        return QStringLiteral("%1").arg(name, -10, QLatin1Char('.'));
    };
    const QStringList all{"u1", "a1", "u2", "a2", "u3", "a3"};

    QVERIFY(create(config(QStringLiteral("ok"),
                          {{QStringLiteral("context_chars"), budget},
                           {QStringLiteral("history_limit"), historyLimit}})));
    const QString session = str(call("session", "get_chat_session", {})
                                    ->lastPiece()
                                    .value(QLatin1String("session"))
                                    .toObject(),
                                "session_id");
    QJsonArray earlier;
    for (const QString& name : all)
        earlier.append(QJsonObject{
            {QStringLiteral("role"),
             name.startsWith('u') ? QStringLiteral("user") : QStringLiteral("assistant")},
            {QStringLiteral("content"), padded(name)}});
    // Puts a finished conversation into the session without asking the model, so the history has
    // exactly the messages and lengths the rows expect.
    QCOMPARE(call("chat_completion", "create_msg_history",
                  {{QStringLiteral("session_id"), session}, {QStringLiteral("messages"), earlier}})
                 ->errorCode(),
             QString());

    const int mark = m_server->requests().size();
    const auto r = call("chat_completion", "send_completion_msg",
                        {{QStringLiteral("session_id"), session},
                         {QStringLiteral("content"), QStringLiteral("q")}});
    QCOMPARE(r->errorCode(), QString());
    QCOMPARE(r->lastPiece().value(QLatin1String("turns_left_out")).toInt(), leftOut);
    QStringList expected{"system: Be brief."};
    for (const QString& name : sent)
        expected << (name.startsWith('u') ? "user: " : "assistant: ") + padded(name);
    expected << "user: q";
    QCOMPARE(lines(body(sentSince(mark).value(0)).value(QLatin1String("messages")).toArray()),
             expected);
}

// With a budget of one character everything exceeds it. The prompt, the instruction, the document
// and the question are sent all the same, and just the two ordinary messages are left out and
// counted.
void tst_KMirvaneChat::contextBudgetKeepsTheFixedParts()
{
    QVERIFY(create(config(QStringLiteral("ok"), {{QStringLiteral("context_chars"), 1}})));
    const QString session = str(call("chat_file_completion", "chat_file_create_msg",
                                     obj(R"({"file_name":"f","content":"A long document."})"))
                                    ->lastPiece(),
                                "session_id");
    QCOMPARE(call("chat_completion", "create_msg_history",
                  {{QStringLiteral("session_id"), session},
                   {QStringLiteral("messages"),
                    QJsonArray{obj(R"({"role":"user","content":"u"})"),
                               obj(R"({"role":"assistant","content":"a"})")}}})
                 ->errorCode(),
             QString());
    const int mark = m_server->requests().size();
    const auto r = call("chat_file_completion", "chat_file_chatdoc_msg",
                        {{QStringLiteral("session_id"), session},
                         {QStringLiteral("content"), QStringLiteral("the question")}});
    QCOMPARE(r->errorCode(), QString());
    QCOMPARE(r->lastPiece().value(QLatin1String("turns_left_out")).toInt(), 2);
    const QStringList messages =
        lines(body(sentSince(mark).value(0)).value(QLatin1String("messages")).toArray());
    QCOMPARE(messages.size(), 4);
    QCOMPARE(messages.at(0), QStringLiteral("system: Be brief."));
    QVERIFY(
        messages.at(1).startsWith(QLatin1String("system: Answer questions about the document")));
    QCOMPARE(messages.at(2), QStringLiteral("system: The document \"f\":\n\nA long document."));
    QCOMPARE(messages.at(3), QStringLiteral("user: the question"));
}

void tst_KMirvaneChat::regenerateReplacesTheLastAnswer_data()
{
    QTest::addColumn<bool>("firstFails");
    QTest::addColumn<bool>("againFails");
    QTest::newRow("after an answer") << false << false;
    QTest::newRow("after a failed answer: a retry without a second question") << true << false;
    QTest::newRow("failing again keeps the earlier answer") << false << true;
}

// Regenerating answers the last stored question again. The old answer may be replaced only once a
// new one is there, and the question must not be stored a second time.
void tst_KMirvaneChat::regenerateReplacesTheLastAnswer()
{
    QFETCH(bool, firstFails);
    QFETCH(bool, againFails);
    const QString answer = "assistant: " + TestHttpServer::okDeltas().join(QString());

    // The turn q0 comes before the one regenerated, to show that earlier turns are still sent and
    // are not touched.
    QVERIFY(create(config(QStringLiteral("ok"))));
    const QString session =
        str(call("chat_completion", "send_completion_msg", obj(R"({"content":"q0"})"))->lastPiece(),
            "session_id");
    QVERIFY(create(config(QString::fromLatin1(firstFails ? "status500" : "ok")), true));
    const auto first = call("chat_completion", "send_completion_msg",
                            {{QStringLiteral("session_id"), session},
                             {QStringLiteral("content"), QStringLiteral("q1")}});
    QCOMPARE(first->errorCode(), QString(firstFails ? "http_status" : ""));
    // Holds four messages after an answer, but three when the first try failed, as then q1 has no
    // answer.
    const QJsonArray before = history(session);

    QVERIFY(create(config(QString::fromLatin1(againFails ? "status500" : "ok")), true));
    const int mark = m_server->requests().size();
    // No content is given: the question is taken from the store, which is why the session id is
    // required.
    const auto again =
        call("chat_completion", "send_completion_msg",
             {{QStringLiteral("session_id"), session}, {QStringLiteral("regenerate"), true}});
    QCOMPARE(again->errorCode(), QString(againFails ? "http_status" : ""));
    // The question goes out once, after the history before it, without the answer it replaces.
    QCOMPARE(lines(body(sentSince(mark).value(0)).value(QLatin1String("messages")).toArray()),
             (QStringList{"system: Be brief.", "user: q0", answer, "user: q1"}));

    const QJsonArray after = history(session);
    if (againFails) {
        // Compares every field, ids and failure marks included: a failed attempt must leave no
        // trace on the question or on its earlier answer.
        QCOMPARE(compact(after), compact(before));
        return;
    }
    QCOMPARE(lines(after), (QStringList{"user: q0", answer, "user: q1", answer}));
    // In the row where the first try failed, q1 carried the failure mark. A successful retry has
    // to clear it, or the question would be missing from later requests.
    QCOMPARE(after.at(2).toObject().value(QLatin1String("failed")).toBool(), false);
    // The last piece names the stored question and the new answer, so a caller can match them to
    // the history without reading it again.
    QCOMPARE(again->lastPiece().value(QLatin1String("user_message_id")),
             after.at(2).toObject().value(QLatin1String("message_id")));
    QCOMPARE(again->lastPiece().value(QLatin1String("message_id")),
             after.at(3).toObject().value(QLatin1String("message_id")));
    // The new answer is a new message with its own id, not the old one rewritten. After a failed
    // first try there is no earlier answer at index 3 to compare with.
    if (!firstFails)
        QVERIFY(after.at(3).toObject().value(QLatin1String("message_id"))
                != before.at(3).toObject().value(QLatin1String("message_id")));

    // A closed session takes no new answer: nothing is sent.
    QCOMPARE(
        call("session", "close_session", {{QStringLiteral("session_id"), session}})->errorCode(),
        QString());
    const int closedMark = m_server->requests().size();
    QCOMPARE(call("chat_completion", "send_completion_msg",
                  {{QStringLiteral("session_id"), session}, {QStringLiteral("regenerate"), true}})
                 ->errorCode(),
             QStringLiteral("bad_data"));
    QCOMPARE(sentSince(closedMark).size(), 0);
    // The refusal must also leave the existing answer in place, not remove it ahead of an attempt
    // that never starts.
    QCOMPARE(history(session).size(), 4);

    // A session with no question has nothing to answer again.
    const QString empty = str(call("session", "get_chat_session", {})
                                  ->lastPiece()
                                  .value(QLatin1String("session"))
                                  .toObject(),
                              "session_id");
    QCOMPARE(call("chat_completion", "send_completion_msg",
                  {{QStringLiteral("session_id"), empty}, {QStringLiteral("regenerate"), true}})
                 ->errorCode(),
             QStringLiteral("bad_data"));
}

// Gives the tests an event loop without needing a display. Since the class with Q_OBJECT is
// defined in a .cpp file, the generated moc code has to be included after it.
QTEST_GUILESS_MAIN(tst_KMirvaneChat)
#include "tst_kmirvanechat.moc"
