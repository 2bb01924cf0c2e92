// The shell: routing of opened items, the hand-over from a second launch of
// the real executable, and the terms acceptance that gates the main window.

#include "AppTestEnv.h"

#include "AppInfo.h"
#include "AppSettings.h"
#include "DialogIntegration.h"
#include "LatchKeepApp.h"
#include "OpenRouter.h"
#include "SingleInstance.h"
#include "SmartFolderManager.h"
#include "TrackedSmartFolderManager.h"
#include "VaultEngine.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLockFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <functional>
#include <memory>

#include <signal.h>
#include <sys/resource.h>

namespace {

// The tests start the latchkeep that lies beside the test binary, so both have to be built into
// the same directory; otherwise QProcess can't start it and the waits in the tests fail.
QString appProgram()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/latchkeep");
}

// A started latchkeep that is killed at the end of the test, whatever happens.
// It may write core files of any size (ulimit -c unlimited), as for a user
// who debugs crashes.
struct AppProcess {
    // Held by value, so it is still alive while the destructor body below kills the child and
    // waits for it.
    QProcess process;
    // Starts the program and returns without waiting for it to come up; callers wait for what they
    // need. adjust sees the environment last, after the offscreen platform has been put in, so a
    // caller can take even that default out again.
    AppProcess(const QString &workingDirectory, const QStringList &arguments,
               const std::function<void(QProcessEnvironment &)> &adjust = {})
    {
        // Read at each start, so variables the test process has set by then reach the child. Both
        // sides must come to the same settings and the same socket directory, or a second launch
        // would not find the first.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        if (adjust)
            adjust(env);
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(workingDirectory);
        // Runs in the child between fork and exec, so the changed limit belongs to the child alone
        // and passes through the exec into latchkeep. Keep this body free of allocation and locks,
        // which can hang after a fork.
        process.setChildProcessModifier([] {
            rlimit core{};
            if (::getrlimit(RLIMIT_CORE, &core) == 0) {
                // Without privileges a process may raise its soft limit only as far as the hard
                // one. The hard limit stays as inherited here; leavesNoCoreFile later looks for 0
                // in both.
                core.rlim_cur = core.rlim_max;
                ::setrlimit(RLIMIT_CORE, &core);
            }
        });
        process.start(appProgram(), arguments);
    }
    // A failed QVERIFY or QCOMPARE leaves the test function by a plain return, so this still runs
    // then. The kill gives latchkeep no chance to close anything; a test that needs an orderly end
    // calls terminate() first.
    ~AppProcess()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
};

// Returns once the application's window is loaded: a second launch is
// answered only from the first one's event loop.
void waitForWindow(AppProcess &app)
{
    // Listening means it won the start; its window comes next.
    const QString socket = SingleInstance::defaultDirectory() + QStringLiteral("/app.socket");
    // An early exit ends the wait too, so a program that dies at once doesn't use up the 30
    // seconds. The next check tells the two outcomes apart and prints what it wrote to stderr.
    QVERIFY(QTest::qWaitFor([&] { return QFile::exists(socket) || app.process.state() == QProcess::NotRunning; },
                            30000));
    QVERIFY2(app.process.state() == QProcess::Running, app.process.readAllStandardError().constData());
    // This launch exits with 0 only after its item was taken; unansweredInstanceIsAnError shows
    // that it is 1 otherwise. Its end therefore proves that the first one's event loop runs.
    // Blocking in waitForFinished is fine, since the answer comes from another process.
    AppProcess second(app.process.workingDirectory(), {QStringLiteral("Other.latchkeep")});
    QVERIFY(second.process.waitForFinished(30000));
    QCOMPARE(second.process.exitCode(), 0);
    QVERIFY2(app.process.state() == QProcess::Running, app.process.readAllStandardError().constData());
}

