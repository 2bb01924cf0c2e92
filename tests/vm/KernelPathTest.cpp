// Items opened through the kernel (udisks2: loop device, dm-crypt, ext4),
// tested with the real stack: these run inside the Debian guest of
// scripts/test-vm, as the user of its active seat session, where polkit lets
// udisks2 set up, unlock and mount disk images without a password. Each test
// makes sure nothing of its volumes is left: no loop device on its items, no
// dm-crypt device, no mount, no room held.

#include "../cli/CliHarness.h"

#include "VaultEngine.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int ok = 0, busy = 10, toolFailed = 11, alreadyOpen = 17;

QString firstLine(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readLine()).trimmed() : QString();
}

// What the kernel has of an item, read from sysfs and the mount table
// without asking udisks2 or LatchKeep.
struct InKernel {
    QStringList loops;      // "loop3"
    QStringList cleartexts; // "dm-0"
    QStringList mounts;     // mount points of those
};

InKernel inKernel(const QString &item)
{
    InKernel found;
    struct stat want {};
    if (::stat(QFile::encodeName(item).constData(), &want) != 0)
        return found;
    const QDir block(QStringLiteral("/sys/block"));
    for (const QString &loop : block.entryList({QStringLiteral("loop*")}, QDir::Dirs)) {
        const QString backing = firstLine(QStringLiteral("/sys/block/%1/loop/backing_file").arg(loop));
        struct stat st {};
        if (backing.isEmpty() || ::stat(QFile::encodeName(backing).constData(), &st) != 0 || st.st_dev != want.st_dev ||
            st.st_ino != want.st_ino)
            continue;
        found.loops << loop;
        found.cleartexts << QDir(QStringLiteral("/sys/block/%1/holders").arg(loop)).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    }
    QFile mountinfo(QStringLiteral("/proc/self/mountinfo"));
    mountinfo.open(QIODevice::ReadOnly);
    for (const QByteArray &line : mountinfo.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() < 5)
            continue;
        for (const QString &dm : std::as_const(found.cleartexts))
            if (QString::fromUtf8(fields[2]) == firstLine(QStringLiteral("/sys/block/%1/dev").arg(dm)))
                found.mounts << QString::fromUtf8(fields[4]);
    }
    return found;
}

class KernelPath : public CliTest {
protected:
    void SetUp() override
    {
        CliTest::SetUp();
        // The guest's real system bus, with udisks2 and polkit on it.
        extraEnvironment << QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS=unix:path=/run/dbus/system_bus_socket");
    }
    void TearDown() override
    {
        // Whatever a failed test left of its items is taken down, and told.
        for (const QString &item : std::as_const(m_items)) {
            const InKernel left = inKernel(item);
            EXPECT_TRUE(left.loops.isEmpty() && left.cleartexts.isEmpty() && left.mounts.isEmpty())
                << item.toStdString() << " left in the kernel: " << left.loops.join(' ').toStdString() << " "
                << left.cleartexts.join(' ').toStdString() << " " << left.mounts.join(' ').toStdString();
            for (const QString &dm : left.cleartexts)
                udisksctl({QStringLiteral("unmount"), QStringLiteral("-f"), QStringLiteral("-b"), QStringLiteral("/dev/") + dm});
            for (const QString &loop : left.loops) {
                udisksctl({QStringLiteral("lock"), QStringLiteral("-b"), QStringLiteral("/dev/") + loop});
                udisksctl({QStringLiteral("loop-delete"), QStringLiteral("-b"), QStringLiteral("/dev/") + loop});
            }
        }
        const QStringList records = roomRecords();
        EXPECT_TRUE(records.isEmpty()) << "room still held: " << records.join(' ').toStdString();
        CliTest::TearDown();
    }

