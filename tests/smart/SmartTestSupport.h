#pragma once

// What the smart-folder tests share: a private world per test (runtime
// directory, home, settings), real items made by the engine, and clean-up of
// every mount and helper process a test leaves behind.

#include "SmartFolderManager.h"

#include <QDateTime>
#include <QDBusConnection>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimeZone>
#include <QVariant>

#include <memory>

namespace SmartTest {

// Whether this test program runs in its own mount namespace (the programs
// link tests/support/PrivateMounts.cpp), so that managers in other programs
// never see its mounts come and go. Without one, assertions that another
// program's manager could falsify are left out.
bool mountsIsolated();

inline const QString password = QStringLiteral("correct horse");

// A temporary root with its own XDG_RUNTIME_DIR, HOME and settings location.
// The destructor lazily unmounts whatever is still mounted under the root and
// ends the disk-image tool's helpers that serve it.
class World {
public:
    World();
    ~World();
    World(const World &) = delete;
    World &operator=(const World &) = delete;

    QString path(const QString &relative = {}) const;
    // A folder "<parent>/<name>" with a few files and a hidden one.
    QString makeFolder(const QString &parent, const QString &name) const;
    // A real locked item "<parent>/<name>.latchkeep" with its key file.
    QString makeItem(const QString &parent, const QString &name) const;

    static QVariant storedValue();
    static void store(const QVariant &value);

private:
    QTemporaryDir m_root;
};

// The entries as the settings hold them.
QVariantList storedEntries(const QList<SmartFolderManager::Active> &active);

// Whether <path>'s name is a line of its folder's .hidden file.
bool listedInDotHidden(const QString &path);

// While it lives, the disk-image tool is a stand-in that refuses every call
// (a detach too) with an error of its own: the real tool cannot be made to
// fail a detach for a reason other than "busy".
class RefusingImageTool {
public:
    explicit RefusingImageTool(const World &world);
    ~RefusingImageTool();
    RefusingImageTool(const RefusingImageTool &) = delete;
    RefusingImageTool &operator=(const RefusingImageTool &) = delete;
    // The error it writes.
    static QString message() { return QStringLiteral("detach: the volume could not be flushed"); }

private:
    QString m_realTool;
};

// A clock that tests move by hand.
struct ManualClock {
    std::shared_ptr<QDateTime> now = std::make_shared<QDateTime>(QDateTime(QDate(2026, 3, 1), QTime(9, 0), QTimeZone::utc()));
    SmartFolderManager::Clock function() const
    {
        return [now = now] { return *now; };
    }
    void advance(qint64 seconds) const { *now = now->addSecs(seconds); }
};

// A private dbus-daemon, killed with its object.
class PrivateBus {
public:
    explicit PrivateBus(const QString &connectionName);
    ~PrivateBus();
    bool isRunning() const { return m_connection.isConnected(); }
    QString address() const { return m_address; }
    // The test's own connection to it.
    QDBusConnection connection() const { return m_connection; }
    // A further, separate connection (another peer on the bus).
    QDBusConnection connect(const QString &name) const;

private:
    // The daemon's socket lives here: killed, it can't remove one of its own.
    QTemporaryDir m_socketDir;
    QProcess m_daemon;
    QString m_address;
    QString m_name;
    QDBusConnection m_connection;
    mutable QStringList m_extra;
};

// A connection that is not connected: a source given it stays silent.
QDBusConnection noBus();

} // namespace SmartTest

#define SMART_TEST_MAIN(TestClass)                                                                                    \
    int main(int argc, char **argv)                                                                                    \
    {                                                                                                                  \
        QCoreApplication app(argc, argv);                                                                              \
        TestClass test;                                                                                                \
        return QTest::qExec(&test, argc, argv);                                                                        \
    }