// A termination signal is a normal quit.
void terminate(AppProcess &app)
{
    ::kill(pid_t(app.process.processId()), SIGTERM);
    // The wait is long because the quit may first have to close mounted folders, as in
    // terminationClosesOpenSmartFolders.
    QVERIFY(app.process.waitForFinished(60000));
    // Left to its default action, SIGTERM would end the process as CrashExit. A normal exit shows
    // that the application took the signal and went through its own quit.
    QCOMPARE(app.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(app.process.exitCode(), 0);
}

// Builds the stored form of a list with one smart folder: for the root /t it names the container
// /t/Work.latchkeep and the mount path /t/Work. Nothing is made on disk. Tests compare the whole
// list, so a key added to the stored form has to be added here too.
QVariantList storedSmartList(const QString &root)
{
    return {QVariantMap{{QStringLiteral("container"), root + QStringLiteral("/Work.latchkeep")},
                        {QStringLiteral("mountPath"), root + QStringLiteral("/Work")},
                        {QStringLiteral("name"), QStringLiteral("Work")}}};
}

// Makes a new QSettings for each call, which loads the file again, so values written meanwhile by
// a latchkeep process are seen. A key that isn't there gives an invalid QVariant, which converts
// to an empty string or list.
QVariant settingsValue(const QString &key)
{
    QSettings settings(QStringLiteral("LatchKeep"), QStringLiteral("LatchKeep"));
    return settings.value(key);
}

// Replaces the whole store: after clear() only the two values given here are left, whatever
// earlier tests wrote. sync() puts them on disk before the function returns, because tests go on
// to compare the file's bytes or start a process that reads it.
void writeSettings(const QString &acceptedVersion, const QVariantList &smartList)
{
    QSettings settings(QStringLiteral("LatchKeep"), QStringLiteral("LatchKeep"));
    settings.clear();
    settings.setValue(AppSettings::settingsKey, acceptedVersion);
    settings.setValue(QLatin1String(SmartFolderManager::persistKey), smartList);
    settings.sync();
}

} // namespace

// The tests share one settings store, one socket directory and the process-wide router. init()
// empties the router before each of them, while the settings are not reset: a test that depends on
// them calls writeSettings() itself.
class ShellTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void builtInIconAndVersion();
    void routing_data();
    void routing();
    void laterItemReplacesPending();
    void folderRouting_data();
    void folderRouting();
    void commandLineItemsBecomeAbsolute();
    void secondLaunchHandsItemToFirst();
    void unansweredInstanceIsAnError();
    void sharedFolderIsNotTrusted();
    void termsGateKeepsItemAndSmartList();
    void appBeforeAcceptanceLeavesSmartListAlone();
    void terminationClosesOpenSmartFolders();
    void dialogsOfTheDesktopsPortal_data();
    void dialogsOfTheDesktopsPortal();
    void withoutADisplayItSaysSoInsteadOfAborting();
    void leavesNoCoreFile();

private:
    // Made once and kept until the test object goes, so its root is shared by the tests. They use
    // subfolders of their own, such as routing, smart and crash, to keep out of each other's way.
    std::unique_ptr<AppTestEnv> m_env;
};

void ShellTest::initTestCase()
{
    m_env = std::make_unique<AppTestEnv>();
    // When this fails, Qt Test skips the test functions, so none of them runs without a working
    // environment.
    QVERIFY(m_env->isValid());
    // The same pair of names as in settingsValue() and writeSettings(). A QSettings made without
    // arguments takes its names from here and so ends up in the same store.
    QCoreApplication::setOrganizationName(QStringLiteral("LatchKeep"));
    QCoreApplication::setApplicationName(QStringLiteral("LatchKeep"));
}

// The router outlives each test, so a path left pending by one would be found by the next. Setting
// the paths here, before a test makes its signal spies, also keeps these changes out of their
// counts.
void ShellTest::init()
{
    OpenRouter::shared()->setPendingContainer(QString());
    OpenRouter::shared()->setPendingFolder(QString());
}

