// Smart folders on real in-place mounts: the disk-image tool, FUSE and ext4.

#include "Leftovers.h"
#include "ToolRuns.h"
#include "SmartFolderManager.h"
#include "SmartTestSupport.h"
#include "SystemEvents.h"

#include "MountTable.h"
#include "OperationLock.h"
#include "SystemTools.h"
#include "RecoveryKey.h"
#include "VaultEngine.h"
#include "VaultError.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QDeadlineTimer>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <QThread>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

using namespace SmartTest;

namespace {

const int slow = 120000; // creating an item copies and verifies: allow a slow CI

const QString inUse = QStringLiteral("The folder is in use (open files): it will close automatically once it's free.");

bool settle(SmartFolderManager &manager) { return QTest::qWaitFor([&] { return !manager.isBusy(); }, slow); }

// Opens item through the manager and waits for the outcome.
bool openInPlace(SmartFolderManager &manager, const QString &item)
{
    manager.activate(item, false, password);
    return settle(manager) && manager.errorMessage().isEmpty();
}

// A real item opened in place through a manager that runs on the test's clock.
struct OpenItem {
    World world;
    ManualClock clock;
    QString item = world.makeItem(QStringLiteral("P"), QStringLiteral("Photos"));
    SmartFolderManager manager;
    QString folder;

    explicit OpenItem(SystemEvents *events = nullptr) : manager(clock.function(), events) {}
    bool open()
    {
        if (!openInPlace(manager, item))
            return false;
        folder = manager.active().value(0).mountPath;
        return true;
    }
};

QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class SmartFolderManagerTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void createsOpensAndClosesInPlace();
    void createdItemWearsAFolderIconWhereTheDesktopKeepsOne();
    void engineErrorsReachTheUser();
    void openingOntoATakenFolderSaysWhatTookIt();
    void manualCloseOfBusyFolderKeepsItOpen();
    void quitLeavesFoldersOpenWhenTheUserSaidSo();
    void idleRulesFollowTheInjectedClock();
    void twoTicksDuringOneCloseStartOneClose();
    void failedAutomaticCloseShowsErrorAndRetriesNextTick();
    void closeOfAFolderClosedElsewhereMeanwhileCountsAsClosed();
    void closeOfAVolumeThatEndedByItselfSaysHow();
    void idleCloseWaitsQuietlyForAnotherRunOnTheItem();
    void folderMovedWithItsParentStaysManagedWhereItIsNow();
    void externalUnmountRestoresItemSilently_data();
    void externalUnmountRestoresItemSilently();
    void anotherUsersVolumeGoingAwayIsLeftAlone();
    void quitDetachesAndNextStartRepairs();
    void startupTakesBackFolderStillMounted();
    void folderMountedAsTheAppDiesIsTakenBackAtNextStart();
};

// No session bus: what the tests show must not depend on the machine's own
// desktop session, and nothing here may reach it.
const QByteArray noSessionBus = QByteArrayLiteral("unix:path=/nonexistent/latchkeep-test-bus");

void SmartFolderManagerTest::initTestCase() { qputenv("DBUS_SESSION_BUS_ADDRESS", noSessionBus); }