    // A locked item of a small folder.
    QString lockedItem(const QString &name)
    {
        const QString folder = path(name);
        Tree::writeFile(folder + QStringLiteral("/a.txt"), "first\n");
        Tree::writeFile(folder + QStringLiteral("/deep/b.txt"), "second\n");
        const Run locked = cli({"lock", "--password-stdin", folder}, "pw\npw\n");
        EXPECT_EQ(locked.exitCode, ok) << locked.err.toStdString();
        m_items << folder + QStringLiteral(".latchkeep");
        return m_items.last();
    }
    Run open(const QString &item, const QStringList &options = {})
    {
        return cli(QStringList{QStringLiteral("open"), QStringLiteral("--password-stdin")} + options + QStringList{item},
                   "pw\n");
    }
    QStringList roomRecords() const
    {
        return QDir(runtimeDir() + QStringLiteral("/latchkeep")).entryList({QStringLiteral("room-*")}, QDir::Files);
    }
    static QString mediaDir() { return QStringLiteral("/media/") + qEnvironmentVariable("USER", QStringLiteral("tester")); }
    static qint64 allocated(const QString &file)
    {
        struct stat st {};
        return ::stat(QFile::encodeName(file).constData(), &st) == 0 ? qint64(st.st_blocks) * 512 : -1;
    }
    static QByteArray read(const QString &file)
    {
        QFile f(file);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(unreadable)");
    }
    // Never waiting for a password: where polkit would ask, it fails.
    static int udisksctl(const QStringList &arguments)
    {
        return QProcess::execute(QStringLiteral("udisksctl"), arguments + QStringList{QStringLiteral("--no-user-interaction")});
    }

    QStringList m_items;
};

TEST_F(KernelPath, OpenWriteCloseReopenThenTheSameDataThroughOurOwnServer)
{
    const QString item = lockedItem(QStringLiteral("Photos"));
    const qint64 lockedSize = allocated(item);

    const Run opened = open(item);
    ASSERT_EQ(opened.exitCode, ok) << opened.err.toStdString();
    const QString mountPoint = opened.out.trimmed();
    EXPECT_EQ(mountPoint, mediaDir() + QStringLiteral("/Photos"));
    const InKernel seen = inKernel(item);
    EXPECT_EQ(seen.loops.size(), 1);
    EXPECT_EQ(seen.cleartexts.size(), 1);
    EXPECT_EQ(seen.mounts, QStringList{mountPoint});
    EXPECT_EQ(read(mountPoint + QStringLiteral("/deep/b.txt")), "second\n");
    // The files are the user's, and the room is held while the kernel has it.
    EXPECT_EQ(QFileInfo(mountPoint + QStringLiteral("/a.txt")).ownerId(), ::getuid());
    EXPECT_EQ(roomRecords().size(), 1);
    EXPECT_GT(allocated(item), lockedSize + 100 * 1024 * 1024);
    QByteArray big(8 * 1024 * 1024, 'x');
    for (int i = 0; i < big.size(); i += 4096)
        big[i] = char(i / 4096);
    Tree::writeFile(mountPoint + QStringLiteral("/big.bin"), big);
    Tree::writeFile(mountPoint + QStringLiteral("/deep/new.txt"), "written through the kernel\n");

    const Run closed = cli({"close", mountPoint});
    ASSERT_EQ(closed.exitCode, ok) << closed.err.toStdString();
    EXPECT_EQ(closed.err, "Ejected " + mountPoint + ".\n");
    EXPECT_TRUE(inKernel(item).loops.isEmpty());
    EXPECT_TRUE(roomRecords().isEmpty());
    // Given back: what it takes now is what its files fill.
    EXPECT_LT(allocated(item), lockedSize + 24 * 1024 * 1024);

    const Run again = open(item, {QStringLiteral("--kernel")});
    ASSERT_EQ(again.exitCode, ok) << again.err.toStdString();
    EXPECT_EQ(again.out.trimmed(), mountPoint);
    EXPECT_EQ(read(mountPoint + QStringLiteral("/big.bin")), big);
    ASSERT_EQ(cli({"close", mountPoint}).exitCode, ok);

    const Run served = open(item, {QStringLiteral("--fuse")});
    ASSERT_EQ(served.exitCode, ok) << served.err.toStdString();
    const QString vault = served.out.trimmed();
    EXPECT_EQ(vault, home() + QStringLiteral("/Vaults/Photos"));
    EXPECT_TRUE(inKernel(item).loops.isEmpty());
    EXPECT_EQ(read(vault + QStringLiteral("/big.bin")), big);
    EXPECT_EQ(read(vault + QStringLiteral("/deep/new.txt")), "written through the kernel\n");
    EXPECT_EQ(read(vault + QStringLiteral("/a.txt")), "first\n");
    EXPECT_EQ(cli({"close", vault}).exitCode, ok);
}

