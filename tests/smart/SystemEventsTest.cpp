// The system moments that close every open smart folder, sent on private
// dbus-daemons: one standing in for the session bus, one for the system bus
// with a stand-in logind on it; and the desktop notifications that tell of
// folders closing by themselves, received by a stand-in notification server.

#include "DesktopNotifier.h"
#include "LogindWatcher.h"
#include "SmartFolderManager.h"
#include "SmartTestSupport.h"
#include "SystemEvents.h"

#include "RecoveryKey.h"

#include <QDBusAbstractAdaptor>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QCoreApplication>
#include <QFile>
#include <QTest>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

using namespace SmartTest;

namespace {

// Milliseconds, for waits that cover real opening and closing. A wait ends as soon as its
// condition holds, so the full two minutes pass only on failure.
const int slow = 120000;
// FakeLogind answers GetSession with this path and the tests send Lock from it. The two must
// agree, or the manager would be listening on another object.
const QString sessionPath = QStringLiteral("/org/freedesktop/login1/session/_31");

} // namespace

// Just enough of logind's manager: the session lookup and the inhibitor,
// whose release shows as end of file on the far side of a pipe.
class FakeLogind : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    // The write ends belong to whoever received them; only the read ends are left for this object
    // to close.
    ~FakeLogind() override
    {
        for (int fd : std::as_const(readEnds))
            ::close(fd);
    }

    QStringList inhibitRequests;
    // Entry n belongs to request n in inhibitRequests, as long as the pipe could be made.
    QList<int> readEnds;

    // Nothing is ever written to the pipe, so a hang-up means that the last write end was closed.
    // The zero timeout makes this a plain query, and an index without a pipe gives descriptor -1,
    // which poll() ignores, so the answer is false.
    bool released(int index) const
    {
        pollfd p{readEnds.value(index, -1), POLLIN, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP);
    }

public slots:
    // Whatever session id is asked for, the answer is the same path.
    Q_SCRIPTABLE QDBusObjectPath GetSession(const QString &) { return QDBusObjectPath(sessionPath); }
    Q_SCRIPTABLE QDBusUnixFileDescriptor Inhibit(const QString &what, const QString &who, const QString &,
                                                 const QString &mode)
    {
        // The unnamed third argument, the reason shown to people, is left out. A recorded request
        // reads like "sleep LatchKeep delay".
        inhibitRequests.append(QStringList{what, who, mode}.join(QLatin1Char(' ')));
        int fds[2];
        // Close-on-exec matters here: a tool started while the pipe is open would otherwise
        // inherit the write end and keep released() false after the manager let go.
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return {};
        readEnds.append(fds[0]);
        // The original is closed straight away, since a write end kept in this object would hide
        // the release from the reader.
        QDBusUnixFileDescriptor handed(fds[1]); // a duplicate travels in the reply
        ::close(fds[1]);
        return handed;
    }
};

// What a desktop's notification server is asked to show, as it was asked.
class FakeNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    // Only the arguments the tests compare are kept; the icon, actions and timeout are dropped in
    // Notify().
    struct Shown {
        QString app;
        QString summary;
        QString body;
        uchar urgency;
    };
    // By default the server doesn't announce "body-markup", so the tests that leave this alone
    // expect plain text in the body.
    QStringList capabilities{QStringLiteral("body")};
    QList<Shown> shown;

public slots:
    Q_SCRIPTABLE QStringList GetCapabilities() { return capabilities; }
    // Qt matches an incoming call to a slot by its argument types, so the unused parameters have
    // to stay, in this order.
    Q_SCRIPTABLE uint Notify(const QString &app, uint, const QString &, const QString &summary, const QString &body,
                             const QStringList &, const QVariantMap &hints, int)
    {
        // A missing urgency hint is recorded as 0.
        shown.append({app, summary, body, hints.value(QStringLiteral("urgency")).value<uchar>()});
        // The new count serves as the id: the first notification gets 1. The notification
        // specification doesn't allow 0 as an id.
        return uint(shown.size());
    }
};

class SystemEventsTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void everyMomentClosesEveryOpenFolder_data();
    void everyMomentClosesEveryOpenFolder();
    void aScreenLockClosingSixFoldersOfOneParentShowsEveryItem();
    void suspendWaitsForTheClosesThenSleepsAndTakesTheDelayAgain();
    void suspendWithNothingOpenReleasesTheDelayAtOnce();
    void onlyLogindItselfIsHeard();
    void idleClosesAreAnnouncedButNotTheUsersOwn();
    void failedClosesAreAnnouncedOnce();
    void notificationsShowNamesAsTheyAre_data();
    void notificationsShowNamesAsTheyAre();

private:
    // A notification server on the session bus; the manager announces to it.
    void startNotificationServer();
    // Every notification the manager sent so far has reached the server.
    void syncNotifications();
    void emitSignal(const QDBusConnection &from, const QString &path, const QString &interface,
                    const QString &name, const QVariantList &arguments);
    // Makes sure the manager's own connections have registered their matches.
    void syncWithBuses();
    SmartFolderManager *makeManager();
    bool openBoth();

    std::unique_ptr<World> m_world;
    std::unique_ptr<PrivateBus> m_session;
    std::unique_ptr<PrivateBus> m_system;
    std::unique_ptr<FakeLogind> m_logind;
    // QDBusConnection has no default constructor, so the members start as a connection that isn't
    // connected until init() or a helper assigns a real one.
    QDBusConnection m_freedesktopSaver = noBus();
    QDBusConnection m_gnomeSaver = noBus();
    QDBusConnection m_logindPeer = noBus();
    QDBusConnection m_managerSession = noBus();
    QDBusConnection m_managerSystem = noBus();
    std::unique_ptr<SmartFolderManager> m_manager;
    // Handed to the manager in makeManager() and not deleted here. Use it only while m_manager
    // lives.
    SystemEvents *m_events = nullptr;
    QStringList m_items;
    // The clock isn't set back between tests. They only advance it, so what counts is the time
    // passed since a folder was opened or used, not the hour it shows.
    ManualClock m_clock;
    std::unique_ptr<FakeNotifications> m_notifications;
    QDBusConnection m_notificationPeer = noBus();
};

// The items are made once; every test leaves them closed again.
void SystemEventsTest::initTestCase()
{
    m_world = std::make_unique<World>();
    // The order matters: openBoth() opens the items in it, and the expected notification names
    // “Photos” before “Letters”.
    m_items = {m_world->makeItem(QStringLiteral("P"), QStringLiteral("Photos")),
               m_world->makeItem(QStringLiteral("Q"), QStringLiteral("Letters"))};
}

void SystemEventsTest::cleanupTestCase() { m_world.reset(); }

void SystemEventsTest::init()
{
    // The same names return in every test, which works because PrivateBus gives its names up when
    // it is destroyed.
    m_session = std::make_unique<PrivateBus>(QStringLiteral("test-session"));
    m_system = std::make_unique<PrivateBus>(QStringLiteral("test-system"));
    QVERIFY(m_session->isRunning() && m_system->isRunning());
    // Nothing in this process may reach the machine's real buses.
    qputenv("DBUS_SESSION_BUS_ADDRESS", m_session->address().toUtf8());
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", m_system->address().toUtf8());

    m_freedesktopSaver = m_session->connect(QStringLiteral("freedesktop-saver"));
    m_gnomeSaver = m_session->connect(QStringLiteral("gnome-saver"));
    QVERIFY(m_freedesktopSaver.registerService(QStringLiteral("org.freedesktop.ScreenSaver")));
    QVERIFY(m_gnomeSaver.registerService(QStringLiteral("org.gnome.ScreenSaver")));

    m_logind = std::make_unique<FakeLogind>();
    m_logindPeer = m_system->connect(QStringLiteral("logind"));
    QVERIFY(m_logindPeer.registerService(QStringLiteral("org.freedesktop.login1")));
    // Only the slots marked Q_SCRIPTABLE are exported. The object has to be in place before
    // makeManager(), which waits for its answers to GetSession and Inhibit.
    QVERIFY(m_logindPeer.registerObject(QStringLiteral("/org/freedesktop/login1"), m_logind.get(),
                                        QDBusConnection::ExportScriptableSlots));
}