void SmartFolderManagerTest::createsOpensAndClosesInPlace()
{
    World world;
    ManualClock clock;
    const QString folder = world.makeFolder(QStringLiteral("P"), QStringLiteral("Photos"));
    const QString item = world.path(QStringLiteral("P/Photos.latchkeep"));
    SmartFolderManager manager(clock.function(), nullptr);
    QStringList statuses;
    connect(&manager, &SmartFolderManager::statusMessageChanged, this,
            [&] { statuses.append(manager.statusMessage()); });

    // Creation locks the folder and shows the recovery key once; it opens nothing.
    manager.createSmartFolder(folder, password, password);
    QVERIFY(manager.isBusy());
    QCOMPARE(statuses.value(0), QStringLiteral("Preparing…"));
    QVERIFY(settle(manager));
    QCOMPARE(manager.errorMessage(), QString());
    QCOMPARE(manager.successMessage(),
             QStringLiteral("Smart folder created:\nPhotos\n\nYour file manager shows it as “Photos.latchkeep”: "
                            "double-click it, enter your password, and it opens in place — then closes itself."));
    QCOMPARE(manager.recoveryKeyItem(), item);
    QVERIFY(QRegularExpression(QStringLiteral("^[A-Z2-7]{4}(-[A-Z2-7]{4}){7}$"))
                .match(manager.recoveryKeyToShow())
                .hasMatch());
    QCOMPARE(manager.statusMessage(), QString());
    QVERIFY(manager.active().isEmpty());
    QVERIFY(QFileInfo(item).isFile());
    QVERIFY(!QFileInfo::exists(folder));
    manager.setRecoveryKeyToShow(QString());
    QCOMPARE(manager.recoveryKeyToShow(), QString());

    // Opening puts the contents back at the folder's own path and hides the item.
    manager.setTimeoutMinutes(15);
    QVERIFY(openInPlace(manager, item));
    // A new item was made with the room an opening wants: its first open is silent about room.
    QCOMPARE(manager.successMessage(), QStringLiteral("“Photos” opened in place. It closes by itself after 15 min of "
                                                      "inactivity, or on screen lock / logout."));
    const SmartFolderManager::Active expected{folder, QStringLiteral("Photos"), item, folder, *clock.now, *clock.now};
    QCOMPARE(manager.active(), QList<SmartFolderManager::Active>{expected});
    QCOMPARE(manager.activeList().value(0).toMap().value(QStringLiteral("lockedPath")).toString(), item);
    QVERIFY(MountTable::isMountPoint(folder));
    QCOMPARE(contents(folder + QStringLiteral("/notes.txt")), QByteArray("meeting at nine\n"));
    QCOMPARE(contents(folder + QStringLiteral("/.secret")), QByteArray("hidden entry\n"));
    QVERIFY(listedInDotHidden(item));
    QCOMPARE(World::storedValue().toList(), storedEntries(manager.active()));

    // A second folder of the same name, wherever it lies, is refused up front.
    const QString success = manager.successMessage();
    manager.activate(world.path(QStringLiteral("elsewhere/Photos.latchkeep")), false, password);
    QCOMPARE(manager.errorMessage(), QStringLiteral("“Photos” is already open."));
    QVERIFY(!manager.isBusy());
    QCOMPARE(manager.successMessage(), success);
    QCOMPARE(manager.active().size(), 1);

    // "Close now" detaches, gives the item its look back and rewrites the list.
    manager.closeNow(folder);
    QVERIFY(manager.isBusy());
    QCOMPARE(manager.statusMessage(), QStringLiteral("Closing Photos…"));
    QVERIFY(settle(manager));
    QCOMPARE(manager.errorMessage(), QString());
    QCOMPARE(manager.successMessage(), QStringLiteral("“Photos” closed and encrypted."));
    QCOMPARE(manager.statusMessage(), QString());
    QVERIFY(manager.active().isEmpty());
    QVERIFY(!MountTable::isMountPoint(folder));
    QVERIFY(!QFileInfo::exists(folder));
    QVERIFY(!listedInDotHidden(item));
    QVERIFY(!listedInDotHidden(KeyStore::keyFilePath(item)));
    QCOMPARE(World::storedValue().toList(), QVariantList());
}

// Where GVfs keeps per-file metadata (as on a GNOME desktop), the new item
// gets GIO's custom folder icon, and the text says it will look like one.
void SmartFolderManagerTest::createdItemWearsAFolderIconWhereTheDesktopKeepsOne()
{
    const QString gio = QStandardPaths::findExecutable(QStringLiteral("gio"));
    if (gio.isEmpty() || !QFileInfo::exists(QStringLiteral("/usr/libexec/gvfsd-metadata")))
        QSKIP("needs gio and GVfs's metadata daemon");
    World world;
    qputenv("XDG_DATA_HOME", QFile::encodeName(world.path(QStringLiteral("home/.local/share"))));
    const auto restore = qScopeGuard([] {
        qputenv("DBUS_SESSION_BUS_ADDRESS", noSessionBus);
        qunsetenv("XDG_DATA_HOME");
    });
    // GVfs's daemons start on this bus as gio asks for them, and end with it.
    PrivateBus bus(QStringLiteral("folder-look"));
    QVERIFY(bus.isRunning());
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus.address().toUtf8());

    const QString folder = world.makeFolder(QStringLiteral("P"), QStringLiteral("Photos"));
    const QString item = folder + QStringLiteral(".latchkeep");
    SmartFolderManager manager(ManualClock().function(), nullptr);
    manager.createSmartFolder(folder, password, password);
    QVERIFY(settle(manager));
    QCOMPARE(manager.errorMessage(), QString());
    QCOMPARE(manager.successMessage(),
             QStringLiteral("Smart folder created:\nPhotos\n\nYour file manager shows it as “Photos.latchkeep” with "
                            "a folder icon: double-click it, enter your password, and it opens in place — then "
                            "closes itself."));
    QProcess info;
    info.start(gio, {QStringLiteral("info"), QStringLiteral("-a"), QStringLiteral("metadata::custom-icon-name"), item});
    QVERIFY(info.waitForFinished(10000));
    QVERIFY2(info.readAllStandardOutput().contains("metadata::custom-icon-name: folder"), "no folder icon");
}

