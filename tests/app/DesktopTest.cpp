// The window's ties to the desktop, on a private session bus where the
// test itself answers as the desktop's services (the portal's settings, the
// notification server, the file manager): the light or dark preference
// followed live, jobs that end while the user is away told in a
// notification, and a place no file manager can show said so.

#include "AppTestEnv.h"
#include "SmartTestSupport.h"

#include "DesktopAppearance.h"
#include "DesktopNotifier.h"
#include "FileManager.h"
#include "VaultEngine.h"
#include "VaultViewModel.h"

#include <QDBusConnection>
#include <QDBusVariant>
#include <QDir>
#include <QSignalSpy>
#include <QTest>
#include <QThreadPool>

#include <memory>

namespace {

// An upper bound only: the waits using it return as soon as their condition holds, so the full two
// minutes pass only when something fails.
constexpr int timeoutMs = 120000;

// The portal's Settings interface, as the desktop's portal answers it.
class FakePortal : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    // The tests expect dark for 1 and light for both 0 and 2.
    uint colorScheme = 1;
    // The value is stored before the signal goes out, so a Read that follows the signal gives the
    // same answer.
    void change(uint scheme)
    {
        colorScheme = scheme;
        emit SettingChanged(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"),
                            QDBusVariant(scheme));
    }
public slots:
    // The reply is a variant inside a variant, as the portal's Read wraps its value once more than
    // SettingChanged does. A key other than the colour scheme gets a string in the same wrapping,
    // not an error.
    Q_SCRIPTABLE QDBusVariant Read(const QString &group, const QString &key)
    {
        if (group == QLatin1String("org.freedesktop.appearance") && key == QLatin1String("color-scheme"))
            return QDBusVariant(QVariant::fromValue(QDBusVariant(colorScheme)));
        return QDBusVariant(QVariant::fromValue(QDBusVariant(QString())));
    }
signals:
    Q_SCRIPTABLE void SettingChanged(const QString &group, const QString &key, const QDBusVariant &value);
};

class FakeNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Shown {
        QString summary;
        QString body;
        uchar urgency;
    };
    // In order of arrival, so the tests can address the first message as 0 and the second as 1.
    QList<Shown> shown;
public slots:
    Q_SCRIPTABLE QStringList GetCapabilities() { return {QStringLiteral("body")}; }
    // Qt matches an incoming call to a slot by its argument types, so the unused parameters have
    // to stay for the call to arrive here.
    Q_SCRIPTABLE uint Notify(const QString &, uint, const QString &, const QString &summary, const QString &body,
                             const QStringList &, const QVariantMap &hints, int)
    {
        // A missing urgency hint would be recorded as 0, so comparing with 1 or 2 also proves that
        // the hint was sent.
        shown.append({summary, body, hints.value(QStringLiteral("urgency")).value<uchar>()});
        // Taken after the append, so the first id is 1; the notification specification doesn't
        // allow 0 as an id.
        return uint(shown.size());
    }
};

// Both calls record into one list, so a test needn't know which of them was used.
class FakeFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    QStringList shown;
public slots:
    Q_SCRIPTABLE void ShowFolders(const QStringList &uris, const QString &) { shown << uris; }
    Q_SCRIPTABLE void ShowItems(const QStringList &uris, const QString &) { shown << uris; }
};

// Pending events run once before busy is first looked at. False means the job was still running at
// the timeout, which callers turn into a failure with QVERIFY.
bool waitIdle(VaultViewModel &vm)
{
    QTest::qWait(0);
    return QTest::qWaitFor([&] { return !vm.isBusy(); }, timeoutMs);
}

} // namespace

// The fakes live in the test's own thread and answer from its event loop. Waits must therefore run
// events, as qWait and the QTRY macros do; a plain sleep would leave the calls unanswered.
class DesktopTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void followsTheDesktopsLightOrDarkPreferenceLive();
    void jobsThatEndWhileTheUserIsAwayAreTold();
    void aPlaceNoFileManagerCanShowIsSaidSo();

private:
    std::unique_ptr<AppTestEnv> m_env;
    // Declared after the environment and so destroyed before it: the bus ends while the temporary
    // directory still exists.
    std::unique_ptr<SmartTest::PrivateBus> m_bus;
};

void DesktopTest::initTestCase()
{
    m_env = std::make_unique<AppTestEnv>();
    QVERIFY(m_env->isValid());
    m_bus = std::make_unique<SmartTest::PrivateBus>(QStringLiteral("desktop-test"));
    QVERIFY(m_bus->isRunning());
    // The session bus of this program and of the tools it starts.
    qputenv("DBUS_SESSION_BUS_ADDRESS", m_bus->address().toUtf8());
    // With neither variable set, a program started from here finds no display, which the file
    // manager test counts on.
    qunsetenv("DISPLAY");
    qunsetenv("WAYLAND_DISPLAY");
}

void DesktopTest::cleanupTestCase()
{
    // Jobs still in the pool could be using a mount, so they finish before the unmounting.
    QThreadPool::globalInstance()->waitForDone();
    m_env->unmountAll();
}

