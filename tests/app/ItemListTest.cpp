// The user's items against the real command line, engine, disk-image tool
// and FUSE mounts: what a window finds open when it starts, the list kept
// across starts, and closing everything at quit.

#include "AppTestEnv.h"

#include "ItemList.h"
#include "SmartFolderManager.h"
#include "VaultEngine.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <QThreadPool>

#include <memory>

namespace {

constexpr int timeoutMs = 120000;
const QString password = QStringLiteral("pw");

QSettings settings() { return QSettings(QStringLiteral("LatchKeep"), QStringLiteral("LatchKeep")); }

// latchkeep-cli with the password on standard input where the command
// reads one; its standard output.
QString cli(const QStringList &arguments)
{
    const bool asks = arguments.first().startsWith(QLatin1String("open"));
    QProcess process;
    process.start(QCoreApplication::applicationDirPath() + QStringLiteral("/latchkeep-cli"),
                  asks ? QStringList{arguments.first(), QStringLiteral("--password-stdin")} + arguments.mid(1)
                       : arguments);
    if (asks)
        process.write((password + QLatin1Char('\n')).toUtf8());
    process.closeWriteChannel();
    process.waitForFinished(timeoutMs);
    if (process.exitCode() != 0)
        qWarning("latchkeep-cli: %s", process.readAllStandardError().constData());
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

// Waits until the list has heard from the engine after now.
bool refreshed(ItemList &list)
{
    QSignalSpy spy(&list, &ItemList::refreshed);
    list.refresh();
    return spy.wait(timeoutMs);
}

const ItemList::Entry *entryFor(const ItemList &list, const QString &item, QList<ItemList::Entry> &storage)
{
    storage = list.items();
    for (const ItemList::Entry &entry : storage)
        if (entry.path == item)
            return &entry;
    return nullptr;
}

// A program with its working folder on the volume, ended with the test.
struct Holder {
    QProcess process;
    explicit Holder(const QString &folder)
    {
        process.setWorkingDirectory(folder);
        process.start(QStringLiteral("sleep"), {QStringLiteral("600")});
        process.waitForStarted();
    }
    ~Holder() { stop(); }
    void stop()
    {
        process.kill();
        process.waitForFinished();
    }
};

} // namespace

class ItemListTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void startFindsWhatTheCommandLineOpened();
    void listIsKeptAcrossStartsAndAMissingItemSaysSo();
    void closeAllKeepsWhatProgramsUseAndNamesThem();

private:
    QString makeItem(const QString &name);

    std::unique_ptr<AppTestEnv> m_env;
    int m_counter = 0;
};

void ItemListTest::initTestCase()
{
    m_env = std::make_unique<AppTestEnv>();
    QVERIFY(m_env->isValid());
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
}

void ItemListTest::cleanup()
{
    QThreadPool::globalInstance()->waitForDone();
    m_env->unmountAll();
    settings().remove(QLatin1String(ItemList::settingsKey));
}

QString ItemListTest::makeItem(const QString &name)
{
    const QString dir = m_env->root() + QStringLiteral("/case%1").arg(++m_counter);
    QDir().mkpath(dir);
    makeSampleFolder(dir + QLatin1Char('/') + name);
    return VaultEngine::lock(dir + QLatin1Char('/') + name, password, password, VaultFilesystem::apfs, {}).container;
}

void ItemListTest::startFindsWhatTheCommandLineOpened()
{
    const QString volumeItem = makeItem(QStringLiteral("Photos"));
    const QString inPlaceItem = makeItem(QStringLiteral("Taxes"));
    const QString mountPoint = cli({QStringLiteral("open"), volumeItem});
    const QString folder = cli({QStringLiteral("open-in-place"), inPlaceItem});
    QVERIFY(VaultEngine::isMounted(mountPoint));
    QVERIFY(VaultEngine::isMounted(folder));

    // A window starting now: neither was ever listed.
    ItemList list;
    QVERIFY(refreshed(list));
    QList<ItemList::Entry> storage;
    const ItemList::Entry *volume = entryFor(list, volumeItem, storage);
    QVERIFY(volume);
    QCOMPARE(volume->state, ItemList::State::open);
    QCOMPARE(volume->mountPoint, mountPoint);
    const ItemList::Entry *inPlace = entryFor(list, inPlaceItem, storage);
    QVERIFY(inPlace);
    QCOMPARE(inPlace->state, ItemList::State::inPlace);
    QCOMPARE(inPlace->mountPoint, folder);
    QVERIFY(!inPlace->smart); // nothing of this window closes it by itself
    QCOMPARE(list.openCount(), 2);
    QCOMPARE(list.mountPointOf(volumeItem), mountPoint);
    QVERIFY(list.isOpenInPlace(inPlaceItem));
    // Listed from now on.
    QCOMPARE(settings().value(QLatin1String(ItemList::settingsKey)).toList().size(), 2);

    // Closed from the command line: the list follows the mount table by itself.
    QSignalSpy changed(&list, &ItemList::entriesChanged);
    cli({QStringLiteral("close"), mountPoint});
    QVERIFY(QTest::qWaitFor([&] { return entryFor(list, volumeItem, storage)->state == ItemList::State::locked; },
                            timeoutMs));
    QVERIFY(changed.count() > 0);
    QCOMPARE(list.openCount(), 1);
    cli({QStringLiteral("close-in-place"), folder});
}