void SmartFolderManagerTest::engineErrorsReachTheUser()
{
    World world;
    const QString item = world.makeItem(QStringLiteral("P"), QStringLiteral("Photos"));
    const QString other = world.makeFolder(QStringLiteral("P"), QStringLiteral("Other"));
    SmartFolderManager manager(ManualClock().function(), nullptr);

    manager.activate(item, false, QStringLiteral("not the password"));
    QVERIFY(settle(manager));
    // The key file refuses the password before the image is touched.
    QCOMPARE(manager.errorMessage(), RecoveryError(RecoveryError::Code::wrongPassword).description());
    QCOMPARE(manager.statusMessage(), QString());
    QVERIFY(manager.active().isEmpty());
    QVERIFY(!listedInDotHidden(item));
    QVERIFY(World::storedValue().toList().isEmpty()); // a failed opening leaves nothing on record

    manager.createSmartFolder(other, password, QStringLiteral("typo"));
    QVERIFY(settle(manager));
    QCOMPARE(manager.errorMessage(), VaultError::passwordMismatch().description());
    QCOMPARE(manager.recoveryKeyToShow(), QString());
    QVERIFY(QFileInfo(other).isDir());
}

void SmartFolderManagerTest::openingOntoATakenFolderSaysWhatTookIt()
{
    World world;
    const QString item = world.makeItem(QStringLiteral("P"), QStringLiteral("Photos"));
    const QString folder = world.path(QStringLiteral("P/Photos"));
    SmartFolderManager manager(ManualClock().function(), nullptr);
    struct Case {
        const char *what;
        std::function<void()> setUp;
        QString error;
        bool openElsewhere;
    };
    const QList<Case> cases = {
        {"a folder of the user's",
         [&] {
             QVERIFY(QDir().mkpath(folder));
             QFile mine(folder + QStringLiteral("/mine.txt"));
             QVERIFY(mine.open(QIODevice::WriteOnly) && mine.write("mine") == 4);
         },
         VaultError::targetFolderExists(QStringLiteral("Photos"), VaultError::FolderUse::openingInPlace)
             .description(),
         false},
        {"the item opened in place from the command line",
         [&] { VaultEngine::openAsFolder(item, VaultEngine::Credential::password(password)); },
         QStringLiteral("“Photos” is already open in place, opened outside this window: close it with "
                        "'latchkeep-cli close-in-place %1'.")
             .arg(folder),
         true},
    };
    for (const Case &c : cases) {
        c.setUp();
        manager.activate(item, false, password);
        QVERIFY2(settle(manager), c.what);
        QVERIFY2(manager.errorMessage() == c.error, qPrintable(manager.errorMessage()));
        QVERIFY2(manager.active().isEmpty(), c.what);
        QVERIFY2(World::storedValue().toList().isEmpty(), c.what);
        QVERIFY2(MountTable::isMountPoint(folder) == c.openElsewhere, c.what);
        QVERIFY2(listedInDotHidden(item) == c.openElsewhere, c.what);
        if (c.openElsewhere)
            VaultEngine::closeInPlace(item, folder);
        else
            QVERIFY2(contents(folder + QStringLiteral("/mine.txt")) == "mine", c.what);
        QVERIFY(QDir(folder).removeRecursively() || !QFileInfo::exists(folder));
    }
}