// Qt Test calls this after a failed test as well, so a mount left behind by an early return
// doesn't reach the next test.
void ShellTest::cleanup()
{
    m_env->unmountAll();
}

void ShellTest::builtInIconAndVersion()
{
    // The icon is compiled in and readable (the SVG image plugin is there),
    // or the window and the brand header would silently fall back.
    const AppInfo info;
    // A compiled-in file is opened by a path with a leading colon and addressed by a URL with the
    // qrc scheme, so the prefix alone turns one into the other: ":/a.svg" becomes "qrc:/a.svg".
    QCOMPARE(info.iconUrl(), QUrl(QStringLiteral("qrc") + AppInfo::iconResource));
    const QImage icon(AppInfo::iconResource);
    QVERIFY(!icon.isNull());
    QCOMPARE(icon.size(), QSize(256, 256));
    QCOMPARE(info.appVersion(), QStringLiteral("1.0 (1)"));
}

void ShellTest::routing_data()
{
    QTest::addColumn<QStringList>("items");
    QTest::addColumn<QString>("pending");
    QTest::newRow("first item of the type, any case")
        << QStringList{"/d/a.txt", "/d/b.LATCHKEEP", "/d/c.latchkeep"} << "/d/b.LATCHKEEP";
    QTest::newRow("nothing of the type") << QStringList{"/d/a.txt"} << "";
    // Only the end of the name counts: x.latchkeep.txt ends in .txt, and a file called just
    // "latchkeep" has no extension at all.
    QTest::newRow("extension only inside the name") << QStringList{"/d/x.latchkeep.txt", "/d/latchkeep"} << "";
    // What waits is a local path, not the URL: the scheme goes and %20 becomes a blank.
    QTest::newRow("file URL") << QStringList{"file:///d/My%20Box.latchkeep"} << "/d/My Box.latchkeep";
    QTest::newRow("none") << QStringList{} << "";
}

void ShellTest::routing()
{
    QFETCH(QStringList, items);
    QFETCH(QString, pending);
    OpenRouter *router = OpenRouter::shared();
    QSignalSpy changed(router, &OpenRouter::pendingContainerChanged);

    router->route(items);
    // Gives the event loop a turn before the checks. Without it, a signal that came late would
    // escape the count of 0 expected for lists without an item.
    QCoreApplication::processEvents();

    QCOMPARE(router->pendingContainer(), pending);
    // One change for one call, even where a list holds two items of the type, as b.LATCHKEEP and
    // c.latchkeep in the first row.
    QCOMPARE(changed.count(), pending.isEmpty() ? 0 : 1);
}

// The router keeps a single path and no queue: with nobody taking the first item, the second
// replaces it, and the text file between them leaves no trace.
void ShellTest::laterItemReplacesPending()
{
    OpenRouter *router = OpenRouter::shared();
    router->route({QStringLiteral("/d/first.latchkeep")});
    router->route({QStringLiteral("/d/notes.txt")});
    router->route({QStringLiteral("/d/second.latchkeep")});
    QCoreApplication::processEvents();
    QCOMPARE(router->pendingContainer(), QStringLiteral("/d/second.latchkeep"));
}