void ItemListTest::listIsKeptAcrossStartsAndAMissingItemSaysSo()
{
    const QString first = makeItem(QStringLiteral("First"));
    const QString second = makeItem(QStringLiteral("Second"));
    {
        ItemList list;
        list.note(first);
        list.note(second);
        list.note(QStringLiteral("file://") + first); // the same item, as a dialog names it
        QCOMPARE(list.count(), 2);
        QCOMPARE(list.items().value(0).path, first);
        QCOMPARE(list.lastItem(), first);
    }
    // Moved away: listed still, and said to be missing, never silently gone.
    QVERIFY(QFile::rename(first, first + QStringLiteral(".moved")));
    ItemList next;
    QCOMPARE(next.count(), 2);
    QCOMPARE(next.items().value(0).path, first);
    QCOMPARE(next.items().value(0).state, ItemList::State::missing);
    QCOMPARE(next.lastItem(), second);
    QCOMPARE(next.get(0).value(QStringLiteral("itemState")).toString(), QStringLiteral("missing"));
    QCOMPARE(next.get(0).value(QStringLiteral("name")).toString(), QStringLiteral("First"));
    QVERIFY(refreshed(next));
    QCOMPARE(next.items().value(0).state, ItemList::State::missing);
    QVERIFY(QFile::rename(first + QStringLiteral(".moved"), first));
    QVERIFY(refreshed(next));
    QCOMPARE(next.items().value(0).state, ItemList::State::locked);

    next.forget(first);
    QCOMPARE(next.count(), 1);
    QCOMPARE(ItemList().count(), 1);

    // A stored value of another shape is no list of ours: nothing listed,
    // and nothing written over it until something is noted.
    settings().setValue(QLatin1String(ItemList::settingsKey), QStringLiteral("not a list"));
    QCOMPARE(ItemList().count(), 0);
    QCOMPARE(settings().value(QLatin1String(ItemList::settingsKey)).toString(), QStringLiteral("not a list"));
}

// What a quit's "Close All" does: every open item closes, a smart folder of
// the window's too, except one that a program uses, which stays open with
// that program named.
void ItemListTest::closeAllKeepsWhatProgramsUseAndNamesThem()
{
    const QString volumeItem = makeItem(QStringLiteral("Volume"));
    const QString smartItem = makeItem(QStringLiteral("Smart"));
    const QString busyItem = makeItem(QStringLiteral("Busy"));
    const QString volumeAt = cli({QStringLiteral("open"), volumeItem});
    const QString busyAt = cli({QStringLiteral("open"), busyItem});
    SmartFolderManager manager(SmartFolderManager::Clock(), nullptr);
    manager.activate(smartItem, false, password);
    QVERIFY(QTest::qWaitFor([&] { return !manager.isBusy(); }, timeoutMs));
    QCOMPARE(manager.errorMessage(), QString());
    const QString smartAt = manager.active().value(0).mountPath;
    Holder holder(busyAt);

    ItemList list;
    list.setManager(&manager);
    QVERIFY(refreshed(list));
    QCOMPARE(list.openCount(), 3);
    QList<ItemList::Entry> storage;
    QVERIFY(entryFor(list, smartItem, storage)->smart);
    QCOMPARE(entryFor(list, smartItem, storage)->minutesLeft, 5);

    QSignalSpy finished(&list, &ItemList::closeAllFinished);
    list.closeAll();
    QVERIFY(list.closing());
    QVERIFY(finished.wait(timeoutMs));
    QCOMPARE(finished.value(0).value(0).toBool(), false);
    QVERIFY(!list.closing());
    QVERIFY(!VaultEngine::isMounted(volumeAt));
    QVERIFY(!VaultEngine::isMounted(smartAt));
    QVERIFY(!VaultEngine::isHidden(smartItem));
    QVERIFY(manager.active().isEmpty());
    QVERIFY(VaultEngine::isMounted(busyAt));
    QCOMPARE(list.keptOpen().size(), 1);
    const QVariantMap kept = list.keptOpen().value(0).toMap();
    QCOMPARE(kept.value(QStringLiteral("name")).toString(), QStringLiteral("Busy"));
    QCOMPARE(kept.value(QStringLiteral("inUseBy")).toString(),
             QStringLiteral("Programs using it: sleep (pid %1).").arg(holder.process.processId()));
    QCOMPARE(entryFor(list, busyItem, storage)->inUseBy, kept.value(QStringLiteral("inUseBy")).toString());

    holder.stop();
    finished.clear();
    list.closeAll();
    QVERIFY(finished.wait(timeoutMs));
    QCOMPARE(finished.value(0).value(0).toBool(), true);
    QVERIFY(list.keptOpen().isEmpty());
    QVERIFY(!VaultEngine::isMounted(busyAt));
    QCOMPARE(list.openCount(), 0);
}

QTEST_GUILESS_MAIN(ItemListTest)

#include "ItemListTest.moc"