void SmartFolderManagerTest::manualCloseOfBusyFolderKeepsItOpen()
{
    OpenItem t;
    QVERIFY(t.open());
    QFile held(t.folder + QStringLiteral("/notes.txt"));
    QVERIFY(held.open(QIODevice::ReadOnly));
    t.clock.advance(30);
    t.manager.closeNow(t.folder);
    QVERIFY(settle(t.manager));
    // The window names the program to quit: here, this test itself.
    QFile comm(QStringLiteral("/proc/self/comm"));
    QVERIFY(comm.open(QIODevice::ReadOnly));
    QCOMPARE(t.manager.errorMessage(), inUse + QStringLiteral("\nPrograms using it: %1 (pid %2).")
                                                   .arg(QString::fromUtf8(comm.readAll().trimmed()))
                                                   .arg(QCoreApplication::applicationPid()));
    QCOMPARE(t.manager.statusMessage(), QString());
    QCOMPARE(t.manager.active().size(), 1);
    QCOMPARE(t.manager.active().value(0).idleSince, *t.clock.now); // the idle period starts again
    QVERIFY(MountTable::isMountPoint(t.folder));
    QVERIFY(listedInDotHidden(t.item));

    // The row names them too, and offers to close it anyway.
    QVERIFY(t.manager.activeList().value(0).toMap().value(QStringLiteral("inUseBy")).toString().contains(
        QStringLiteral("(pid %1)").arg(QCoreApplication::applicationPid())));

    t.manager.forceClose(t.folder);
    QVERIFY(settle(t.manager));
    QVERIFY(t.manager.active().isEmpty());
    QCOMPARE(t.manager.errorMessage(), QString());
    QVERIFY(!MountTable::isMountPoint(t.folder));
    QVERIFY(!listedInDotHidden(t.item));
    // The program that held it can no longer read there.
    QVERIFY(held.readAll().isEmpty());
}

void SmartFolderManagerTest::quitLeavesFoldersOpenWhenTheUserSaidSo()
{
    World world;
    const QString item = world.makeItem(QStringLiteral("P"), QStringLiteral("Photos"));
    auto *events = new SystemEvents(noBus(), noBus());
    SmartFolderManager manager(ManualClock().function(), events);
    QVERIFY(openInPlace(manager, item));
    const QString folder = manager.active().value(0).mountPath;
    manager.setKeepOpenAtQuit(true);
    emit events->quitting();
    QVERIFY(MountTable::isMountPoint(folder));
    QVERIFY(listedInDotHidden(item));
    // The next start takes it up again, to close by itself.
    SmartFolderManager next(ManualClock().function(), nullptr);
    QCOMPARE(next.active().size(), 1);
    next.closeNow(folder);
    QVERIFY(settle(next));
    QVERIFY(!MountTable::isMountPoint(folder));
}

void SmartFolderManagerTest::idleRulesFollowTheInjectedClock()
{
    OpenItem t;
    QVERIFY(t.open());
    SmartFolderManager &manager = t.manager;
    const ManualClock &clock = t.clock;
    const QString &folder = t.folder;
    const QString success = manager.successMessage();

    // A file held open makes every automatic close find the folder busy: it
    // stays open, says nothing and restarts its idle period, so each row
    // starts from a fresh one.
    QFile held(folder + QStringLiteral("/notes.txt"));
    QVERIFY(held.open(QIODevice::ReadOnly));
    struct Case {
        int timeoutMinutes;
        qint64 idleSeconds;
        bool closes;
    };
    const QList<Case> cases = {
        {1, 59, false}, {1, 60, true},   {0, 59, false},  {0, 60, true},  {-3, 60, true},
        {2, 119, false}, {2, 120, true}, {15, 899, false}, {15, 900, true},
    };
    for (const Case &c : cases) {
        const QString row = QStringLiteral("timeout %1, idle %2 s").arg(c.timeoutMinutes).arg(c.idleSeconds);
        const QDateTime idleSince = manager.active().value(0).idleSince;
        manager.setTimeoutMinutes(c.timeoutMinutes);
        *clock.now = idleSince.addSecs(c.idleSeconds);
        // What the window shows: whole minutes left, rounded up; none once due.
        const qint64 left = qint64(std::max(c.timeoutMinutes, 1)) * 60 - c.idleSeconds;
        QVERIFY2(manager.minutesLeft(folder) == (c.closes ? 0 : int((left + 59) / 60)), qPrintable(row));
        manager.tick();
        QVERIFY2(manager.isClosing(folder) == c.closes, qPrintable(row));
        QVERIFY2(QTest::qWaitFor([&] { return !manager.isClosing(folder); }, slow), qPrintable(row));
        QVERIFY2(manager.active().value(0).idleSince == (c.closes ? *clock.now : idleSince), qPrintable(row));
        QVERIFY2(manager.errorMessage().isEmpty(), qPrintable(row));
        QVERIFY2(manager.successMessage() == success && !manager.isBusy(), qPrintable(row));
    }

    // Once the folder is free, the next due tick closes it for good.
    held.close();
    manager.setTimeoutMinutes(1);
    clock.advance(60);
    manager.tick();
    QVERIFY(manager.isClosing(folder));
    QVERIFY(QTest::qWaitFor([&] { return manager.active().isEmpty(); }, slow));
    QCOMPARE(manager.successMessage(), QStringLiteral("“Photos” closed and encrypted."));
    QCOMPARE(manager.errorMessage(), QString());
    QVERIFY(!listedInDotHidden(t.item));
    QCOMPARE(World::storedValue().toList(), QVariantList());
}