TEST_F(KernelPath, ABusyCloseIsRefusedWithTheProgramsNamedThenClosesOnceTheyQuit)
{
    const QString item = lockedItem(QStringLiteral("Busy"));
    const Run opened = open(item);
    ASSERT_EQ(opened.exitCode, ok) << opened.err.toStdString();
    const QString mountPoint = opened.out.trimmed();

    QProcess holder;
    holder.setWorkingDirectory(mountPoint);
    holder.start(QStringLiteral("sleep"), {QStringLiteral("600")});
    ASSERT_TRUE(holder.waitForStarted());
    const Run refused = cli({"close", mountPoint});
    EXPECT_EQ(refused.exitCode, busy) << refused.err.toStdString();
    EXPECT_TRUE(refused.err.contains(QStringLiteral("sleep (pid %1)").arg(holder.processId()))) << refused.err.toStdString();
    EXPECT_EQ(inKernel(item).mounts, QStringList{mountPoint}) << "a refused close changes nothing";
    EXPECT_TRUE(refused.err.contains(QLatin1String("--force takes it out of view anyway, but the programs keep")))
        << refused.err.toStdString();

    // Forced, it goes out of view, and says what that costs: the kernel
    // can't cut the program off, so the volume stays unlocked meanwhile.
    const Run forced = cli({"close", "--force", mountPoint});
    EXPECT_EQ(forced.exitCode, toolFailed) << forced.err.toStdString();
    EXPECT_TRUE(forced.err.contains(QLatin1String("which can't cut them off"))) << forced.err.toStdString();
    EXPECT_TRUE(inKernel(item).mounts.isEmpty());
    EXPECT_EQ(inKernel(item).cleartexts.size(), 1);
    holder.kill();
    holder.waitForFinished();
    // Once it has quit, the item's own path closes the rest.
    const Run closed = cli({"close", item});
    EXPECT_EQ(closed.exitCode, ok) << closed.err.toStdString();
    EXPECT_TRUE(waitUntil([&] { return inKernel(item).loops.isEmpty(); }, 20000, 100));

    // And without a holder a plain close just closes.
    const Run reopened = open(item);
    ASSERT_EQ(reopened.exitCode, ok) << reopened.err.toStdString();
    EXPECT_EQ(cli({"close", reopened.out.trimmed()}).exitCode, ok);
}

TEST_F(KernelPath, AnEjectByAnotherProgramIsFinishedAndTheRoomGivenBack)
{
    // As a file manager may do it: only the unmount, or all three steps.
    for (const bool whole : {false, true}) {
        SCOPED_TRACE(whole ? "unmount, lock and loop-delete" : "unmount only");
        const QString item = lockedItem(whole ? QStringLiteral("Whole") : QStringLiteral("Unmounted"));
        const Run opened = open(item);
        ASSERT_EQ(opened.exitCode, ok) << opened.err.toStdString();
        const InKernel seen = inKernel(item);
        ASSERT_EQ(seen.cleartexts.size(), 1);
        EXPECT_EQ(udisksctl({QStringLiteral("unmount"), QStringLiteral("-b"), QStringLiteral("/dev/") + seen.cleartexts[0]}), 0);
        if (whole) {
            EXPECT_EQ(udisksctl({QStringLiteral("lock"), QStringLiteral("-b"), QStringLiteral("/dev/") + seen.loops[0]}), 0);
            EXPECT_EQ(udisksctl({QStringLiteral("loop-delete"), QStringLiteral("-b"), QStringLiteral("/dev/") + seen.loops[0]}), 0);
            // Gone once udev lets go of it: only the room it held is left.
            EXPECT_TRUE(waitUntil([&] { return inKernel(item).loops.isEmpty(); }, 20000, 100));
            EXPECT_EQ(roomRecords().size(), 1);
        }
        // The next command, whatever it is for, finishes the close first
        // (as the window does as it starts).
        const Run next = cli({"passwd", "--password-stdin", item}, "pw\npw\npw\n");
        EXPECT_EQ(next.exitCode, ok) << next.err.toStdString();
        // The loop device goes once udev lets go of it.
        EXPECT_TRUE(waitUntil([&] { return inKernel(item).loops.isEmpty(); }, 20000, 100));
        EXPECT_TRUE(waitUntil([&] { return roomRecords().isEmpty(); }, 20000, 100));
        // And it opens again as before.
        const Run reopened = open(item);
        ASSERT_EQ(reopened.exitCode, ok) << reopened.err.toStdString();
        EXPECT_EQ(read(reopened.out.trimmed() + QStringLiteral("/a.txt")), "first\n");
        EXPECT_EQ(cli({"close", item}).exitCode, ok);
    }
}