void SystemEventsTest::cleanup()
{
    // A failed test must not leave a folder open for the next one.
    if (m_manager)
        m_manager->closeAllSynchronouslyBestEffort();
    m_manager.reset(); // before the buses it listens to
    m_notifications.reset();
    // The settings belong to the World that all tests share, so an entry left here would be read
    // by the next test's manager as it starts.
    World::store(QVariantList());
    m_logind.reset();
    m_system.reset();
    m_session.reset();
}

void SystemEventsTest::emitSignal(const QDBusConnection &from, const QString &path, const QString &interface,
                                  const QString &name, const QVariantList &arguments)
{
    QDBusMessage message = QDBusMessage::createSignal(path, interface, name);
    message.setArguments(arguments);
    // A failed check returns from this helper only; the calling test is marked as failed but runs
    // on. The signal itself is delivered later, once the receiver's event loop runs.
    QVERIFY(QDBusConnection(from).send(message));
}

// The service asked about is the bus daemon itself, so the answer needs no other peer and is true
// on any working bus.
void SystemEventsTest::syncWithBuses()
{
    // A round trip on a connection is answered only after every earlier
    // request of that connection, match rules included.
    for (const QDBusConnection &bus : {m_managerSession, m_managerSystem})
        QVERIFY(bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.DBus")).value());
}

// Returns null when logind's answers don't come within ten seconds. m_manager is already set by
// then, so cleanup() still takes it down. Callers check the result before using it.
SmartFolderManager *SystemEventsTest::makeManager()
{
    m_managerSession = m_session->connect(QStringLiteral("manager-session"));
    m_managerSystem = m_system->connect(QStringLiteral("manager-system"));
    m_events = new SystemEvents(m_managerSession, m_managerSystem);
    m_manager = std::make_unique<SmartFolderManager>(m_clock.function(), m_events);
    m_manager->setNotifier(new DesktopNotifier(m_managerSession));
    LogindWatcher *logind = m_events->logind();
    // The wait lets FakeLogind, which lives in this thread, answer. Without it a test could send
    // PrepareForSleep before the manager holds a delay to release.
    if (!QTest::qWaitFor([&] { return !logind->sessionPath().isEmpty() && logind->holdsSleepInhibitor(); }, 10000))
        return nullptr;
    syncWithBuses();
    return m_manager.get();
}

// init() doesn't call this, so a test that leaves it out runs with nobody owning the notification
// service's name.
void SystemEventsTest::startNotificationServer()
{
    m_notifications = std::make_unique<FakeNotifications>();
    m_notificationPeer = m_session->connect(QStringLiteral("notifications"));
    QVERIFY(m_notificationPeer.registerService(QStringLiteral("org.freedesktop.Notifications")));
    QVERIFY(m_notificationPeer.registerObject(QStringLiteral("/org/freedesktop/Notifications"), m_notifications.get(),
                                              QDBusConnection::ExportScriptableSlots));
}

void SystemEventsTest::syncNotifications()
{
    // Messages of one connection arrive in order: once this is answered,
    // the server has handled every earlier one. The server lives in this
    // thread, so the wait runs the event loop.
    const QDBusMessage ask = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("GetCapabilities"));
    // The question goes out on m_managerSession because the notifier sends on that connection.
    // Asked from another one, the order of arrival would prove nothing about its messages.
    QCOMPARE(m_managerSession.call(ask, QDBus::BlockWithGui).type(), QDBusMessage::ReplyMessage);
}

