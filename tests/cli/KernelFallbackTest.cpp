// Opening where the desktop doesn't let the kernel open items (no system
// bus, no udisks2 on it, polkit that would ask for a password, udisks2
// refusing the loop device): the command line opens with our own server
// instead, without a word about it, and leaves nothing of the attempt
// behind. The kernel's path itself is tested in the guest (make test-vm).

#include "CliHarness.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/prctl.h>
#include <sys/stat.h>

#include <csignal>

namespace {

constexpr int ok = 0, toolFailed = 11;

// A private dbus-daemon standing in for the system bus, and on it, when
// asked, the stand-in for polkit and udisks2.
class FakeSystemBus {
public:
    FakeSystemBus(const QString &standIn, const QString &polkit, const QString &udisks)
    {
        start(m_daemon, QStringLiteral("dbus-daemon"),
              {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
               QStringLiteral("--print-address=1"), QStringLiteral("--address=unix:dir=") + m_socketDir.path()});
        address = readLine(m_daemon);
        if (address.isEmpty() || polkit.isEmpty())
            return;
        start(m_standIn, standIn, {address, polkit, udisks});
        standInReady = readLine(m_standIn) == QLatin1String("ready");
    }
    ~FakeSystemBus()
    {
        for (QProcess *process : {&m_standIn, &m_daemon}) {
            process->kill();
            process->waitForFinished(5000);
        }
    }
    // The calls the stand-in got, one a line.
    QStringList calls()
    {
        if (m_standIn.state() == QProcess::Running) {
            m_standIn.waitForReadyRead(100);
            m_log += QString::fromUtf8(m_standIn.readAll());
        }
        return m_log.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    QString address;
    bool standInReady = false;

private:
    static void start(QProcess &process, const QString &program, const QStringList &arguments)
    {
        // They die with the test, even when the test itself is killed.
        process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        process.start(program, arguments);
        process.waitForStarted(5000);
    }
    static QString readLine(QProcess &process)
    {
        QDeadlineTimer deadline(20000);
        while (!process.canReadLine() && !deadline.hasExpired() && process.state() == QProcess::Running)
            process.waitForReadyRead(int(deadline.remainingTime()));
        return QString::fromUtf8(process.readLine()).trimmed();
    }

    QTemporaryDir m_socketDir;
    QProcess m_daemon;
    QProcess m_standIn;
    QString m_log;
};

qint64 allocated(const QString &file)
{
    struct stat st {};
    return ::stat(QFile::encodeName(file).constData(), &st) == 0 ? qint64(st.st_blocks) * 512 : -1;
}

struct Refusal {
    const char *name;
    const char *polkit;  // "" for a bus without polkit and udisks2
    const char *udisks;
    bool bus = true;     // false: no system bus at all
    // What the stand-in must have been asked, in this order, before the
    // opening went the other way.
    QStringList asked;
};

void PrintTo(const Refusal &refusal, std::ostream *out) { *out << refusal.name; }

class KernelFallback : public CliTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(KernelFallback, OpensWithOurOwnServerAndLeavesNothingOfTheAttempt)
{
    const Refusal &refusal = GetParam();
    FakeSystemBus bus(QFileInfo(imageTool()).dir().filePath(QStringLiteral("udisks_standin")),
                      QString::fromLatin1(refusal.polkit), QString::fromLatin1(refusal.udisks));
    ASSERT_FALSE(bus.address.isEmpty());
    if (*refusal.polkit) {
        ASSERT_TRUE(bus.standInReady);
    }
    extraEnvironment << QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS=") +
                            (refusal.bus ? bus.address : QStringLiteral("unix:path=") + path(QStringLiteral("no-bus")));

    const QString folder = path(QStringLiteral("Photos"));
    const QString item = folder + QStringLiteral(".latchkeep");
    Tree::writeFile(folder + QStringLiteral("/a.txt"), "kept\n");
    ASSERT_EQ(cli({"lock", "--password-stdin", folder}, "pw\npw\n").exitCode, ok);
    const qint64 before = allocated(item);
    const auto records = [&] {
        return QDir(runtimeDir() + QStringLiteral("/latchkeep")).entryList({QStringLiteral("room-*")}, QDir::Files);
    };

