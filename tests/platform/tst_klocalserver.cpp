// KLocalServer on real local sockets in the test's private runtime folder.

#include "klocalserver.h"

#include "testclients.h"
#include "testlog.h"
#include "testserver.h"
#include "testwire.h"

#include <QtTest>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace testwire;

namespace {

// Milliseconds. It is only an upper bound: the waits poll and end as soon as their condition
// holds.
constexpr int timeout = 20000;
const QString serverName = QStringLiteral("_QUEN_TEST_SERVER_");

// Reads the variable on each call, because runtimeFolderChecked changes it while it runs.
QString runtimeFolder()
{
    return QString::fromLocal8Bit(qgetenv("XDG_RUNTIME_DIR"));
}

// The address starts zeroed and at most one byte less than sun_path holds is copied, so the path
// always ends in a zero byte. A longer path is cut short.
sockaddr_un addressOf(const QString& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray encoded = QFile::encodeName(path);
    std::memcpy(address.sun_path, encoded.constData(),
                std::min<std::size_t>(std::size_t(encoded.size()), sizeof address.sun_path - 1));
    return address;
}

// A socket bound to path: listening, or closed at once so that only its file is left.
int bindSocket(const QString& path, bool listen)
{
    // Returns the listening descriptor, which the caller must close, -1 when bind fails, or -2
    // when the socket was bound and closed again.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = addressOf(path);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    // Closing a bound Unix socket does not remove its file. What stays is a socket file on which a
    // connect is refused, as after a server that crashed.
    if (!listen) {
        ::close(fd);
        return -2;
    }
    ::listen(fd, 8);
    // With a backlog, the kernel completes a client's connect before anybody calls accept.
    return fd;
}

// lstat does not follow links, so a link to a socket does not count as one. On success mode
// receives the whole st_mode, file type bits included, so callers mask it; on failure it is left
// untouched.
bool isSocketFile(const QString& path, mode_t* mode = nullptr)
{
    struct stat info
    {
    };
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return false;
    if (mode)
        *mode = info.st_mode;
    return S_ISSOCK(info.st_mode);
}

// True when a call over a fresh QLocalSocket to path is answered by a TestServer.
bool answersCalls(const QString& path)
{
    // Client and server live in the same thread, so the answer can only arrive while qWaitFor runs
    // the event loop. A timeout or a close without an answer ends in false.
    TestClient client(path);
    client.send(frame(call(1, "echo")));
    // The answer (or the close) is the sync point; the result is read below either way.
    (void)QTest::qWaitFor([&] { return !client.m_messages.isEmpty() || client.m_disconnected; },
                          timeout);
    return client.m_messages.size() == 1 && read(client.m_messages.at(0)).seqid == 1;
}

} // namespace

// Qt Test calls initTestCase once, then init and cleanup around every test and every data row. So
// each row begins with an emptied runtime folder of mode 0700 and the original XDG_RUNTIME_DIR,
// whatever the row before it did.
class tst_KLocalServer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void socketPathAndPermissions_data();
    void socketPathAndPermissions();
    void staleSocketTakenOverOnlyWhenNobodyAnswers_data();
    void staleSocketTakenOverOnlyWhenNobodyAnswers();
    void stopRemovesSocketAndKeepsConnections();
    void emptyConnectionRefusesPeer();
    void peerOfAnotherUserRefused();
    void runtimeFolderChecked_data();
    void runtimeFolderChecked();
    // Saved before any test runs, so that cleanup has the original value to put back.
    void initTestCase() { m_runtimeFolder = qgetenv("XDG_RUNTIME_DIR"); }
    void cleanup();

private:
    QByteArray m_runtimeFolder;
};

// Also runs when a failed check has ended the test early, which is why the variable is restored
// here and not at the end of the test.
void tst_KLocalServer::cleanup()
{
    // Rows of runtimeFolderChecked point XDG_RUNTIME_DIR elsewhere; every test starts from the
    // folder the build set up.
    qputenv("XDG_RUNTIME_DIR", m_runtimeFolder);
}