// Opens one item at a time and waits until the manager is idle, so that active() lists them in the
// order of m_items. Any error message counts as a failure, even if the folder is there.
bool SystemEventsTest::openBoth()
{
    for (const QString &item : std::as_const(m_items)) {
        m_manager->activate(item, false, password);
        if (!QTest::qWaitFor([&] { return !m_manager->isBusy(); }, slow) || !m_manager->errorMessage().isEmpty())
            return false;
    }
    return m_manager->active().size() == 2;
}

void SystemEventsTest::everyMomentClosesEveryOpenFolder_data()
{
    // "moment" selects what is sent, "reason" is the text in the status line and "why" the ending
    // of the notification's sentence. "server" says whether a notification server runs.
    QTest::addColumn<QString>("moment");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<bool>("server");
    QTest::addColumn<QString>("why");
    const QString locked = QStringLiteral("when the screen locked");
    const QString ended = QStringLiteral("as the session ended");
    QTest::newRow("freedesktop screen saver") << QStringLiteral("freedesktop") << QStringLiteral("screen lock") << true << locked;
    QTest::newRow("GNOME screen saver") << QStringLiteral("gnome") << QStringLiteral("screen lock") << true << locked;
    QTest::newRow("logind Lock") << QStringLiteral("lock") << QStringLiteral("screen lock") << true << locked;
    QTest::newRow("logind PrepareForShutdown") << QStringLiteral("shutdown") << QStringLiteral("logout / shutdown")
                                               << true << ended;
    QTest::newRow("end of the desktop session") << QStringLiteral("session") << QStringLiteral("logout / shutdown")
                                                << true << ended;
    QTest::newRow("logind PrepareForSleep") << QStringLiteral("sleep") << QStringLiteral("suspend") << true
                                            << QStringLiteral("before the computer went to sleep");
    // Without a notification server the folders close all the same.
    QTest::newRow("no notification server") << QStringLiteral("freedesktop") << QStringLiteral("screen lock") << false
                                            << locked;
}

void SystemEventsTest::everyMomentClosesEveryOpenFolder()
{
    QFETCH(QString, moment);
    QFETCH(QString, reason);
    QFETCH(bool, server);
    QFETCH(QString, why);
    if (server)
        startNotificationServer();
    SmartFolderManager *manager = makeManager();
    QVERIFY(manager);
    QVERIFY(openBoth());
    // Recording starts after openBoth(), so the messages from opening are not in these lists: the
    // first status is that of the close, and the two successes are the two closes.
    QStringList statuses;
    QStringList successes;
    connect(manager, &SmartFolderManager::statusMessageChanged, this,
            [&] { statuses.append(manager->statusMessage()); });
    connect(manager, &SmartFolderManager::successMessageChanged, this,
            [&] { successes.append(manager->successMessage()); });

    const QString login1 = QStringLiteral("/org/freedesktop/login1");
    const QString login1Manager = QStringLiteral("org.freedesktop.login1.Manager");
    // Anything not named in this chain ends at handleEndOfSession(), as the row "session" does. A
    // new moment in the table therefore needs a branch here, or it would test the end of the
    // session instead.
    if (moment == QLatin1String("freedesktop"))
        emitSignal(m_freedesktopSaver, QStringLiteral("/org/freedesktop/ScreenSaver"),
                   QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("ActiveChanged"), {true});
    else if (moment == QLatin1String("gnome"))
        emitSignal(m_gnomeSaver, QStringLiteral("/org/gnome/ScreenSaver"), QStringLiteral("org.gnome.ScreenSaver"),
                   QStringLiteral("ActiveChanged"), {true});
    else if (moment == QLatin1String("lock"))
        emitSignal(m_logindPeer, sessionPath, QStringLiteral("org.freedesktop.login1.Session"),
                   QStringLiteral("Lock"), {});
    else if (moment == QLatin1String("shutdown"))
        emitSignal(m_logindPeer, login1, login1Manager, QStringLiteral("PrepareForShutdown"), {true});
    else if (moment == QLatin1String("sleep"))
        emitSignal(m_logindPeer, login1, login1Manager, QStringLiteral("PrepareForSleep"), {true});
    else
        manager->handleEndOfSession();

    QVERIFY(QTest::qWaitFor([&] { return manager->active().isEmpty(); }, slow));
    // For a lock this is "Closing smart folders (screen lock)…". With no status recorded, value(0)
    // gives an empty string and the comparison fails without a crash.
    QCOMPARE(statuses.value(0), QStringLiteral("Closing smart folders (%1)…").arg(reason));
    QCOMPARE(manager->statusMessage(), QString());
    QCOMPARE(manager->errorMessage(), QString());
    QCOMPARE(successes.size(), 2);
    QVERIFY(successes.contains(QStringLiteral("“Photos” closed and encrypted.")));
    QVERIFY(successes.contains(QStringLiteral("“Letters” closed and encrypted.")));
    QCOMPARE(World::storedValue().toList(), QVariantList());
    for (const QString &item : std::as_const(m_items))
        QVERIFY(!listedInDotHidden(item));

    // One notification names both, in the order they were opened.
    if (!server)
        return;
    // The first check waits for the notification to arrive. The one after the sync shows that no
    // second one was on its way, such as one for each folder.
    QTRY_COMPARE(m_notifications->shown.size(), 1);
    syncNotifications();
    QCOMPARE(m_notifications->shown.size(), 1);
    const FakeNotifications::Shown &shown = m_notifications->shown.first();
    QCOMPARE(shown.app, QStringLiteral("LatchKeep"));
    QCOMPARE(shown.summary, QStringLiteral("2 smart folders closed and encrypted"));
    QCOMPARE(shown.body, QStringLiteral("“Photos” and “Letters” closed by themselves %1.").arg(why));
    QCOMPARE(shown.urgency, uchar(DesktopNotifier::Urgency::normal));
}