// "latchkeep FOLDER": the first existing folder waits for the lock pane,
// beside an item for the double-click sheet; names are relative to the
// test's folder, where Papers/ and Named.latchkeep/ are folders and notes.txt
// is a file.
void ShellTest::folderRouting_data()
{
    // The items are names that folderRouting() places below its base folder. The prefix "url:"
    // turns one into a file URL and "rel:" leaves it relative. In the two other columns an empty
    // string means that nothing waits.
    QTest::addColumn<QStringList>("items");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("container");
    QTest::newRow("a folder") << QStringList{"Papers"} << "Papers" << "";
    // "missing" isn't there and notes.txt is no folder, so Papers/ is the first that counts. It is
    // expected without its trailing slash, so the router has to drop that.
    QTest::newRow("the first existing one")
        << QStringList{"missing", "notes.txt", "Papers/", "Papers/inner"} << "Papers" << "";
    QTest::newRow("a file URL") << QStringList{"url:Papers/inner"} << "Papers/inner" << "";
    // The two kinds don't compete: one call fills both places. Box.latchkeep is not created, so an
    // item is known by its name, whereas a folder has to exist.
    QTest::newRow("with an item") << QStringList{"Box.latchkeep", "Papers"} << "Papers" << "Box.latchkeep";
    // Being an existing folder outweighs the extension, so the container stays empty here.
    QTest::newRow("a folder named like an item") << QStringList{"Named.latchkeep"} << "Named.latchkeep" << "";
    QTest::newRow("files only") << QStringList{"notes.txt", "missing"} << "" << "";
    // The router doesn't look for relative names in the folder where Papers lies. They are made
    // absolute earlier, as commandLineItemsBecomeAbsolute shows.
    QTest::newRow("relative") << QStringList{"rel:Papers"} << "" << "";
}

void ShellTest::folderRouting()
{
    QFETCH(QStringList, items);
    QFETCH(QString, folder);
    QFETCH(QString, container);
    const QString base = m_env->root() + QStringLiteral("/routing/");
    // mkpath() also succeeds when the folders are there already, so this can run again for each
    // row without clearing up.
    QDir().mkpath(base + QStringLiteral("Papers/inner"));
    QDir().mkpath(base + QStringLiteral("Named.latchkeep"));
    QFile notes(base + QStringLiteral("notes.txt"));
    QVERIFY(notes.open(QIODevice::WriteOnly));
    notes.close();
    // Rewrites the fetched list in place. Both prefixes are four characters long, hence mid(4):
    // "url:Papers/inner" becomes the file URL of Papers/inner below the base.
    for (QString &item : items) {
        if (item.startsWith(QLatin1String("url:")))
            item = QUrl::fromLocalFile(base + item.mid(4)).toString();
        else if (item.startsWith(QLatin1String("rel:")))
            item = item.mid(4);
        else
            item = base + item;
    }

    OpenRouter *router = OpenRouter::shared();
    QSignalSpy changed(router, &OpenRouter::pendingFolderChanged);
    router->route(items);
    QCoreApplication::processEvents();

    // An empty expectation must not be joined to the base, since that would name the routing
    // folder itself instead of nothing.
    QCOMPARE(router->pendingFolder(), folder.isEmpty() ? QString() : base + folder);
    QCOMPARE(router->pendingContainer(), container.isEmpty() ? QString() : base + container);
    QCOMPARE(changed.count(), folder.isEmpty() ? 0 : 1);
}

void ShellTest::commandLineItemsBecomeAbsolute()
{
    // The last argument is the folder that relative names start from: ../up/d.latchkeep seen from
    // /home/me/Desktop is /home/me/up/d.latchkeep. The empty argument is dropped, so five go in
    // and four come out, in the same order.
    const QStringList items = LatchKeepApp::openedItems(
        {QStringLiteral("c.latchkeep"), QStringLiteral("../up/d.latchkeep"), QStringLiteral("/abs/e.latchkeep"),
         QStringLiteral("file:///u/f%20g.latchkeep"), QString()},
        QStringLiteral("/home/me/Desktop"));
    QCOMPARE(items, (QStringList{"/home/me/Desktop/c.latchkeep", "/home/me/up/d.latchkeep", "/abs/e.latchkeep",
                                 "/u/f g.latchkeep"}));

    // "Rename…" from a file manager names one item after --rename.
    const QString desktop = QStringLiteral("/home/me/Desktop");
    QCOMPARE(LatchKeepApp::renameRequest({QStringLiteral("--rename"), QStringLiteral("c.latchkeep")}, desktop),
             std::optional<QString>(QStringLiteral("/home/me/Desktop/c.latchkeep")));
    QCOMPARE(LatchKeepApp::renameRequest({QStringLiteral("--rename"), QStringLiteral("file:///u/f%20g.latchkeep")}, desktop),
             std::optional<QString>(QStringLiteral("/u/f g.latchkeep")));
    // A rename request is exactly the option and one name. The option alone, a name alone or two
    // names give no request.
    for (const QStringList &other : {QStringList{QStringLiteral("--rename")}, QStringList{QStringLiteral("c.latchkeep")},
                                     QStringList{QStringLiteral("--rename"), QStringLiteral("a"), QStringLiteral("b")}})
        QCOMPARE(LatchKeepApp::renameRequest(other, desktop), std::nullopt);
}