void SmartFolderManagerTest::twoTicksDuringOneCloseStartOneClose()
{
    OpenItem t;
    QVERIFY(t.open());
    SmartFolderManager &manager = t.manager;
    const QString &folder = t.folder;
    QSignalSpy successes(&manager, &SmartFolderManager::successMessageChanged);
    QSignalSpy errors(&manager, &SmartFolderManager::errorMessageChanged);

    t.clock.advance(5 * 60);
    manager.tick();
    manager.tick();
    QVERIFY(manager.isClosing(folder));
    QVERIFY(QTest::qWaitFor([&] { return manager.active().isEmpty() && !manager.isClosing(folder); }, slow));
    // A second close of the same folder would fail on a folder no longer mounted.
    QCOMPARE(successes.count(), 1);
    QCOMPARE(errors.count(), 0);
}

void SmartFolderManagerTest::failedAutomaticCloseShowsErrorAndRetriesNextTick()
{
    OpenItem t;
    QVERIFY(t.open());
    auto refusing = std::make_unique<RefusingImageTool>(t.world);

    const QDateTime idleSince = t.manager.active().value(0).idleSince;
    t.clock.advance(5 * 60);
    t.manager.tick();
    QVERIFY(QTest::qWaitFor([&] { return !t.manager.isClosing(t.folder); }, slow));
    QCOMPARE(t.manager.errorMessage(), VaultError::detachFailed(RefusingImageTool::message()).description());
    QCOMPARE(t.manager.active().size(), 1);
    QCOMPARE(t.manager.active().value(0).idleSince, idleSince); // still due
    QVERIFY(listedInDotHidden(t.item));

    refusing.reset();
    t.clock.advance(20);
    t.manager.tick();
    QVERIFY(t.manager.isClosing(t.folder));
    QVERIFY(QTest::qWaitFor([&] { return t.manager.active().isEmpty(); }, slow));
    QVERIFY(!listedInDotHidden(t.item));
}

void SmartFolderManagerTest::closeOfAFolderClosedElsewhereMeanwhileCountsAsClosed()
{
    // Closed from the command line just before the window's own close starts,
    // while the window has not heard of the unmount yet (no events here).
    OpenItem t;
    QVERIFY(t.open());
    VaultEngine::deactivateInPlace(t.folder);
    QVERIFY(!MountTable::isMountPoint(t.folder));
    t.manager.closeNow(t.folder);
    QVERIFY(settle(t.manager));
    QCOMPARE(t.manager.errorMessage(), QString());
    QCOMPARE(t.manager.successMessage(), QStringLiteral("“Photos” closed and encrypted."));
    QVERIFY(t.manager.active().isEmpty());
    QVERIFY(!listedInDotHidden(t.item));
    QVERIFY(!QFileInfo::exists(t.folder));
    QCOMPARE(World::storedValue().toList(), QVariantList());
}

void SmartFolderManagerTest::closeOfAVolumeThatEndedByItselfSaysHow()
{
    // The volume's filesystem process dies (out of memory, say) just before
    // the user's close: not "closed and encrypted", but how it ended.
    OpenItem t;
    QVERIFY(t.open());
    QVERIFY(Leftovers::killFilesystemOf(QFile::encodeName(t.folder).toStdString()));
    QVERIFY(QTest::qWaitFor([&] { return !MountTable::isMountPoint(t.folder); }, slow));
    t.manager.closeNow(t.folder);
    QVERIFY(settle(t.manager));
    QVERIFY2(t.manager.errorMessage().contains(QLatin1String("closed by itself")), qPrintable(t.manager.errorMessage()));
    QCOMPARE(t.manager.successMessage(), QString());
    // The next tick lets go of it; the item is in view.
    t.manager.tick();
    QVERIFY(t.manager.active().isEmpty());
    QVERIFY(!listedInDotHidden(t.item));
    QVERIFY(!QFileInfo::exists(t.folder));
}