// A screen lock closes every open smart folder at once, one thread each.
// With six of one parent, each close read the parent's .hidden and wrote it
// back: four of the six items stayed listed, and looked gone in the file
// manager. Now each change waits for the others.
void SystemEventsTest::aScreenLockClosingSixFoldersOfOneParentShowsEveryItem()
{
    QStringList items;
    for (int i = 0; i < 6; ++i)
        items << m_world->makeItem(QStringLiteral("Six"), QStringLiteral("Folder %1").arg(i));
    SmartFolderManager *manager = makeManager();
    QVERIFY(manager);
    for (const QString &item : std::as_const(items)) {
        manager->activate(item, false, password);
        QVERIFY(QTest::qWaitFor([&] { return !manager->isBusy(); }, slow));
        QCOMPARE(manager->errorMessage(), QString());
        QVERIFY(listedInDotHidden(item));
    }
    QCOMPARE(manager->active().size(), 6);

    emitSignal(m_freedesktopSaver, QStringLiteral("/org/freedesktop/ScreenSaver"),
               QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("ActiveChanged"), {true});
    QVERIFY(QTest::qWaitFor([&] { return manager->active().isEmpty(); }, slow));
    QCOMPARE(manager->errorMessage(), QString());
    for (const QString &item : std::as_const(items))
        QVERIFY2(!listedInDotHidden(item), qPrintable(item + QStringLiteral(" is still listed in .hidden")));
}