void tst_KLocalServer::init()
{
    // Each test starts with an empty runtime folder of its own (set up by the build).
    const QString folder = runtimeFolder();
    // This check must come before the loop: a QDir with an empty path means the working directory,
    // whose contents would then be deleted.
    QVERIFY2(!folder.isEmpty(), "XDG_RUNTIME_DIR is not set");
    QDir dir(folder);
    // System is needed to list sockets and broken links, and Hidden to list names with a leading
    // dot; otherwise such leftovers would reach the next test.
    const QFileInfoList entries =
        dir.entryInfoList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QFileInfo& entry : entries) {
        // isDir follows links, so a link to a folder is singled out and removed as a link.
        // Treating it as a folder would delete what it points to.
        QVERIFY(entry.isDir() && !entry.isSymLink() ? QDir(entry.filePath()).removeRecursively()
                                                    : dir.remove(entry.fileName()));
    }
    // peerOfAnotherUserRefused opens this folder to others, and the server does not use a runtime
    // folder with such a mode.
    QCOMPARE(::chmod(QFile::encodeName(folder).constData(), 0700), 0);
}

void tst_KLocalServer::socketPathAndPermissions_data()
{
    QTest::addColumn<QString>("servePath");
    QTest::addColumn<QString>("expectedName");
    // A null path makes serve use the name given to the constructor.
    QTest::newRow("empty path: the constructor's name") << QString() << serverName;
    QTest::newRow("another name") << QStringLiteral("other-name") << QStringLiteral("other-name");
}

void tst_KLocalServer::socketPathAndPermissions()
{
    QFETCH(QString, servePath);
    QFETCH(QString, expectedName);
    TestServer server(serverName);
    QVERIFY(!server.isServing());
    QVERIFY(server.serve(servePath));
    QVERIFY(server.isServing());
    // For "other-name" this is $XDG_RUNTIME_DIR/other-name; the constructor's name plays no part
    // then.
    const QString expectedPath = QDir(runtimeFolder()).filePath(expectedName);
    QCOMPARE(server.fullServerName(), expectedPath);

    mode_t mode = 0;
    QVERIFY2(isSocketFile(expectedPath, &mode), qPrintable(expectedPath));
    // Only the bits of group and others count: 0600 leaves 0 and passes, while 0755 leaves 055 and
    // fails.
    QVERIFY2((mode & (S_IRWXG | S_IRWXO)) == 0,
             qPrintable(
                 QStringLiteral("group or others may use the socket: %1").arg(mode & 0777, 0, 8)));
    QVERIFY(answersCalls(expectedPath));
    // The one client that answersCalls made is the only connection so far.
    QCOMPARE(server.created(), 1);
    // Serving again changes nothing.
    QVERIFY(server.serve(servePath));
}

void tst_KLocalServer::staleSocketTakenOverOnlyWhenNobodyAnswers_data()
{
    // occupant selects what already sits at the socket's path, takenOver is the expected result of
    // serve, and logText must be logged exactly once.
    QTest::addColumn<QString>("occupant");
    QTest::addColumn<bool>("takenOver");
    QTest::addColumn<QString>("logText");
    QTest::newRow("stale socket file (nobody listens)")
        << QStringLiteral("stale") << true << QStringLiteral("removed the stale socket");
    // This row and the next both have a live listener but expect different messages, so the test
    // also tells which check refused the name.
    QTest::newRow("a live listener of another program")
        << QStringLiteral("listener") << false << QStringLiteral("a live server answers");
    QTest::newRow("a live server of this kind")
        << QStringLiteral("server") << false << QStringLiteral("another server is serving");
    QTest::newRow("a file that is not a socket")
        << QStringLiteral("file") << false << QStringLiteral("is not a socket; left alone");
}