void SmartFolderManagerTest::idleCloseWaitsQuietlyForAnotherRunOnTheItem()
{
    // A change of password from the command line, say, as the idle time runs
    // out: no alarm, and the next tick closes the folder.
    OpenItem t;
    QVERIFY(t.open());
    const QString success = t.manager.successMessage();
    {
        const OperationLock elsewhere = OperationLock::forItem(t.item);
        t.clock.advance(5 * 60);
        t.manager.tick();
        QVERIFY(t.manager.isClosing(t.folder));
        QVERIFY(QTest::qWaitFor([&] { return !t.manager.isClosing(t.folder); }, slow));
        QCOMPARE(t.manager.errorMessage(), QString());
        QCOMPARE(t.manager.successMessage(), success);
        QCOMPARE(t.manager.active().size(), 1);
        QVERIFY(MountTable::isMountPoint(t.folder));
        QVERIFY(listedInDotHidden(t.item));
    }
    t.clock.advance(20);
    t.manager.tick();
    QVERIFY(QTest::qWaitFor([&] { return t.manager.active().isEmpty(); }, slow));
    QCOMPARE(t.manager.errorMessage(), QString());
    QVERIFY(!listedInDotHidden(t.item));
}

void SmartFolderManagerTest::folderMovedWithItsParentStaysManagedWhereItIsNow()
{
    // The user renames the folder that holds an open smart folder: its mount
    // goes along, and must still close by itself, not be forgotten open.
    OpenItem t(new SystemEvents(noBus(), noBus()));
    QVERIFY(t.open());
    const SmartFolderManager::Active before = t.manager.active().value(0);
    QVERIFY(QDir().rename(t.world.path(QStringLiteral("P")), t.world.path(QStringLiteral("Renamed"))));
    const QString folder = t.world.path(QStringLiteral("Renamed/Photos"));
    const QString item = t.world.path(QStringLiteral("Renamed/Photos.latchkeep"));
    QVERIFY(MountTable::isMountPoint(folder));

    // Heard of through the mount table's change, at the latest at the next tick.
    QVERIFY(QTest::qWaitFor([&] { t.manager.tick(); return t.manager.active().value(0).mountPath == folder; }, slow));
    const SmartFolderManager::Active moved = t.manager.active().value(0);
    QCOMPARE(moved.id, folder);
    QCOMPARE(moved.lockedPath, item);
    QCOMPARE(moved.name, before.name);
    QCOMPARE(moved.idleSince, before.idleSince);
    QCOMPARE(World::storedValue().toList(), storedEntries(t.manager.active()));

    t.clock.advance(5 * 60);
    t.manager.tick();
    QVERIFY(QTest::qWaitFor([&] { return t.manager.active().isEmpty(); }, slow));
    QCOMPARE(t.manager.errorMessage(), QString());
    QVERIFY(!MountTable::isMountPoint(folder));
    QVERIFY(!QFileInfo::exists(folder));
    QVERIFY(!listedInDotHidden(item));
    QVERIFY(!listedInDotHidden(KeyStore::keyFilePath(item)));
    QCOMPARE(World::storedValue().toList(), QVariantList());
}

void SmartFolderManagerTest::externalUnmountRestoresItemSilently_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::newRow("item.latchkeep") << QStringLiteral("Photos.latchkeep");
    // Picked through "All files": the folder name beside it is no guide.
    QTest::newRow("item under another extension") << QStringLiteral("Photos.vault");
}