void SystemEventsTest::suspendWaitsForTheClosesThenSleepsAndTakesTheDelayAgain()
{
    SmartFolderManager *manager = makeManager();
    QVERIFY(manager);
    // The delay is taken at start-up, with nothing open. This request is number 0 for released().
    QCOMPARE(m_logind->inhibitRequests, QStringList{QStringLiteral("sleep LatchKeep delay")});
    QVERIFY(openBoth());
    LogindWatcher *logind = m_events->logind();
    QVERIFY(!m_logind->released(0));

    const QString login1 = QStringLiteral("/org/freedesktop/login1");
    const QString login1Manager = QStringLiteral("org.freedesktop.login1.Manager");
    emitSignal(m_logindPeer, login1, login1Manager, QStringLiteral("PrepareForSleep"), {true});
    // The wait ends soon after the manager lets go of the delay, so folders still open at the next
    // check would mean that it was released too early.
    QVERIFY(QTest::qWaitFor([&] { return !logind->holdsSleepInhibitor(); }, slow));
    // The delay ends only once both folders are closed.
    QVERIFY(manager->active().isEmpty());
    // This looks at the far side: the pipe hangs up once every copy of the write end is closed,
    // which can be a little after the manager dropped its own.
    QVERIFY(QTest::qWaitFor([&] { return m_logind->released(0); }, 10000));

    // In logind's signal, true announces the sleep and false the waking up. A second request must
    // follow, since a released delay can't be used again.
    emitSignal(m_logindPeer, login1, login1Manager, QStringLiteral("PrepareForSleep"), {false});
    QVERIFY(QTest::qWaitFor([&] { return logind->holdsSleepInhibitor(); }, 10000));
    QCOMPARE(m_logind->inhibitRequests.size(), 2);
    QVERIFY(!m_logind->released(1));
}

void SystemEventsTest::suspendWithNothingOpenReleasesTheDelayAtOnce()
{
    SmartFolderManager *manager = makeManager();
    QVERIFY(manager);
    QStringList statuses;
    connect(manager, &SmartFolderManager::statusMessageChanged, this,
            [&] { statuses.append(manager->statusMessage()); });

    emitSignal(m_logindPeer, QStringLiteral("/org/freedesktop/login1"), QStringLiteral("org.freedesktop.login1.Manager"),
               QStringLiteral("PrepareForSleep"), {true});
    QVERIFY(QTest::qWaitFor([&] { return m_logind->released(0); }, 10000));
    // The end of the session is tried as well. With no folder open, neither event may show a
    // "Closing smart folders" status.
    manager->handleEndOfSession();
    QVERIFY(statuses.isEmpty());
}