void ShellTest::secondLaunchHandsItemToFirst()
{
    // The test process itself plays the first launch, so the item travels from the second process
    // through the socket to itemsReceived and on to the router.
    SingleInstance first(SingleInstance::defaultDirectory());
    QCOMPARE(first.start({}), SingleInstance::Role::primary);
    // Being primary doesn't yet mean that it listens; sharedFolderIsNotTrusted has a primary that
    // doesn't.
    QVERIFY2(first.isListening(), qPrintable(first.problem()));
    connect(&first, &SingleInstance::itemsReceived, OpenRouter::shared(), &OpenRouter::route);
    QSignalSpy raised(&first, &SingleInstance::activationRequested);

    // A relative folder too: the second launch makes it absolute.
    QDir().mkpath(m_env->root() + QStringLiteral("/Papers"));
    AppProcess second(m_env->root(), {QStringLiteral("a.txt"), QStringLiteral("c.latchkeep"), QStringLiteral("Papers")});
    // qWaitFor() keeps this process's event loop running, and that loop has to answer the second
    // launch. A blocking waitForFinished() would leave the launch unanswered until it gave up.
    QVERIFY(QTest::qWaitFor([&] { return second.process.state() == QProcess::NotRunning; }, 30000));
    QCOMPARE(second.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.process.exitCode(), 0);

    QTRY_COMPARE(OpenRouter::shared()->pendingContainer(), m_env->root() + QStringLiteral("/c.latchkeep"));
    QTRY_COMPARE(OpenRouter::shared()->pendingFolder(), m_env->root() + QStringLiteral("/Papers"));
    // One request to come forward for the launch as a whole, not one for each of its three
    // arguments.
    QCOMPARE(raised.count(), 1);
}

void ShellTest::unansweredInstanceIsAnError()
{
    // An instance that holds the lock but never answers: the launch must not
    // pretend it handed its item over.
    QDir().mkpath(SingleInstance::defaultDirectory());
    // Takes the lock file that a running instance would hold, with no socket behind it. tryLock(0)
    // doesn't wait, so the test fails at once if something else has the lock.
    QLockFile lock(SingleInstance::defaultDirectory() + QStringLiteral("/app.lock"));
    QVERIFY(lock.tryLock(0));

    AppProcess second(m_env->root(), {QStringLiteral("c.latchkeep")});
    QVERIFY(second.process.waitForFinished(30000));
    QCOMPARE(second.process.exitCode(), 1);
    QVERIFY(second.process.readAllStandardError().contains("already running but did not answer"));
}

void ShellTest::sharedFolderIsNotTrusted()
{
    const QString dir = m_env->root() + QStringLiteral("/open-to-all");
    QDir().mkpath(dir);
    // Mode 0707: everybody outside the group may create and replace files in the folder, so a
    // socket there could be somebody else's.
    QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther |
                                   QFile::WriteOther | QFile::ExeOther);
    SingleInstance instance(dir);
    // The launch still counts as the primary one. It goes on without the hand-over, and problem()
    // holds the reason.
    QCOMPARE(instance.start({}), SingleInstance::Role::primary);
    QVERIFY(!instance.isListening());
    QVERIFY(!instance.problem().isEmpty());
    QVERIFY(!QFile::exists(dir + QStringLiteral("/app.socket")));
}