void tst_KLocalServer::staleSocketTakenOverOnlyWhenNobodyAnswers()
{
    QFETCH(QString, occupant);
    QFETCH(bool, takenOver);
    QFETCH(QString, logText);
    const QString path = QDir(runtimeFolder()).filePath(serverName);

    int listener = -1;
    // Kept outside the branches so that the first server is still alive while the second tries to
    // serve.
    std::unique_ptr<TestServer> first;
    if (occupant == QLatin1String("stale")) {
        // -2 tells that bind worked and only the file remains; -1 would mean there is no stale
        // socket to test with.
        QCOMPARE(bindSocket(path, false), -2);
    } else if (occupant == QLatin1String("listener")) {
        listener = bindSocket(path, true);
        QVERIFY(listener >= 0);
    } else if (occupant == QLatin1String("server")) {
        first = std::make_unique<TestServer>(serverName);
        QVERIFY(first->serve(QString()));
    } else {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("keep me");
    }
    // Without an occupant serve would simply succeed, and the row would prove nothing.
    QVERIFY(QFileInfo::exists(path));

    TestLog log;
    TestServer second(serverName);
    QCOMPARE(second.serve(QString()), takenOver);
    QCOMPARE(second.isServing(), takenOver);
    QVERIFY2(log.count(logText) == 1, qPrintable(log.lines().join(QLatin1Char('\n'))));

    if (takenOver) {
        QVERIFY(answersCalls(path));
        QCOMPARE(second.created(), 1);
    } else if (occupant == QLatin1String("listener")) {
        // The other program still owns the name: a new client reaches it, not us.
        RawClient client(path);
        QVERIFY(client.isConnected());
        // The client is already connected, so it waits in the listener's queue and accept need not
        // wait for it.
        const int accepted = ::accept(listener, nullptr, nullptr);
        QVERIFY2(accepted >= 0, "the listener did not get the client");
        ::close(accepted);
        ::close(listener);
        QCOMPARE(second.created(), 0);
    } else if (occupant == QLatin1String("server")) {
        QVERIFY(answersCalls(path));
        // The counts tell which server took the client: both use the same path, so an answer alone
        // would not.
        QCOMPARE(first->created(), 1);
        QCOMPARE(second.created(), 0);
        // Once the first stops, the name is free for the second.
        first->stop();
        // The same object that was refused before can serve now; a failed serve must not leave it
        // unusable.
        QVERIFY(second.serve(QString()));
        QVERIFY(answersCalls(path));
        QCOMPARE(second.created(), 1);
    } else {
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("keep me"));
    }
}

void tst_KLocalServer::stopRemovesSocketAndKeepsConnections()
{
    TestServer server(serverName);
    QVERIFY(server.serve(QString()));
    const QString path = server.fullServerName();
    TestClient client(path);
    // The connection must be accepted before the stop. Otherwise the test would cover a client
    // still waiting in the queue, not a connection that is kept.
    QTRY_COMPARE_WITH_TIMEOUT(server.created(), 1, timeout);
    QCOMPARE(server.connectionCount(), 1);

    server.stop();
    // The second call checks that stopping a stopped server does no harm.
    server.stop();
    QVERIFY(!server.isServing());
    QVERIFY2(!QFileInfo::exists(path), "the socket file is left after stop");
    RawClient late(path);
    QVERIFY(!late.isConnected());

    // The connection made before the stop goes on.
    client.send(frame(call(4, "echo")));
    QTRY_COMPARE_WITH_TIMEOUT(client.m_messages.size(), 1, timeout);
    QCOMPARE(read(client.m_messages.at(0)).seqid, 4);
    // Connections are still counted after the stop, until their client leaves.
    QCOMPARE(server.connectionCount(), 1);

    client.m_socket.disconnectFromServer();
    QTRY_COMPARE_WITH_TIMEOUT(server.connectionCount(), 0, timeout);

    // The name can be served again.
    QVERIFY(server.serve(QString()));
    QVERIFY(answersCalls(path));
}

