// Start-up reconciliation of the stored list with the mount table, for
// entries whose folder is no longer mounted and for stored values of the
// wrong shape. (Entries still mounted need a real mount: see
// SmartFolderManagerTest.)

#include "SmartFolderManager.h"
#include "SmartTestSupport.h"

#include "HiddenFiles.h"
#include "PendingWork.h"
#include "RecoveryKey.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace SmartTest;

namespace {

// An item left hidden with its key file by a folder that was open when the
// application ended, and the empty directory its mount left behind.
struct Orphan {
    QString item;
    QString mountPath;

    explicit Orphan(const World &world)
    {
        QDir(world.path()).mkpath(QStringLiteral("P/Photos"));
        item = world.path(QStringLiteral("P/Photos.latchkeep"));
        mountPath = world.path(QStringLiteral("P/Photos"));
        for (const QString &file : {item, KeyStore::keyFilePath(item)}) {
            QFile f(file);
            if (f.open(QIODevice::WriteOnly))
                f.write("x");
        }
        HiddenFiles::setHidden(item, true);
        KeyStore::setHidden(item, true);
    }

    bool repaired() const
    {
        return !listedInDotHidden(item) && !listedInDotHidden(KeyStore::keyFilePath(item)) &&
               !QFileInfo::exists(mountPath);
    }
    bool untouched() const
    {
        return listedInDotHidden(item) && listedInDotHidden(KeyStore::keyFilePath(item)) &&
               QFileInfo(mountPath).isDir();
    }
};

QVariantMap entry(const Orphan &orphan)
{
    return {{QStringLiteral("container"), orphan.item},
            {QStringLiteral("mountPath"), orphan.mountPath},
            {QStringLiteral("name"), QStringLiteral("Photos")}};
}

} // namespace

class SmartRecoveryTest : public QObject {
    Q_OBJECT

private slots:
    void repairsEntriesNoLongerMounted();
    void skipsIncompleteEntryWithoutTouchingIt();
    void leavesStoredValueOfAnotherShapeAlone_data();
    void leavesStoredValueOfAnotherShapeAlone();
    void startsQuietlyWithoutAnyBus();
    void clearsWhatRunsThatDiedLeft();
};

void SmartRecoveryTest::repairsEntriesNoLongerMounted()
{
    World world;
    const Orphan orphan(world);
    World::store(QVariantList{entry(orphan)});

    SmartFolderManager manager(ManualClock().function(), nullptr);
    QVERIFY(manager.active().isEmpty());
    QVERIFY(orphan.repaired());
    QCOMPARE(World::storedValue(), QVariant(QVariantList()));
}

void SmartRecoveryTest::skipsIncompleteEntryWithoutTouchingIt()
{
    World world;
    const Orphan orphan(world);
    QVariantMap incomplete = entry(orphan);
    incomplete.remove(QStringLiteral("mountPath"));
    World::store(QVariantList{incomplete});

    SmartFolderManager manager(ManualClock().function(), nullptr);
    QVERIFY(manager.active().isEmpty());
    QVERIFY(orphan.untouched()); // the engine was not asked to repair it
    QCOMPARE(World::storedValue(), QVariant(QVariantList()));
}

void SmartRecoveryTest::leavesStoredValueOfAnotherShapeAlone_data()
{
    QTest::addColumn<int>("shape");
    QTest::newRow("dictionary instead of array") << 0;
    QTest::newRow("text") << 1;
    QTest::newRow("array holding a text") << 2;
    QTest::newRow("entry with a number") << 3;
    QTest::newRow("nothing stored") << 4;
}

void SmartRecoveryTest::leavesStoredValueOfAnotherShapeAlone()
{
    QFETCH(int, shape);
    World world;
    const Orphan orphan(world);
    QVariantMap withNumber = entry(orphan);
    withNumber.insert(QStringLiteral("openedAt"), 42);
    const QList<QVariant> values = {
        entry(orphan),
        QStringLiteral("Photos"),
        QVariantList{entry(orphan), QStringLiteral("Photos")},
        QVariantList{withNumber},
        QVariant(),
    };
    if (values.at(shape).isValid())
        World::store(values.at(shape));

    SmartFolderManager manager(ManualClock().function(), nullptr);
    QVERIFY(manager.active().isEmpty());
    QCOMPARE(World::storedValue(), values.at(shape));
    QVERIFY(orphan.untouched());
}

void SmartRecoveryTest::startsQuietlyWithoutAnyBus()
{
    World world;
    const Orphan orphan(world);
    World::store(QVariantList{entry(orphan)});
    const QByteArray nowhere = "unix:path=" + QFile::encodeName(world.path(QStringLiteral("no-bus")));
    qputenv("DBUS_SESSION_BUS_ADDRESS", nowhere);
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", nowhere);

    SmartFolderManager manager; // the user's own buses, the real mount table
    QVERIFY(orphan.repaired());
    QCOMPARE(manager.errorMessage(), QString());
    QCOMPARE(manager.statusMessage(), QString());
}

// Every start clears what runs that died left behind (only what nobody
// holds): a killed lock's hidden image, a dead volume's sealed folder in
// ~/Vaults, and the sealed folder of a smart folder whose volume died.
void SmartRecoveryTest::clearsWhatRunsThatDiedLeft()
{
    World world;
    const Orphan orphan(world);
    World::store(QVariantList{entry(orphan)});
    QVERIFY(::chmod(QFile::encodeName(orphan.mountPath).constData(), 0) == 0);
    const QString vaultDir = world.path(QStringLiteral("home/Vaults/Photos"));
    QVERIFY(QDir().mkpath(vaultDir));
    QVERIFY(::chmod(QFile::encodeName(vaultDir).constData(), 0) == 0);
    const QString image = world.path(QStringLiteral("P/.LatchKeep-Album-5D0C8A52-2C3B-4D7A-9F41-0A1B2C3D4E5F.sparseimage"));
    QFile made(image);
    QVERIFY(made.open(QIODevice::WriteOnly));
    made.close();
    const QString stillLocking =
        world.path(QStringLiteral("P/.LatchKeep-Busy-00000000-0000-4000-8000-000000000000.sparseimage"));
    QFile(stillLocking).open(QIODevice::WriteOnly);
    // A lock killed outright leaves its record behind, held by nobody.
    const pid_t killedLock = ::fork();
    if (killedLock == 0) {
        new PendingWork({image});
        ::_exit(0);
    }
    ::waitpid(killedLock, nullptr, 0);
    const PendingWork runningLock({stillLocking});

    SmartFolderManager manager(ManualClock().function(), nullptr);
    QVERIFY(!QFileInfo::exists(image));
    QVERIFY(QFileInfo::exists(stillLocking));
    QVERIFY(!QFileInfo::exists(vaultDir));
    QVERIFY(orphan.repaired());
}

SMART_TEST_MAIN(SmartRecoveryTest)
#include "SmartRecoveryTest.moc"