void ShellTest::termsGateKeepsItemAndSmartList()
{
    const QVariantList smartList = storedSmartList(m_env->root());
    // Version 1 of the terms was accepted, while accept() below stores 2, so this acceptance is
    // out of date and the gate is closed.
    writeSettings(QStringLiteral("1"), smartList);

    AppSettings terms;
    QVERIFY(!terms.termsAccepted());
    QCOMPARE(terms.acceptedTermsVersion(), QStringLiteral("1"));
    OpenRouter::shared()->route({m_env->root() + QStringLiteral("/Box.latchkeep")});
    QCoreApplication::processEvents();

    QSignalSpy accepted(&terms, &AppSettings::acceptedTermsVersionChanged);
    terms.accept();
    QCOMPARE(accepted.count(), 1);
    QVERIFY(terms.termsAccepted());
    QCOMPARE(settingsValue(AppSettings::settingsKey).toString(), QStringLiteral("2"));
    // A second object has nothing in memory from the first, so the version it reports was read
    // from the store.
    QCOMPARE(AppSettings().acceptedTermsVersion(), QStringLiteral("2"));
    // Accepting touches nothing else: the smart-folder list is still as stored
    // and the item still waits for the main window.
    QCOMPARE(settingsValue(QLatin1String(SmartFolderManager::persistKey)), QVariant(smartList));
    QCOMPARE(OpenRouter::shared()->pendingContainer(), m_env->root() + QStringLiteral("/Box.latchkeep"));

    // The main window's manager is the first to reconcile the list: its
    // folder is not mounted, so the entry goes.
    {
        // Constructing the manager is enough to reconcile: the stored list is already empty two
        // lines further on. The inner scope destroys it, so that live() can be checked for having
        // dropped it again.
        TrackedSmartFolderManager manager;
        QCOMPARE(TrackedSmartFolderManager::live(), QList<SmartFolderManager *>{&manager});
        QCOMPARE(settingsValue(QLatin1String(SmartFolderManager::persistKey)).toList(), QVariantList());
    }
    QVERIFY(TrackedSmartFolderManager::live().isEmpty());
}

void ShellTest::appBeforeAcceptanceLeavesSmartListAlone()
{
    const QVariantList smartList = storedSmartList(m_env->root());
    writeSettings(QStringLiteral("1"), smartList);
    // Asks QSettings where its file is, since the path depends on the platform. The test compares
    // raw bytes, so it would notice a key added by the application as well as a changed one.
    const QString settingsFile = QSettings(QStringLiteral("LatchKeep"), QStringLiteral("LatchKeep")).fileName();
    QFile file(settingsFile);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray before = file.readAll();
    file.close();

    AppProcess first(m_env->root(), {QStringLiteral("Box.latchkeep")});
    waitForWindow(first);
    // A check that fails inside the helper returns from the helper only, so the test has to stop
    // by itself. Going on would be harmful: processId() is 0 for a process that has ended, and
    // kill(0, SIGTERM) signals the test's own process group.
    if (QTest::currentTestFailed())
        return;
    terminate(first);
    if (QTest::currentTestFailed())
        return;

    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), before);
}