void tst_KLocalServer::emptyConnectionRefusesPeer()
{
    TestServer server(serverName);
    server.m_refuse = true;
    QVERIFY(server.serve(QString()));
    RawClient client(server.fullServerName());
    // The connect itself succeeds, since the kernel completes it before the server decides. The
    // refusal shows only afterwards, as the end of the stream.
    QVERIFY(client.isConnected());
    QTRY_VERIFY_WITH_TIMEOUT(client.pump().m_eof, timeout);
    QCOMPARE(server.connectionCount(), 0);

    // The base class refuses every connection.
    server.stop();
    // Uses the same name, so the server above has to be stopped first.
    KLocalServer plain(serverName);
    QVERIFY(plain.serve(QString()));
    RawClient other(plain.fullServerName());
    QVERIFY(other.isConnected());
    QTRY_VERIFY_WITH_TIMEOUT(other.pump().m_eof, timeout);
    QCOMPARE(plain.connectionCount(), 0);
}

// The server stays in this process while a forked child gives up root and connects as another
// user. The child reports what it saw through its exit code, and the parent compares that with the
// server's count and log.
void tst_KLocalServer::peerOfAnotherUserRefused()
{
    if (::geteuid() != 0)
        QSKIP("needs root, to connect as another user");
    constexpr uid_t nobody = 65534;

    TestLog log;
    TestServer server(serverName);
    QVERIFY(server.serve(QString()));
    const QString path = server.fullServerName();
    // Open the folder and the socket file to everybody, so that the peer check behind them is
    // what stops the other user.
    const QByteArray folder = QFile::encodeName(runtimeFolder());
    const QByteArray socketFile = QFile::encodeName(path);
    QCOMPARE(::chmod(folder.constData(), 0755), 0);
    QCOMPARE(::chmod(socketFile.constData(), 0777), 0);
    // Built before the fork, because encoding the path allocates memory, which the child must not
    // do.
    const sockaddr_un address = addressOf(path);

    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        // Only async-signal-safe calls here. Exit 0: refused (closed without a byte); 1: could
        // not even connect; 2: the server answered.
        ::alarm(30);
        // The group has to change first: once the user is no longer root, the process may not
        // change its group.
        if (::setgid(nobody) != 0 || ::setuid(nobody) != 0)
            ::_exit(3);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            ::_exit(1);
        // The array has five bytes with its closing zero; only four are sent.
        const char request[] = "\0\0\0\0";
        ::send(fd, request, 4, MSG_NOSIGNAL);
        char byte;
        // Waits for the server's reaction. 0 is an orderly close and -1 an error such as a reset,
        // and both count as refused; a byte received gives exit code 2.
        const ssize_t n = ::recv(fd, &byte, 1, 0);
        ::_exit(n <= 0 ? 0 : 2);
    }

    int status = -1;
    bool exited = false;
    // Polls instead of blocking, because the server needs this thread's event loop to handle the
    // child. The result is remembered, since QTRY_VERIFY may ask again after success and a child
    // can be collected only once.
    const auto childExited = [&] {
        if (!exited)
            exited = ::waitpid(child, &status, WNOHANG) == child;
        return exited;
    };
    QTRY_VERIFY_WITH_TIMEOUT(childExited(), timeout);
    // Closes the folder again before the results are checked, so that a failed check does not
    // leave it open.
    QCOMPARE(::chmod(folder.constData(), 0700), 0);
    // A child ended by its alarm has no exit code; this check reports that case.
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 0);
    // The peer is turned away before a connection is created for it.
    QCOMPARE(server.created(), 0);
    QCOMPARE(log.count(QStringLiteral("refused a peer of user 65534")), 1);

    // This process's own user is still served.
    QVERIFY(answersCalls(path));
    QCOMPARE(server.created(), 1);
}