void SmartFolderManagerTest::externalUnmountRestoresItemSilently()
{
    QFETCH(QString, fileName);
    OpenItem t(new SystemEvents(noBus(), noBus()));
    const QString renamed = QFileInfo(t.item).dir().filePath(fileName);
    if (renamed != t.item) {
        QVERIFY(QFile::rename(KeyStore::keyFilePath(t.item), KeyStore::keyFilePath(renamed)));
        QVERIFY(QFile::rename(t.item, renamed));
        t.item = renamed;
    }
    QVERIFY(t.open());
    SmartFolderManager &manager = t.manager;
    const SmartFolderManager::Active open = manager.active().value(0);
    QSignalSpy successes(&manager, &SmartFolderManager::successMessageChanged);
    QSignalSpy errors(&manager, &SmartFolderManager::errorMessageChanged);

    // Somebody else's volume going away is none of ours.
    manager.handleExternalUnmount(t.world.path(QStringLiteral("P/Unrelated")));
    QCOMPARE(manager.active(), QList<SmartFolderManager::Active>{open});

    QCOMPARE(QProcess::execute(QStringLiteral("fusermount3"), {QStringLiteral("-u"), open.mountPath}), 0);
    QVERIFY(QTest::qWaitFor([&] { return manager.active().isEmpty(); }, slow));
    QVERIFY(!listedInDotHidden(t.item));
    QVERIFY(!QFileInfo::exists(open.mountPath));
    QCOMPARE(World::storedValue().toList(), QVariantList());
    QCOMPARE(successes.count(), 0);
    QCOMPARE(errors.count(), 0);
}

// A window run as root heard every volume that went away, anyone's, and
// "repaired" the item beside it: it rewrote another user's .hidden as a
// file of root's, and removed the folder the volume had been on. It hears
// only its own user's now.
void SmartFolderManagerTest::anotherUsersVolumeGoingAwayIsLeftAlone()
{
    if (::geteuid() != 0)
        QSKIP("needs root, to be another user beside it");
    OpenItem t(new SystemEvents(noBus(), noBus()));
    QVERIFY(t.open());
    const QString own = t.manager.active().value(0).mountPath;

    // Their folder, with an item of theirs open on "X" beside it, hidden.
    const Identity nobody{65534, 65534};
    QVERIFY(::chmod(QFile::encodeName(t.world.path()).constData(), 0711) == 0);
    const QString theirs = t.world.path(QStringLiteral("Theirs"));
    for (const QString &dir : {theirs, theirs + QStringLiteral("/run"), theirs + QStringLiteral("/X")}) {
        QVERIFY(QDir().mkpath(dir));
        QVERIFY(::chown(QFile::encodeName(dir).constData(), nobody.uid, nobody.gid) == 0);
    }
    const std::vector<std::string> env{"XDG_RUNTIME_DIR=" + (theirs + QStringLiteral("/run")).toStdString(),
                                       "HOME=" + theirs.toStdString()};
    const std::string item = (theirs + QStringLiteral("/X.latchkeep")).toStdString();
    const std::string tool = toolPath("latchkeep-image");
    QCOMPARE(runProgram({tool, "create", "-size", "200m", "-encryption", "AES-256", "-stdinpass", "-volname", "X",
                         "-fs", "APFS", "-type", "SPARSE", item},
                        "their passphrase\n", env, nobody)
                 .status,
             0);
    const std::string mountPoint = (theirs + QStringLiteral("/X")).toStdString();
    const ToolRun attached = runProgram({tool, "attach", "-stdinpass", "-nobrowse", "-mountpoint", mountPoint, item},
                                        "their passphrase\n", env, nobody);
    QVERIFY2(attached.status == 0, attached.err.c_str());
    // The kernel flagged the new mount at once: the window has seen it.
    QCoreApplication::processEvents();
    const QString list = theirs + QStringLiteral("/.hidden");
    QCOMPARE(runProgram({"sh", "-c", "echo X.latchkeep > \"$1\"", "sh", list.toStdString()}, {}, env, nobody).status, 0);
    QCOMPARE(runProgram({tool, "detach", mountPoint}, {}, env, nobody).status, 0);

    // Then one of our own goes: once that is repaired, theirs was heard too.
    QCOMPARE(QProcess::execute(QStringLiteral("fusermount3"), {QStringLiteral("-u"), own}), 0);
    QVERIFY(QTest::qWaitFor([&] { return t.manager.active().isEmpty(); }, slow));
    QVERIFY(!listedInDotHidden(t.item));
    struct stat st {};
    QVERIFY(::stat(QFile::encodeName(list).constData(), &st) == 0);
    QCOMPARE(st.st_uid, nobody.uid);
    QCOMPARE(contents(list), QByteArray("X.latchkeep\n"));
    QVERIFY(QFileInfo(theirs + QStringLiteral("/X")).isDir());
}

