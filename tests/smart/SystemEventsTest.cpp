// The system moments that close every open smart folder, sent on private
// dbus-daemons: one standing in for the session bus, one for the system bus
// with a stand-in logind on it.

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
#include <QTest>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

using namespace SmartTest;

namespace {

const int slow = 120000;
const QString sessionPath = QStringLiteral("/org/freedesktop/login1/session/_31");

} // namespace

// Just enough of logind's manager: the session lookup and the inhibitor,
// whose release shows as end of file on the far side of a pipe.
class FakeLogind : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    ~FakeLogind() override
    {
        for (int fd : std::as_const(readEnds))
            ::close(fd);
    }

    QStringList inhibitRequests;
    QList<int> readEnds;

    bool released(int index) const
    {
        pollfd p{readEnds.value(index, -1), POLLIN, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP);
    }

public slots:
    Q_SCRIPTABLE QDBusObjectPath GetSession(const QString &) { return QDBusObjectPath(sessionPath); }
    Q_SCRIPTABLE QDBusUnixFileDescriptor Inhibit(const QString &what, const QString &who, const QString &,
                                                 const QString &mode)
    {
        inhibitRequests.append(QStringList{what, who, mode}.join(QLatin1Char(' ')));
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return {};
        readEnds.append(fds[0]);
        QDBusUnixFileDescriptor handed(fds[1]); // a duplicate travels in the reply
        ::close(fds[1]);
        return handed;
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
    void suspendWaitsForTheClosesThenSleepsAndTakesTheDelayAgain();
    void suspendWithNothingOpenReleasesTheDelayAtOnce();
    void onlyLogindItselfIsHeard();

private:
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
    QDBusConnection m_freedesktopSaver = noBus();
    QDBusConnection m_gnomeSaver = noBus();
    QDBusConnection m_logindPeer = noBus();
    QDBusConnection m_managerSession = noBus();
    QDBusConnection m_managerSystem = noBus();
    std::unique_ptr<SmartFolderManager> m_manager;
    SystemEvents *m_events = nullptr;
    QStringList m_items;
};

// The items are made once; every test leaves them closed again.
void SystemEventsTest::initTestCase()
{
    m_world = std::make_unique<World>();
    m_items = {m_world->makeItem(QStringLiteral("P"), QStringLiteral("Photos")),
               m_world->makeItem(QStringLiteral("Q"), QStringLiteral("Letters"))};
}

void SystemEventsTest::cleanupTestCase() { m_world.reset(); }

void SystemEventsTest::init()
{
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
    QVERIFY(m_logindPeer.registerObject(QStringLiteral("/org/freedesktop/login1"), m_logind.get(),
                                        QDBusConnection::ExportScriptableSlots));
}

void SystemEventsTest::cleanup()
{
    // A failed test must not leave a folder open for the next one.
    if (m_manager)
        m_manager->closeAllSynchronouslyBestEffort();
    m_manager.reset(); // before the buses it listens to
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
    QVERIFY(QDBusConnection(from).send(message));
}

void SystemEventsTest::syncWithBuses()
{
    // A round trip on a connection is answered only after every earlier
    // request of that connection, match rules included.
    for (const QDBusConnection &bus : {m_managerSession, m_managerSystem})
        QVERIFY(bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.DBus")).value());
}

SmartFolderManager *SystemEventsTest::makeManager()
{
    m_managerSession = m_session->connect(QStringLiteral("manager-session"));
    m_managerSystem = m_system->connect(QStringLiteral("manager-system"));
    m_events = new SystemEvents(m_managerSession, m_managerSystem);
    m_manager = std::make_unique<SmartFolderManager>(ManualClock().function(), m_events);
    LogindWatcher *logind = m_events->logind();
    if (!QTest::qWaitFor([&] { return !logind->sessionPath().isEmpty() && logind->holdsSleepInhibitor(); }, 10000))
        return nullptr;
    syncWithBuses();
    return m_manager.get();
}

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
    QTest::addColumn<QString>("moment");
    QTest::addColumn<QString>("reason");
    QTest::newRow("freedesktop screen saver") << QStringLiteral("freedesktop") << QStringLiteral("screen lock");
    QTest::newRow("GNOME screen saver") << QStringLiteral("gnome") << QStringLiteral("screen lock");
    QTest::newRow("logind Lock") << QStringLiteral("lock") << QStringLiteral("screen lock");
    QTest::newRow("logind PrepareForShutdown") << QStringLiteral("shutdown") << QStringLiteral("logout / shutdown");
    QTest::newRow("end of the desktop session") << QStringLiteral("session") << QStringLiteral("logout / shutdown");
    QTest::newRow("logind PrepareForSleep") << QStringLiteral("sleep") << QStringLiteral("suspend");
}