void SystemEventsTest::onlyLogindItselfIsHeard()
{
    SmartFolderManager *manager = makeManager();
    QVERIFY(manager);
    QVERIFY(openBoth());
    QStringList statuses;
    connect(manager, &SmartFolderManager::statusMessageChanged, this,
            [&] { statuses.append(manager->statusMessage()); });

    // Any peer may send a signal that looks like logind's; the manager must
    // only believe the owner of org.freedesktop.login1.
    const QDBusConnection impostor = m_system->connect(QStringLiteral("impostor"));
    // Path, interface and name are exactly those of the real signal in the shutdown case; only the
    // sender differs.
    emitSignal(impostor, QStringLiteral("/org/freedesktop/login1"), QStringLiteral("org.freedesktop.login1.Manager"),
               QStringLiteral("PrepareForShutdown"), {true});
    // Answered only once the bus has routed the impostor's signal, so the
    // real one below reaches the manager after it.
    QVERIFY(impostor.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.DBus")).value());
    emitSignal(m_logindPeer, sessionPath, QStringLiteral("org.freedesktop.login1.Session"), QStringLiteral("Lock"), {});

    QVERIFY(QTest::qWaitFor([&] { return manager->active().isEmpty(); }, slow));
    // The two signals have different reasons on purpose. Had the impostor been believed, the first
    // status would read "logout / shutdown" instead of "screen lock".
    QCOMPARE(statuses.value(0), QStringLiteral("Closing smart folders (screen lock)…"));
}

// The idle limit closes both folders in one tick: one notification. What the
// user does in the window ("Close now") is not announced.
void SystemEventsTest::idleClosesAreAnnouncedButNotTheUsersOwn()
{
    startNotificationServer();
    SmartFolderManager *manager = makeManager();
    QVERIFY(manager);
    QVERIFY(openBoth());

    // 300 seconds bring both folders to the five-minute limit that the expected text names. The
    // tick is called by hand, so the test needn't wait for real time to pass.
    m_clock.advance(5 * 60);
    manager->tick();
    QVERIFY(QTest::qWaitFor([&] { return manager->active().isEmpty(); }, slow));
    QTRY_COMPARE(m_notifications->shown.size(), 1);
    QCOMPARE(m_notifications->shown.first().summary, QStringLiteral("2 smart folders closed and encrypted"));
    QCOMPARE(m_notifications->shown.first().body,
             QStringLiteral("“Photos” and “Letters” closed by themselves after 5 min of inactivity."));

    // With the limit at 2 minutes, 120 seconds are enough. A single folder also gets other
    // wording: its name moves to the summary and the body starts with “It”.
    manager->setTimeoutMinutes(2);
    manager->activate(m_items.first(), false, password);
    QVERIFY(QTest::qWaitFor([&] { return !manager->isBusy(); }, slow));
    // Read while the folder is open, since the entry is gone after the close. The later closeNow()
    // uses it again, relying on the item being mounted at the same place when reopened.
    const QString folder = manager->active().value(0).mountPath;
    m_clock.advance(2 * 60);
    manager->tick();
    QVERIFY(QTest::qWaitFor([&] { return manager->active().isEmpty(); }, slow));
    QTRY_COMPARE(m_notifications->shown.size(), 2);
    QCOMPARE(m_notifications->shown.last().summary, QStringLiteral("“Photos” closed and encrypted"));
    QCOMPARE(m_notifications->shown.last().body, QStringLiteral("It closed by itself after 2 min of inactivity."));

    manager->activate(m_items.first(), false, password);
    QVERIFY(QTest::qWaitFor([&] { return !manager->isBusy(); }, slow));
    manager->closeNow(folder);
    QVERIFY(QTest::qWaitFor([&] { return manager->active().isEmpty() && !manager->isBusy(); }, slow));
    // A count that must not grow can't be waited for, so the sync first makes sure that a third
    // notification would have arrived by now.
    syncNotifications();
    QCOMPARE(m_notifications->shown.size(), 2);
}

// A folder that stays open through a screen lock is announced, urgently; an
// idle close that finds it in use is not (it is simply in use). A close that
// keeps failing the same way tick after tick is announced once.
void SystemEventsTest::failedClosesAreAnnouncedOnce()
{
    startNotificationServer();
    SmartFolderManager *manager = makeManager();
    QVERIFY(manager);
    QVERIFY(openBoth());
    // Entry 0 is “Photos”, because openBoth() opens it first.
    const QString photos = manager->active().value(0).mountPath;
    // A file open just for reading is enough to keep the mounted folder in use.
    QFile held(photos + QStringLiteral("/notes.txt"));
    QVERIFY(held.open(QIODevice::ReadOnly));
    const auto shown = [&] { return m_notifications->shown.size(); };
    const auto last = [&] { return m_notifications->shown.last(); };

    emitSignal(m_freedesktopSaver, QStringLiteral("/org/freedesktop/ScreenSaver"),
               QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("ActiveChanged"), {true});
    // “Letters” leaving the list isn't enough: the attempt on “Photos” must be over too, or its
    // failure might not have been announced yet.
    QVERIFY(QTest::qWaitFor([&] { return manager->active().size() == 1 && !manager->isClosing(photos); }, slow));
    QTRY_COMPARE(shown(), 2);
    QCOMPARE(m_notifications->shown.first().summary, QStringLiteral("“Letters” closed and encrypted"));
    QCOMPARE(last().summary, QStringLiteral("“Photos” couldn't be closed"));
    // Named: the program to quit is this test itself.
    QFile comm(QStringLiteral("/proc/self/comm"));
    // The kernel cuts this name to 15 characters, so it is read from the same place at run time
    // and not written out in the test.
    QVERIFY(comm.open(QIODevice::ReadOnly));
    QCOMPARE(last().body, QStringLiteral("Files in it are in use, so it stays open. It will close automatically once "
                                         "it's free.\nPrograms using it: %1 (pid %2).")
                              .arg(QString::fromUtf8(comm.readAll().trimmed()))
                              .arg(QCoreApplication::applicationPid()));
    QCOMPARE(last().urgency, uchar(DesktopNotifier::Urgency::critical));

    // Now the idle limit, not a lock, asks for the close, and the file is still held. The count
    // has to stay at 2.
    m_clock.advance(5 * 60);
    manager->tick();
    QVERIFY(QTest::qWaitFor([&] { return !manager->isClosing(photos); }, slow));
    syncNotifications();
    QCOMPARE(shown(), 2);

    // A tool that refuses to detach for another reason fails every tick.
    held.close();
    // The file is closed first, so that the refusing tool is the only thing left that can make the
    // close fail.
    auto refusing = std::make_unique<RefusingImageTool>(*m_world);
    // Both ticks fail with the same error, yet the count rises only from 2 to 3.
    for (int tick = 0; tick < 2; ++tick) {
        m_clock.advance(5 * 60);
        manager->tick();
        QVERIFY(QTest::qWaitFor([&] { return !manager->isClosing(photos); }, slow));
    }
    QTRY_COMPARE(shown(), 3);
    syncNotifications();
    QCOMPARE(shown(), 3);
    QCOMPARE(last().summary, QStringLiteral("“Photos” couldn't be closed"));
    QVERIFY2(last().body.contains(RefusingImageTool::message()), qPrintable(last().body));

    // Puts the real tool back. The clock isn't moved before the next tick: the folder is still
    // past its limit, so that tick closes it, and the success is announced as number 4.
    refusing.reset();
    manager->tick();
    QVERIFY(QTest::qWaitFor([&] { return manager->active().isEmpty(); }, slow));
    QTRY_COMPARE(shown(), 4);
    QCOMPARE(last().summary, QStringLiteral("“Photos” closed and encrypted"));
}

// Names go to the server as they are: escaped for a server that reads
// markup in the body, untouched for one that shows it as text.
void SystemEventsTest::notificationsShowNamesAsTheyAre_data()
{
    // Both rows send the same name. With "body-markup" announced, "&" becomes "&amp;" and "<b>"
    // becomes "&lt;b&gt;"; without it the body stays as it was.
    QTest::addColumn<QStringList>("capabilities");
    QTest::addColumn<QString>("body");
    QTest::newRow("markup") << QStringList{QStringLiteral("body"), QStringLiteral("body-markup")}
                            << QStringLiteral("“Tom &amp; Jerry &lt;b&gt;”");
    QTest::newRow("plain text") << QStringList{QStringLiteral("body")} << QStringLiteral("“Tom & Jerry <b>”");
}

void SystemEventsTest::notificationsShowNamesAsTheyAre()
{
    QFETCH(QStringList, capabilities);
    QFETCH(QString, body);
    startNotificationServer();
    // Set before the notifier exists, so it can't have seen the default list.
    m_notifications->capabilities = capabilities;
    // This test makes no manager. The connection is kept in the member all the same, and the bus
    // it belongs to closes it in cleanup().
    m_managerSession = m_session->connect(QStringLiteral("notifier"));
    DesktopNotifier notifier(m_managerSession);
    notifier.notify(QStringLiteral("“Tom & Jerry <b>” closed and encrypted"), QStringLiteral("“Tom & Jerry <b>”"));
    // A second message shows that the notifier goes on sending after its first; only the first
    // one's text is compared.
    notifier.notify(QStringLiteral("second"), QStringLiteral("second"));
    QTRY_COMPARE(m_notifications->shown.size(), 2);
    // The summary stays unescaped in both rows, as the specification allows markup only in the
    // body.
    QCOMPARE(m_notifications->shown.first().summary, QStringLiteral("“Tom & Jerry <b>” closed and encrypted"));
    QCOMPARE(m_notifications->shown.first().body, body);
}

SMART_TEST_MAIN(SystemEventsTest)
#include "SystemEventsTest.moc"