void ShellTest::terminationClosesOpenSmartFolders()
{
    // A smart folder open in place, listed in the settings as the manager
    // leaves it; with the terms accepted the window's manager adopts it.
    const QString dir = m_env->root() + QStringLiteral("/smart");
    makeSampleFolder(dir + QStringLiteral("/Work"));
    // lock() turns the folder Work into Work.latchkeep, and openAsFolder() mounts that again in
    // the folder's place. This is just what storedSmartList(dir) describes, so the list written
    // below fits the mount.
    const VaultEngine::LockResult locked = VaultEngine::lock(dir + QStringLiteral("/Work"), QStringLiteral("pw"),
                                                             QStringLiteral("pw"), VaultFilesystem::hfsPlus, {});
    const VaultEngine::SmartMount mount =
        VaultEngine::openAsFolder(locked.container, VaultEngine::Credential::password(QStringLiteral("pw")));
    QVERIFY(VaultEngine::isMounted(mount.mountPath));
    writeSettings(AppSettings::currentVersion, storedSmartList(dir));

    {
        AppProcess app(m_env->root(), {});
        waitForWindow(app);
        if (QTest::currentTestFailed())
            return;
        // Still mounted once the window is up, so starting didn't close it and its later end is
        // the work of the signal.
        QVERIFY(VaultEngine::isMounted(mount.mountPath));
        terminate(app);
        if (QTest::currentTestFailed())
            return;
    }
    // Remembered before the clean-up, so that the folder is closed even when the check fails; the
    // failing check would otherwise return with it still mounted.
    const bool stillMounted = VaultEngine::isMounted(mount.mountPath);
    if (stillMounted)
        VaultEngine::deactivateInPlace(mount.mountPath);
    QVERIFY2(!stillMounted, "the open smart folder survived the termination signal");
    // Quitting closes the folder but keeps its entry in the stored list.
    QCOMPARE(settingsValue(QLatin1String(SmartFolderManager::persistKey)), QVariant(storedSmartList(dir)));
}

// The window asks for the portal's file dialogs exactly where the desktop
// runs a portal whose backend has a file chooser for it; elsewhere Qt keeps
// its own choice (GTK's dialogs on GTK desktops), and so does a user who
// chose a platform theme.
void ShellTest::dialogsOfTheDesktopsPortal_data()
{
    QTest::addColumn<QString>("desktop");
    QTest::addColumn<QString>("userTheme");
    QTest::addColumn<bool>("service");
    QTest::addColumn<QString>("interfaces");
    QTest::addColumn<QString>("useIn");
    QTest::addColumn<QString>("theme");
    const QString chooser = QStringLiteral("org.freedesktop.impl.portal.FileChooser;org.freedesktop.impl.portal.AppChooser;");
    const QString portal = QStringLiteral("xdgdesktopportal");
    QTest::newRow("GNOME") << "GNOME" << "" << true << chooser << "gnome" << portal;
    QTest::newRow("KDE") << "KDE" << "" << true << chooser << "KDE" << portal;
    // The desktop variable separates its names by colons and UseIn by semicolons. One name in
    // common is enough, whatever its case: here GNOME matches gnome.
    QTest::newRow("one of several desktop names") << "ubuntu:GNOME" << "" << true << chooser << "gnome;unity" << portal;
    QTest::newRow("a backend for another desktop") << "XFCE" << "" << true << chooser << "gnome" << "";
    QTest::newRow("a backend without a file chooser") << "GNOME" << "" << true
                                                      << "org.freedesktop.impl.portal.Screenshot;" << "gnome" << "";
    QTest::newRow("no portal service") << "GNOME" << "" << false << chooser << "gnome" << "";
    QTest::newRow("no desktop session") << "" << "" << true << chooser << "gnome" << "";
    // Differs from the first row only in the theme the user set, so that setting alone turns the
    // portal down.
    QTest::newRow("the user's own theme") << "GNOME" << "qt6ct" << true << chooser << "gnome" << "";
}