void tst_KLocalServer::runtimeFolderChecked_data()
{
    QTest::addColumn<QString>("setup");
    // "runtime": served in $XDG_RUNTIME_DIR; "private": in the private folder; "refused".
    QTest::addColumn<QString>("outcome");
    // A %1 in the text stands for the private folder's path, which is known only when the test
    // runs.
    QTest::addColumn<QString>("logText");
    QTest::newRow("usable runtime folder") << "good"
                                           << "runtime"
                                           << "listening on";
    // Without the variable the server goes to the private folder. No complaint is expected, so the
    // row looks for the ordinary message.
    QTest::newRow("unset") << "unset"
                           << "private"
                           << "listening on";
    QTest::newRow("relative") << "relative"
                              << "private"
                              << "is not an absolute path";
    QTest::newRow("mode 0777") << "0777"
                               << "private"
                               << "has mode 0777";
    QTest::newRow("mode 0750") << "0750"
                               << "private"
                               << "has mode 0750";
    QTest::newRow("owned by another user") << "foreign"
                                           << "private"
                                           << "is owned by user 65534";
    QTest::newRow("a symbolic link as the folder") << "link"
                                                   << "private"
                                                   << "is a symbolic link";
    // The private folder is the last choice: when it is unfit, serve fails instead of trying a
    // further place.
    QTest::newRow("private folder of mode 0755")
        << "private 0755"
        << "refused"
        << "the private folder is refused: %1 has mode 0755";
    QTest::newRow("private folder is a symbolic link")
        << "private link"
        << "refused"
        << "the private folder is refused: %1 is a symbolic link";
    QTest::newRow("private folder owned by another user")
        << "private foreign"
        << "refused"
        << "the private folder is refused: %1 is owned by user 65534";
    // In the lock rows the runtime folder itself is fine. A refused lock makes serve fail and does
    // not send it on to the private folder.
    QTest::newRow("a symbolic link as the lock") << "lock link"
                                                 << "refused"
                                                 << ".lock is a symbolic link; refused";
    QTest::newRow("a lock of another user") << "lock foreign"
                                            << "refused"
                                            << ".lock is not a regular file of this user; refused";
}