TEST_F(KernelPath, AnOpeningCutShortIsFoundAndFinishedByTheNextWithoutASecondLoopDevice)
{
    const QString item = lockedItem(QStringLiteral("Crash"));
    // Left as a run killed at each step would leave it: the loop device set
    // up, then also unlocked, then the whole volume mounted.
    const Run loop = [&] {
        QProcess setup;
        setup.start(QStringLiteral("udisksctl"),
                    {QStringLiteral("loop-setup"), QStringLiteral("--no-user-interaction"), QStringLiteral("-f"), item});
        setup.waitForFinished();
        return Run{setup.exitCode(), QString::fromUtf8(setup.readAllStandardOutput()), {}};
    }();
    ASSERT_EQ(loop.exitCode, 0);
    ASSERT_EQ(inKernel(item).loops.size(), 1);

    const Run opened = open(item);
    ASSERT_EQ(opened.exitCode, ok) << opened.err.toStdString();
    const QString mountPoint = opened.out.trimmed();
    EXPECT_EQ(inKernel(item).loops.size(), 1) << "reused, never doubled";
    EXPECT_EQ(read(mountPoint + QStringLiteral("/a.txt")), "first\n");

    // The volume open, and the program that opened it gone: a new one
    // knows it by its item (as the window lists it as it starts) and
    // closes it by the item's own path too.
    const QList<VaultEngine::OpenVolume> listed = VaultEngine::openVolumes();
    EXPECT_TRUE(listed.contains(VaultEngine::OpenVolume{QFileInfo(item).canonicalFilePath(), mountPoint, false}))
        << listed.size();
    const Run second = open(item);
    EXPECT_EQ(second.exitCode, alreadyOpen);
    EXPECT_TRUE(second.err.contains(mountPoint)) << second.err.toStdString();
    const Run closed = cli({"close", item});
    EXPECT_EQ(closed.exitCode, ok) << closed.err.toStdString();
    EXPECT_TRUE(inKernel(item).loops.isEmpty());

    // Killed while it opened, wherever that was: the next opening works,
    // on one loop device.
    const Run killed = cli({"open", "--password-stdin", item}, "pw\n", "Opening the vault", SIGKILL);
    EXPECT_NE(killed.exitCode, ok);
    // Its disk-image tool may still be finishing the part it had begun.
    EXPECT_TRUE(waitForHelpers().isEmpty());
    const Run after = open(item);
    ASSERT_EQ(after.exitCode, ok) << after.err.toStdString();
    EXPECT_EQ(inKernel(item).loops.size(), 1);
    EXPECT_EQ(cli({"close", after.out.trimmed()}).exitCode, ok);
}

TEST_F(KernelPath, ASecondOpeningOfAnOpenItemIsRefusedOnEitherPath)
{
    const QString item = lockedItem(QStringLiteral("Twice"));
    const Run opened = open(item);
    ASSERT_EQ(opened.exitCode, ok) << opened.err.toStdString();
    const QString mountPoint = opened.out.trimmed();
    for (const QStringList &options : {QStringList{}, QStringList{QStringLiteral("--fuse")}, QStringList{QStringLiteral("--kernel")}}) {
        const Run again = open(item, options);
        EXPECT_EQ(again.exitCode, alreadyOpen) << options.join(' ').toStdString();
        EXPECT_EQ(again.err, "latchkeep-cli: \"" + item + "\" is open already, at \"" + mountPoint +
                                 "\": close it first with 'latchkeep-cli close'.\n");
    }
    // Nor does the disk-image tool serve it beside the kernel.
    QProcess attach;
    attach.start(imageTool(), {QStringLiteral("attach"), QStringLiteral("-stdinpass"), item});
    attach.write("anything\n");
    attach.closeWriteChannel();
    attach.waitForFinished();
    EXPECT_EQ(attach.exitCode(), 6) << attach.readAllStandardError().toStdString();
    EXPECT_EQ(inKernel(item).loops.size(), 1);
    EXPECT_EQ(cli({"close", mountPoint}).exitCode, ok);
}

