// KLibraries: the process-wide plug-in loader, with real libraries on disk.

#include "klibraries.h"

#include "testlog.h"

#include <QtTest>

namespace {

using IntFunction = int (*)();

// An unset variable gives an empty string. The paths built from it would then start at the root
// folder, which the exists checks in initTestCase would report.
QString environmentPath(const char* name)
{
    return QString::fromLocal8Bit(qgetenv(name));
}

// The test library's file, as the build names it.
#ifdef Q_OS_WIN
const QString loadeeFile = QStringLiteral("/addons/loadee.dll");
#else
// The leading slash lets the name be appended directly to a folder path. The tests themselves pass
// "loadee" without prefix or suffix.
const QString loadeeFile = QStringLiteral("/addons/libloadee.so");
#endif

} // namespace

// Qt Test runs the slots in the order declared here, and they all share the one loader of the
// process. The order matters: folderOfLoadedObject uses the library that
// relativePathResolvedAgainstBase loaded under the name "loadee", so it fails when run alone.
class tst_KLibraries : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void relativePathResolvedAgainstBase();
    void folderOfLoadedObject();
    void absentLibrary_data();
    void absentLibrary();
    void libraryKeptLoaded();
    void relativePathWithoutBaseRefused();
};

void tst_KLibraries::initTestCase()
{
    // If a check fails here, Qt Test runs none of the tests, so they can rely on both library
    // files being present.
    QVERIFY(KLibraries::getInstance());
    QVERIFY(QFileInfo::exists(environmentPath("LOADER_BASE") + loadeeFile));
    QVERIFY(QFileInfo::exists(environmentPath("LOADER_DECOY") + loadeeFile));
    KLibraries::setAddonsBase(environmentPath("LOADER_BASE"));
    // The working directory holds a library of the same relative path that must never be used.
    QVERIFY(QDir::setCurrent(environmentPath("LOADER_DECOY")));
}

void tst_KLibraries::relativePathResolvedAgainstBase()
{
    QCOMPARE(KLibraries::addonsBase(), QDir(environmentPath("LOADER_BASE")).absolutePath());
    KLibraries* loader = KLibraries::getInstance();
    QVERIFY(loader->loadPluginByDllName(QStringLiteral("loadee"), QStringLiteral("loadee"),
                                        QStringLiteral("./addons/loadee")));
    const QSharedPointer<QLibrary> library = loader->itemref(QStringLiteral("loadee"));
    QVERIFY(library);
    QVERIFY(library->isLoaded());
    // Canonical paths drop "./" and resolve links, so this compares the real folders. A library
    // taken from the decoy folder would show up here.
    QCOMPARE(QFileInfo(library->fileName()).canonicalPath(),
             QDir(environmentPath("LOADER_BASE") + QStringLiteral("/addons")).canonicalPath());
    // resolve gives null for a missing symbol, so the pointer is checked before it is called.
    const auto answer = reinterpret_cast<IntFunction>(library->resolve("loadeeAnswer"));
    QVERIFY(answer);
    QCOMPARE(answer(), 42);
}

void tst_KLibraries::folderOfLoadedObject()
{
    const QSharedPointer<QLibrary> library =
        KLibraries::getInstance()->itemref(QStringLiteral("loadee"));
    QVERIFY(library);
    // An address inside the library's code is all folderOf receives; neither the library's name
    // nor its path is passed.
    const auto answer = reinterpret_cast<const void*>(library->resolve("loadeeAnswer"));
    QVERIFY(answer);
    QCOMPARE(QDir(KLibraries::folderOf(answer)).canonicalPath(),
             QDir(environmentPath("LOADER_BASE") + QStringLiteral("/addons")).canonicalPath());
    // This program's own code lies in the program file.
    QCOMPARE(KLibraries::folderOf(reinterpret_cast<const void*>(&environmentPath)),
             QCoreApplication::applicationDirPath());
}

void tst_KLibraries::absentLibrary_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("relative path, no such file") << QStringLiteral("./addons/nothing");
    QTest::newRow("absolute path, no such file") << QStringLiteral("/nonexistent/libnothing.so");
}

void tst_KLibraries::absentLibrary()
{
    QFETCH(QString, path);
    TestLog log;
    KLibraries* loader = KLibraries::getInstance();
    // The row's tag makes the name different for each row, so an entry left in the shared loader
    // by one row cannot affect the next.
    const QString name = QStringLiteral("absent ") + QLatin1String(QTest::currentDataTag());
    QVERIFY(!loader->loadPluginByDllName(name, QStringLiteral("nothing"), path));
    // A failed load must not leave an entry behind under the name.
    QVERIFY(!loader->itemref(name));
    QCOMPARE(log.count(QStringLiteral("KLibraries::loadPluginByDllName cannot load nothing")), 1);
}

void tst_KLibraries::libraryKeptLoaded()
{
    KLibraries* loader = KLibraries::getInstance();
    const QString name = QStringLiteral("kept");
    QVERIFY(loader->loadPluginByDllName(name, QStringLiteral("loadee"),
                                        QStringLiteral("addons/loadee")));
    const QSharedPointer<QLibrary> first = loader->itemref(name);
    QVERIFY(first);
    const auto count = reinterpret_cast<IntFunction>(first->resolve("loadeeCount"));
    QVERIFY(count);
    // The value of the counter before the second load. If this call gives 1, the call after the
    // load must give 2; a library unloaded and loaded afresh would lose its count.
    const int before = count();

    // Loading again under the same name keeps the library loaded as it is, even with another
    // path; the entry points stay valid and the library's state survives.
    QVERIFY(loader->loadPluginByDllName(name, QStringLiteral("loadee"),
                                        QStringLiteral("./addons/nothing")));
    const QSharedPointer<QLibrary> second = loader->itemref(name);
    // The same QLibrary object is expected, not just one for the same file.
    QCOMPARE(second.data(), first.data());
    QCOMPARE(count(), before + 1);
    QVERIFY(second->isLoaded());
}

void tst_KLibraries::relativePathWithoutBaseRefused()
{
    // Without a base folder the working directory (which holds a decoy) is never tried.
    KLibraries::setAddonsBase(QString());
    TestLog log;
    // The path would fit the decoy in the working directory, so a loader that fell back to that
    // directory would succeed here.
    QVERIFY(!KLibraries::getInstance()->loadPluginByDllName(
        QStringLiteral("baseless"), QStringLiteral("loadee"), QStringLiteral("./addons/loadee")));
    QVERIFY(!KLibraries::getInstance()->itemref(QStringLiteral("baseless")));
    QCOMPARE(log.count(QStringLiteral("KLibraries::loadPluginByDllName no folder to resolve")), 1);
    // Puts the shared base folder back, since it belongs to the whole process and not to this
    // test.
    KLibraries::setAddonsBase(environmentPath("LOADER_BASE"));
}

// Creates a QCoreApplication without a GUI; applicationDirPath in folderOfLoadedObject needs one.
QTEST_GUILESS_MAIN(tst_KLibraries)
#include "tst_klibraries.moc"