void ShellTest::dialogsOfTheDesktopsPortal()
{
    QFETCH(QString, desktop);
    QFETCH(QString, userTheme);
    QFETCH(bool, service);
    QFETCH(QString, interfaces);
    QFETCH(QString, useIn);
    QFETCH(QString, theme);

    QTemporaryDir data;
    QDir(data.path()).mkpath(QStringLiteral("dbus-1/services"));
    QDir(data.path()).mkpath(QStringLiteral("xdg-desktop-portal/portals"));
    // A failed check in here returns from the lambda only; the test goes on, but is still counted
    // as failed.
    const auto write = [&](const QString &relative, const QString &text) {
        QFile file(data.filePath(relative));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(text.toUtf8());
    };
    if (service)
        write(QStringLiteral("dbus-1/services/org.freedesktop.portal.Desktop.service"),
              QStringLiteral("[D-BUS Service]\nName=org.freedesktop.portal.Desktop\nExec=/usr/libexec/xdg-desktop-portal\n"));
    write(QStringLiteral("xdg-desktop-portal/portals/backend.portal"),
          QStringLiteral("[portal]\nDBusName=org.freedesktop.impl.portal.desktop.test\nInterfaces=%1\nUseIn=%2\n")
              .arg(interfaces, useIn));

    // Starts empty rather than as a copy of the real environment, so the desktop the tests run on
    // can't change the result.
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("HOME"), data.filePath(QStringLiteral("home")));
    environment.insert(QStringLiteral("XDG_DATA_DIRS"), data.path());
    if (!desktop.isEmpty())
        environment.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), desktop);
    if (!userTheme.isEmpty())
        environment.insert(QStringLiteral("QT_QPA_PLATFORMTHEME"), userTheme);
    QCOMPARE(DialogIntegration::platformTheme(environment), theme);
}

void ShellTest::withoutADisplayItSaysSoInsteadOfAborting()
{
    // Started over ssh, say: Qt would abort while it starts.
    AppProcess app(m_env->root(), {}, [](QProcessEnvironment &env) {
        for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            env.remove(QString::fromLatin1(name));
    });
    QVERIFY(app.process.waitForFinished(30000));
    // An abort would show as CrashExit. The normal exit with code 1 means that the program noticed
    // the lack of a display itself, and the exact comparison below allows no other text beside its
    // own.
    QCOMPARE(app.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(app.process.exitCode(), 1);
    QCOMPARE(app.process.readAllStandardError(), QByteArray(LatchKeepApp::noDisplayText));
}

void ShellTest::leavesNoCoreFile()
{
    // The window holds typed passwords and the keys made from them.
    const QString dir = m_env->root() + QStringLiteral("/crash");
    QVERIFY(QDir().mkpath(dir));
    AppProcess app(dir, {});
    QVERIFY(app.process.waitForStarted());
    // Gives an empty string when the file can't be read. That doesn't match the expression, so the
    // repeated check below simply asks again.
    const auto limits = [&] {
        QFile file(QStringLiteral("/proc/%1/limits").arg(app.process.processId()));
        return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll()) : QString();
    };
    // The two zeros are the soft and the hard limit. With the hard one at 0 as well, an
    // unprivileged process can't raise the soft one again.
    const QRegularExpression noCore(QStringLiteral("\nMax core file size +0 +0 "));
    // Tried repeatedly, because the program lowers its limits only some time after it has started.
    QTRY_VERIFY2(noCore.match(limits()).hasMatch(), qPrintable(limits()));
    ::kill(pid_t(app.process.processId()), SIGABRT);
    QVERIFY(app.process.waitForFinished(30000));
    QCOMPARE(app.process.exitStatus(), QProcess::CrashExit);
    // The kernel's pattern decides where a core file goes. With a leading | it is piped to a
    // program, and with a slash it may go to another folder, so only a plain name such as core.%p
    // makes the test's folder worth searching.
    QFile pattern(QStringLiteral("/proc/sys/kernel/core_pattern"));
    QVERIFY(pattern.open(QIODevice::ReadOnly));
    const QByteArray where = pattern.readAll().trimmed();
    if (!where.startsWith('|') && !where.contains('/')) // a file in the working folder
        QCOMPARE(QDir(dir).entryList({QStringLiteral("core"), QStringLiteral("core.*")}, QDir::Files), QStringList());
}

// Runs with a plain QCoreApplication, so the test process needs no display; windows exist only in
// the processes it starts.
QTEST_GUILESS_MAIN(ShellTest)
#include "ShellTest.moc"