TEST_F(KernelPath, AnItemDeletedWhileOpenIsNotClosedAwayWithItsData)
{
    const QString item = lockedItem(QStringLiteral("Deleted"));
    const Run opened = open(item);
    ASSERT_EQ(opened.exitCode, ok) << opened.err.toStdString();
    const QString mountPoint = opened.out.trimmed();
    const InKernel seen = inKernel(item);
    ASSERT_EQ(seen.loops.size(), 1);
    ASSERT_TRUE(QFile::remove(item));
    m_items.removeAll(item);

    // Its data lives on only in the loop device: no close may delete it,
    // forced or not, and the files stay readable to be copied off.
    for (const QStringList &close : {QStringList{"close", mountPoint}, QStringList{"close", "--force", mountPoint}}) {
        const Run refused = cli(close);
        EXPECT_EQ(refused.exitCode, toolFailed) << refused.err.toStdString();
        EXPECT_TRUE(refused.err.contains(QLatin1String("was deleted while it was open"))) << refused.err.toStdString();
    }
    EXPECT_EQ(read(mountPoint + QStringLiteral("/deep/b.txt")), "second\n");
    // Nor does the next command's tidying lock it.
    EXPECT_EQ(cli({"passwd", "--password-stdin", path(QStringLiteral("elsewhere"))}).exitCode, 7);
    EXPECT_EQ(read(mountPoint + QStringLiteral("/a.txt")), "first\n");

    // Once they are safe, the user ejects it (what udisks2 lets the user do
    // with a loop device whose file is gone is its own business).
    EXPECT_EQ(udisksctl({QStringLiteral("unmount"), QStringLiteral("-b"), QStringLiteral("/dev/") + seen.cleartexts.value(0)}), 0);
    EXPECT_EQ(udisksctl({QStringLiteral("lock"), QStringLiteral("-b"), QStringLiteral("/dev/") + seen.loops[0]}), 0);
    const int deleted = udisksctl({QStringLiteral("loop-delete"), QStringLiteral("-b"), QStringLiteral("/dev/") + seen.loops[0]});
    std::printf("loop-delete of a loop device whose file is gone: exit %d\n", deleted);
    // The next command's sweep forgets the room of a file that is gone.
    EXPECT_EQ(cli({"passwd", "--password-stdin", path(QStringLiteral("elsewhere"))}).exitCode, 7);
}

TEST_F(KernelPath, OverSshPolkitRefusesAndTheOpeningFallsBackToOurOwnServer)
{
    const QString item = lockedItem(QStringLiteral("Remote"));
    const auto overSsh = [&](const QStringList &arguments) {
        QStringList command{QStringLiteral("env"), QStringLiteral("HOME=") + home(),
                            QStringLiteral("XDG_RUNTIME_DIR=") + runtimeDir(), QStringLiteral("LATCHKEEP_OPENER=/bin/true"),
                            QFileInfo(imageTool()).dir().filePath(QStringLiteral("latchkeep-cli"))};
        command += arguments;
        for (QString &word : command)
            word = QStringLiteral("'") + word.replace(QStringLiteral("'"), QStringLiteral("'\\''")) + QStringLiteral("'");
        QProcess ssh;
        ssh.start(QStringLiteral("ssh"), {QStringLiteral("-o"), QStringLiteral("BatchMode=yes"), QStringLiteral("localhost"),
                                          command.join(QLatin1Char(' '))});
        ssh.write("pw\n");
        ssh.closeWriteChannel();
        ssh.waitForFinished(300000);
        return Run{ssh.exitCode(), QString::fromUtf8(ssh.readAllStandardOutput()),
                   QString::fromUtf8(ssh.readAllStandardError())};
    };
    const Run forced = overSsh({QStringLiteral("open"), QStringLiteral("--kernel"), QStringLiteral("--password-stdin"), item});
    EXPECT_EQ(forced.exitCode, toolFailed) << forced.err.toStdString();
    EXPECT_TRUE(forced.err.contains(QLatin1String("can't be opened through the kernel here"))) << forced.err.toStdString();

    const Run opened = overSsh({QStringLiteral("open"), QStringLiteral("--password-stdin"), item});
    ASSERT_EQ(opened.exitCode, ok) << opened.err.toStdString();
    EXPECT_EQ(opened.out.trimmed(), home() + QStringLiteral("/Vaults/Remote"));
    EXPECT_TRUE(inKernel(item).loops.isEmpty());
    EXPECT_EQ(read(opened.out.trimmed() + QStringLiteral("/a.txt")), "first\n");
    EXPECT_EQ(cli({"close", opened.out.trimmed()}).exitCode, ok);
}

} // namespace