void SmartFolderManagerTest::quitDetachesAndNextStartRepairs()
{
    World world;
    const QString item = world.makeItem(QStringLiteral("P"), QStringLiteral("Photos"));
    QVariantList stored;
    QString folder;
    {
        auto *events = new SystemEvents(noBus(), noBus());
        SmartFolderManager manager(ManualClock().function(), events);
        QVERIFY(openInPlace(manager, item));
        folder = manager.active().value(0).mountPath;
        stored = World::storedValue().toList();
        // What aboutToQuit sends; the detach is over when the signal returns.
        emit events->quitting();
        QVERIFY(!MountTable::isMountPoint(folder));
        // The item is in view again at once, even should the app never start
        // again; the list is left for the next start to reconcile.
        QVERIFY(!listedInDotHidden(item));
        QVERIFY(!listedInDotHidden(KeyStore::keyFilePath(item)));
        QVERIFY(!QFileInfo::exists(folder));
        QCOMPARE(manager.active().size(), 1);
        QCOMPARE(World::storedValue().toList(), stored);
    }
    SmartFolderManager next(ManualClock().function(), nullptr);
    QVERIFY(next.active().isEmpty());
    QVERIFY(!listedInDotHidden(item));
    QVERIFY(!QFileInfo::exists(folder));
    QCOMPARE(World::storedValue(), QVariant(QVariantList()));
}

void SmartFolderManagerTest::startupTakesBackFolderStillMounted()
{
    World world;
    ManualClock clock;
    const QString item = world.makeItem(QStringLiteral("P"), QStringLiteral("Photos"));
    const VaultEngine::SmartMount mount =
        VaultEngine::openAsFolder(item, VaultEngine::Credential::password(password));
    const QVariantList stored = {QVariantMap{{QStringLiteral("container"), mount.lockedPath},
                                             {QStringLiteral("mountPath"), mount.mountPath},
                                             {QStringLiteral("name"), mount.name}}};
    World::store(stored);

    SmartFolderManager manager(clock.function(), nullptr);
    const SmartFolderManager::Active expected{mount.mountPath, mount.name, mount.lockedPath, mount.mountPath,
                                              *clock.now, *clock.now};
    QCOMPARE(manager.active(), QList<SmartFolderManager::Active>{expected});
    QCOMPARE(World::storedValue().toList(), stored);
    QVERIFY(MountTable::isMountPoint(mount.mountPath));

    manager.closeNow(mount.mountPath);
    QVERIFY(settle(manager));
    QVERIFY(manager.active().isEmpty());
    QVERIFY(!listedInDotHidden(item));
}

void SmartFolderManagerTest::folderMountedAsTheAppDiesIsTakenBackAtNextStart()
{
    World world;
    const QString item = world.makeItem(QStringLiteral("P"), QStringLiteral("Photos"));
    const VaultEngine::SmartMount target = VaultEngine::inPlaceTarget(item);
    const QVariantList stored = {QVariantMap{{QStringLiteral("container"), target.lockedPath},
                                             {QStringLiteral("mountPath"), target.mountPath},
                                             {QStringLiteral("name"), target.name}}};
    {
        SmartFolderManager dying(ManualClock().function(), nullptr);
        dying.activate(item, false, password);
        // On record before the mount is made, not once it is done.
        QCOMPARE(World::storedValue().toList(), stored);
        // The app dies with the volume mounted but before it hears so: its
        // event loop never runs again, so the outcome is never handled.
        QDeadlineTimer deadline(slow);
        while (!MountTable::isMountPoint(target.mountPath) && !deadline.hasExpired())
            QThread::msleep(10);
        QVERIFY(MountTable::isMountPoint(target.mountPath));
        // A real death ends the opening with it and the kernel lets go of the
        // item's lock. Here the opening goes on in its thread after the mount
        // is up and holds the lock until it returns, which on a busy machine
        // is after the next start tries to close the folder.
        QVERIFY(QTest::qWaitFor([&] { return OperationLock::tryForItem(item).has_value(); }, slow));
    }
    SmartFolderManager next(ManualClock().function(), nullptr);
    QCOMPARE(next.active().size(), 1);
    QCOMPARE(next.active().value(0).mountPath, target.mountPath);
    next.closeNow(target.mountPath);
    QVERIFY(settle(next));
    QVERIFY(!MountTable::isMountPoint(target.mountPath));
    QVERIFY(!listedInDotHidden(item));
    QCOMPARE(World::storedValue(), QVariant(QVariantList()));
}

SMART_TEST_MAIN(SmartFolderManagerTest)
#include "SmartFolderManagerTest.moc"