    // Asked for the kernel only, it says why it can't, and nothing is open.
    const Run forced = cli({"open", "--kernel", "--password-stdin", item}, "pw\n");
    EXPECT_EQ(forced.exitCode, toolFailed) << forced.err.toStdString();
    EXPECT_TRUE(forced.err.contains(QLatin1String("can't be opened through the kernel here")) ||
                forced.err.contains(QLatin1String("Not authorized")))
        << forced.err.toStdString();
    EXPECT_TRUE(mountsBelowRoot().isEmpty());
    EXPECT_TRUE(records().isEmpty());

    const Run opened = cli({"open", "--password-stdin", item}, "pw\n");
    ASSERT_EQ(opened.exitCode, ok) << opened.err.toStdString();
    const QString mountPoint = opened.out.trimmed();
    EXPECT_EQ(mountPoint, home() + QStringLiteral("/Vaults/Photos"));
    // Silently: the user hears of neither udisks2 nor the kernel.
    EXPECT_FALSE(opened.err.contains(QLatin1String("udisks"), Qt::CaseInsensitive)) << opened.err.toStdString();
    EXPECT_FALSE(opened.err.contains(QLatin1String("kernel"), Qt::CaseInsensitive)) << opened.err.toStdString();
    Tree::writeFile(mountPoint + QStringLiteral("/b.txt"), "new\n");
    const Run closed = cli({"close", mountPoint});
    EXPECT_EQ(closed.exitCode, ok) << closed.err.toStdString();

    QStringList asked = bus.calls();
    asked.removeDuplicates();
    EXPECT_EQ(asked.join(QLatin1Char('\n')).toStdString(), refusal.asked.join(QLatin1Char('\n')).toStdString());
    EXPECT_TRUE(mountsBelowRoot().isEmpty());
    EXPECT_TRUE(records().isEmpty()) << "the room held for the kernel is recorded until it is given back";
    // The room held before the loop device was refused went back too.
    EXPECT_LT(allocated(item), before + 8 * 1024 * 1024) << before;

    // Our own server, asked for by name, doesn't ask the desktop at all.
    const int seen = bus.calls().size();
    const Run fuse = cli({"open", "--fuse", "--password-stdin", item}, "pw\n");
    ASSERT_EQ(fuse.exitCode, ok) << fuse.err.toStdString();
    EXPECT_EQ(bus.calls().size(), seen);
    const QString reopened = fuse.out.trimmed();
    EXPECT_EQ(QFileInfo(reopened + QStringLiteral("/b.txt")).size(), 4);
    EXPECT_EQ(cli({"close", reopened}).exitCode, ok);
}

const QStringList polkitAsked = {QStringLiteral("CheckAuthorization org.freedesktop.udisks2.loop-setup")};
const QStringList polkitAllowedAll = {QStringLiteral("CheckAuthorization org.freedesktop.udisks2.loop-setup"),
                                      QStringLiteral("CheckAuthorization org.freedesktop.udisks2.encrypted-unlock"),
                                      QStringLiteral("CheckAuthorization org.freedesktop.udisks2.filesystem-mount"),
                                      QStringLiteral("LoopSetup fd")};

// Each refusal undoes the steps before it, newest first.
INSTANTIATE_TEST_SUITE_P(
    Cli, KernelFallback,
    ::testing::Values(Refusal{"NoSystemBus", "", "", false, {}}, Refusal{"NoUDisks2OnTheBus", "", "", true, {}},
                      Refusal{"PolkitWouldAskForAPassword", "ask", "LoopSetup", true, polkitAsked},
                      Refusal{"UDisks2RefusesTheLoopDevice", "yes", "LoopSetup", true, polkitAllowedAll},
                      Refusal{"UDisks2RefusesTheUnlock", "yes", "Unlock", true,
                              polkitAllowedAll + QStringList{QStringLiteral("Unlock"), QStringLiteral("Delete")}},
                      Refusal{"UDisks2RefusesTheMount", "yes", "Mount", true,
                              polkitAllowedAll + QStringList{QStringLiteral("Unlock"), QStringLiteral("Mount"),
                                                             QStringLiteral("Lock"), QStringLiteral("Delete")}}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