void DesktopTest::followsTheDesktopsLightOrDarkPreferenceLive()
{
    // No portal on the bus: no preference, which is light.
    {
        DesktopAppearance appearance(m_bus->connect(QStringLiteral("no portal")));
        QTest::qWait(200);
        QVERIFY(!appearance.dark());
    }
    QDBusConnection portalSide = m_bus->connect(QStringLiteral("portal"));
    FakePortal portal;
    QVERIFY(portalSide.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));
    // Contents, not just slots: the signal has to be exported too, or change() would never reach
    // the bus.
    QVERIFY(portalSide.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), &portal,
                                      QDBusConnection::ExportScriptableContents));
    DesktopAppearance appearance(m_bus->connect(QStringLiteral("window")));
    QSignalSpy changed(&appearance, &DesktopAppearance::darkChanged);
    // No change has been emitted yet, so this first value can't have come from the signal.
    QTRY_VERIFY(appearance.dark());
    QCOMPARE(appearance.colorScheme(), 1);

    portal.change(2);
    QTRY_VERIFY(!appearance.dark());
    portal.change(0);
    // Going from 2 to 0 leaves dark() false, so the wait is on the scheme itself; waiting on
    // dark() would succeed before the signal arrived.
    QTRY_COMPARE(appearance.colorScheme(), 0);
    QVERIFY(!appearance.dark());
    portal.change(1);
    QTRY_VERIFY(appearance.dark());

    // Told otherwise, it stays so whatever the desktop says.
    appearance.setForced(QStringLiteral("light"));
    QVERIFY(!appearance.dark());
    portal.change(1);
    QTest::qWait(100);
    QVERIFY(!appearance.dark());
    appearance.setForced({});
    // Checked without a wait: the desktop's preference must apply again at once.
    QVERIFY(appearance.dark());
}

void DesktopTest::jobsThatEndWhileTheUserIsAwayAreTold()
{
    QDBusConnection serverSide = m_bus->connect(QStringLiteral("notifications"));
    FakeNotifications server;
    QVERIFY(serverSide.registerService(QStringLiteral("org.freedesktop.Notifications")));
    QVERIFY(serverSide.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &server,
                                      QDBusConnection::ExportScriptableSlots));

    const QString dir = m_env->root() + QStringLiteral("/away");
    makeSampleFolder(dir + QStringLiteral("/Letters"));
    // Captured by reference below, so changing it later changes the answer. It is declared before
    // the view model and so outlives it.
    bool away = true;
    VaultViewModel vm;
    vm.setAwayCheck([&] { return away; });
    vm.setNotifier(new DesktopNotifier(m_bus->connect(QStringLiteral("window notifications"))));

    vm.setLockFolderURL(dir + QStringLiteral("/Letters"));
    vm.setLockPassword(QStringLiteral("correct horse"));
    vm.setLockConfirm(QStringLiteral("correct horse"));
    vm.performLock();
    QVERIFY(waitIdle(vm));
    QCOMPARE(vm.errorMessage(), QString());
    QTRY_COMPARE(server.shown.size(), 1);
    QCOMPARE(server.shown[0].summary, QStringLiteral("“Letters” is locked"));
    QCOMPARE(server.shown[0].body, vm.successMessage());
    // In the notification specification 1 is normal urgency and 2, expected for the failure below,
    // is critical.
    QCOMPARE(server.shown[0].urgency, uchar(1));

    vm.setOpenImageURL(dir + QStringLiteral("/Letters.latchkeep"));
    vm.setOpenPassword(QStringLiteral("not it"));
    vm.performOpen();
    QVERIFY(waitIdle(vm));
    QTRY_COMPARE(server.shown.size(), 2);
    QCOMPARE(server.shown[1].summary, QStringLiteral("“Letters” couldn't be opened"));
    QCOMPARE(server.shown[1].body, vm.errorMessage());
    QCOMPARE(server.shown[1].urgency, uchar(2));

    // Watched from the window: nothing more to tell.
    away = false;
    vm.setOpenPassword(QStringLiteral("still not it"));
    vm.performOpen();
    QVERIFY(waitIdle(vm));
    // An absence has no event to wait for, so a late notification gets 200 ms to show up before
    // the count is compared.
    QTest::qWait(200);
    QCOMPARE(server.shown.size(), 2);
    // Gives the name up, so later tests find no notification server here.
    serverSide.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
}

void DesktopTest::aPlaceNoFileManagerCanShowIsSaidSo()
{
    const QString place = m_env->root() + QStringLiteral("/Shown Folder");
    QDir().mkpath(place);
    VaultViewModel vm;

    // Neither a file manager on the bus nor one xdg-open could start.
    vm.showInFileManager(place);
    QTRY_VERIFY_WITH_TIMEOUT(!vm.errorMessage().isEmpty(), timeoutMs);
    QCOMPARE(vm.errorMessage(), FileManager::notShownText(place));
    QVERIFY(vm.errorMessage().endsWith(QStringLiteral("It is here:\n") + place));

    // A file manager there: shown, with nothing to say.
    QDBusConnection managerSide = m_bus->connect(QStringLiteral("file manager"));
    FakeFileManager fileManager;
    QVERIFY(managerSide.registerService(QStringLiteral("org.freedesktop.FileManager1")));
    QVERIFY(managerSide.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), &fileManager,
                                       QDBusConnection::ExportScriptableSlots));
    // Without this the error from the first half would still be there for the last check.
    vm.clearMessages();
    // The item is never created; what counts is that its own location, not its folder's, reaches
    // the file manager.
    vm.showInFileManager(place + QStringLiteral("/item.latchkeep"), true);
    QTRY_COMPARE(fileManager.shown.size(), 1);
    QCOMPARE(fileManager.shown[0], QUrl::fromLocalFile(place + QStringLiteral("/item.latchkeep")).toString());
    QTest::qWait(100);
    QCOMPARE(vm.errorMessage(), QString());
}

QTEST_GUILESS_MAIN(DesktopTest)

#include "DesktopTest.moc"