void SystemEventsTest::everyMomentClosesEveryOpenFolder()
{
    QFETCH(QString, moment);
    QFETCH(QString, reason);
    SmartFolderManager *manager = makeManager();
    QVERIFY(manager);
    QVERIFY(openBoth());
    QStringList statuses;
    QStringList successes;
    connect(manager, &SmartFolderManager::statusMessageChanged, this,
            [&] { statuses.append(manager->statusMessage()); });
    connect(manager, &SmartFolderManager::successMessageChanged, this,
            [&] { successes.append(manager->successMessage()); });

    const QString login1 = QStringLiteral("/org/freedesktop/login1");
    const QString login1Manager = QStringLiteral("org.freedesktop.login1.Manager");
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
    QCOMPARE(statuses.value(0), QStringLiteral("Closing smart folders (%1)…").arg(reason));
    QCOMPARE(manager->statusMessage(), QString());
    QCOMPARE(manager->errorMessage(), QString());
    QCOMPARE(successes.size(), 2);
    QVERIFY(successes.contains(QStringLiteral("\"Photos\" closed and encrypted.")));
    QVERIFY(successes.contains(QStringLiteral("\"Letters\" closed and encrypted.")));
    QCOMPARE(World::storedValue().toList(), QVariantList());
    for (const QString &item : std::as_const(m_items))
        QVERIFY(!listedInDotHidden(item));
}

void SystemEventsTest::suspendWaitsForTheClosesThenSleepsAndTakesTheDelayAgain()
{
    SmartFolderManager *manager = makeManager();
    QVERIFY(manager);
    QCOMPARE(m_logind->inhibitRequests, QStringList{QStringLiteral("sleep LatchKeep delay")});
    QVERIFY(openBoth());
    LogindWatcher *logind = m_events->logind();
    QVERIFY(!m_logind->released(0));

    const QString login1 = QStringLiteral("/org/freedesktop/login1");
    const QString login1Manager = QStringLiteral("org.freedesktop.login1.Manager");
    emitSignal(m_logindPeer, login1, login1Manager, QStringLiteral("PrepareForSleep"), {true});
    QVERIFY(QTest::qWaitFor([&] { return !logind->holdsSleepInhibitor(); }, slow));
    // The delay ends only once both folders are closed.
    QVERIFY(manager->active().isEmpty());
    QVERIFY(QTest::qWaitFor([&] { return m_logind->released(0); }, 10000));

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
    emitSignal(impostor, QStringLiteral("/org/freedesktop/login1"), QStringLiteral("org.freedesktop.login1.Manager"),
               QStringLiteral("PrepareForShutdown"), {true});
    // Answered only once the bus has routed the impostor's signal, so the
    // real one below reaches the manager after it.
    QVERIFY(impostor.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.DBus")).value());
    emitSignal(m_logindPeer, sessionPath, QStringLiteral("org.freedesktop.login1.Session"), QStringLiteral("Lock"), {});

    QVERIFY(QTest::qWaitFor([&] { return manager->active().isEmpty(); }, slow));
    QCOMPARE(statuses.value(0), QStringLiteral("Closing smart folders (screen lock)…"));
}

SMART_TEST_MAIN(SystemEventsTest)
#include "SystemEventsTest.moc"