void tst_KLocalServer::runtimeFolderChecked()
{
    QFETCH(QString, setup);
    QFETCH(QString, outcome);
    QFETCH(QString, logText);
    constexpr uid_t nobody = 65534;
    if ((setup.endsWith(QLatin1String("foreign"))) && ::geteuid() != 0)
        QSKIP("needs root, to give a file to another user");

    // Everything lives in the test's own folder: the candidate for XDG_RUNTIME_DIR, the base of
    // the private folder, and a folder that links point to, which must stay empty.
    const QString root = runtimeFolder();
    // These paths come from root, read before the variable changes below; from then on
    // runtimeFolder() would return the row's own value.
    const QString candidate = root + QStringLiteral("/xdg");
    const QString base = root + QStringLiteral("/base");
    // Must match the name the server builds under its base: for user 1000 it is base/pelora-1000.
    const QString privateFolder = base + QStringLiteral("/pelora-%1").arg(::geteuid());
    const QString target = root + QStringLiteral("/target");
    const auto encoded = [](const QString& path) { return QFile::encodeName(path); };
    for (const QString& folder : {base, target})
        QCOMPARE(::mkdir(encoded(folder).constData(), 0700), 0);
    // mkdir's mode is reduced by the umask, so chmod sets the exact one. With a umask of 022,
    // mkdir alone would turn 0777 into 0755.
    const auto makeFolder = [&](const QString& folder, mode_t mode) {
        return ::mkdir(encoded(folder).constData(), 0700) == 0
            && ::chmod(encoded(folder).constData(), mode) == 0;
    };

    // The "private" rows unset the variable so that the server has to turn to the private folder
    // they prepare.
    if (setup == QLatin1String("unset") || setup.startsWith(QLatin1String("private"))) {
        qunsetenv("XDG_RUNTIME_DIR");
    } else if (setup == QLatin1String("relative")) {
        qputenv("XDG_RUNTIME_DIR", "xdg");
    } else {
        // The remaining setups use the candidate. One that starts with 0 is itself the mode in
        // octal, so "0750" gives 0750; the others get 0700, which leaves only the fault their row
        // is about.
        qputenv("XDG_RUNTIME_DIR", encoded(candidate));
        if (setup == QLatin1String("link"))
            QCOMPARE(::symlink(encoded(target).constData(), encoded(candidate).constData()), 0);
        else
            QVERIFY(makeFolder(candidate,
                               setup.startsWith(QLatin1Char('0')) ? mode_t(setup.toUInt(nullptr, 8))
                                                                  : 0700));
    }
    if (setup == QLatin1String("foreign"))
        QCOMPARE(::chown(encoded(candidate).constData(), nobody, nobody), 0);
    if (setup == QLatin1String("private 0755"))
        QVERIFY(makeFolder(privateFolder, 0755));
    // The target is a folder of this user with mode 0700, so being a link is the only reason to
    // refuse it.
    if (setup == QLatin1String("private link"))
        QCOMPARE(::symlink(encoded(target).constData(), encoded(privateFolder).constData()), 0);
    if (setup == QLatin1String("private foreign")) {
        QVERIFY(makeFolder(privateFolder, 0700));
        QCOMPARE(::chown(encoded(privateFolder).constData(), nobody, nobody), 0);
    }
    const QString lockPath = candidate + QLatin1Char('/') + serverName + QStringLiteral(".lock");
    // This file does not exist. A server that created its lock through the link would make it, and
    // the check that target is empty would find it.
    const QString planted = target + QStringLiteral("/planted");
    if (setup == QLatin1String("lock link"))
        QCOMPARE(::symlink(encoded(planted).constData(), encoded(lockPath).constData()), 0);
    if (setup == QLatin1String("lock foreign")) {
        QFile lock(lockPath);
        QVERIFY(lock.open(QIODevice::WriteOnly));
        lock.close();
        QCOMPARE(::chown(encoded(lockPath).constData(), nobody, nobody), 0);
    }

    TestLog log;
    TestServer server(serverName);
    // Has to be set before serve, which chooses the folder.
    server.setPrivateFolderBase(base);
    const bool served = server.serve(QString());
    // arg is used only on texts with a placeholder, because QString::arg prints a warning when
    // there is none.
    const QString expected =
        logText.contains(QLatin1String("%1")) ? logText.arg(privateFolder) : logText;
    QVERIFY2(log.count(expected) == 1, qPrintable(log.lines().join(QLatin1Char('\n'))));

    if (outcome == QLatin1String("refused")) {
        QVERIFY(!served);
        QVERIFY(!server.isServing());
        // Both folders are checked, so a socket made in the other one is noticed too. A folder
        // that does not exist passes, since lstat fails.
        for (const QString& folder : {candidate, privateFolder})
            QVERIFY2(!isSocketFile(folder + QLatin1Char('/') + serverName), qPrintable(folder));
    } else {
        QVERIFY(served);
        const QString folder = outcome == QLatin1String("runtime") ? candidate : privateFolder;
        const QString path = folder + QLatin1Char('/') + serverName;
        QCOMPARE(server.fullServerName(), path);
        mode_t mode = 0;
        QVERIFY(isSocketFile(path, &mode));
        QCOMPARE(mode & 0777, mode_t(0600));
        struct stat info
        {
        };
        // No row with this outcome prepares the private folder, so there the server must have
        // created it, with mode 0700 and this user as owner.
        QCOMPARE(::lstat(encoded(folder).constData(), &info), 0);
        QVERIFY(S_ISDIR(info.st_mode));
        QCOMPARE(info.st_mode & 0777, mode_t(0700));
        QCOMPARE(info.st_uid, ::geteuid());
        QVERIFY(answersCalls(path));
        QCOMPARE(server.created(), 1);
    }
    // Nothing was made through a link, and a folder that was refused was left as it was.
    QVERIFY2(QDir(target)
                 .entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot)
                 .isEmpty(),
             qPrintable(QDir(target)
                            .entryList(QDir::AllEntries | QDir::System | QDir::Hidden
                                       | QDir::NoDotAndDotDot)
                            .join(QLatin1Char(' '))));
    // Not even a lock file may stay in a refused folder. The "link" row needs no check here, as
    // its candidate leads to target, which was checked above.
    if (setup == QLatin1String("0777") || setup == QLatin1String("0750")
        || setup == QLatin1String("foreign"))
        QVERIFY(
            QDir(candidate)
                .entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot)
                .isEmpty());
}

// Creates a QCoreApplication, whose event loop the local sockets need; no GUI is required.
QTEST_GUILESS_MAIN(tst_KLocalServer)
#include "tst_klocalserver.moc"
