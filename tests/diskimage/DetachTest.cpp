#include "ImageToolFixture.h"

#include "Leftovers.h"
#include "PrivateMounts.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using DetachTest = ImageToolFixture;

class OpenFile {
public:
    explicit OpenFile(const std::string &path) : m_fd(open(path.c_str(), O_RDWR)) {}
    ~OpenFile() { release(); }
    void release()
    {
        if (m_fd >= 0)
            close(m_fd);
        m_fd = -1;
    }
    int fd() const { return m_fd; }

private:
    int m_fd;
};

TEST_F(DetachTest, BusyWhileAFileIsOpenThenForce)
{
    const std::string image = createImage("Photos");
    const std::string mountPoint = attach(image);
    writeFile(mountPoint + "/kept.txt", "written before the forced detach");
    OpenFile held(mountPoint + "/kept.txt");
    ASSERT_GE(held.fd(), 0);

    const ToolRun busy = tool({"detach", mountPoint});
    EXPECT_EQ(busy.status, 8);
    EXPECT_NE(busy.err.find("busy"), std::string::npos) << busy.err;
    EXPECT_EQ(readFile(mountPoint + "/kept.txt"), "written before the forced detach") << "still mounted and usable";

    const ToolRun forced = tool({"detach", "-force", mountPoint});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_NE(forced.err.find("still had files open on it"), std::string::npos) << forced.err;
    EXPECT_TRUE(mountsLeft().empty());
    EXPECT_TRUE(helpersAlive().empty());
    held.release();

    const std::string again = attach(image);
    EXPECT_EQ(readFile(again + "/kept.txt"), "written before the forced detach");
    detach(again);
    expectFilesystemClean(image);
}

// A file manager's eject unmounts fuse2fs behind our back: the supervisor
// must notice, close the image and clear up on its own.
TEST_F(DetachTest, ExternalUnmountShutsEverythingDown)
{
    const std::string image = createImage("Photos");
    const std::string mountPoint = attach(image, true);
    writeFile(mountPoint + "/note.txt", "ejected");
    ASSERT_EQ(runProgram({"fusermount3", "-u", mountPoint}).status, 0);

    EXPECT_TRUE(eventually([&] { return helpersAlive().empty() && mountsLeft().empty(); }));
    EXPECT_TRUE(eventually([&] { return access(mountPoint.c_str(), F_OK) != 0; })) << "~/Vaults entry removed";
    const std::string again = attach(image);
    EXPECT_EQ(readFile(again + "/note.txt"), "ejected");
    detach(again);
}

// fuse2fs killed outright leaves a filesystem that was not cleanly
// unmounted; the next attach checks it and mounts it with its data.
TEST_F(DetachTest, KilledFilesystemIsCheckedOnNextAttach)
{
    const std::string image = createImage("Photos");
    const std::string mountPoint = attach(image);
    writeFile(mountPoint + "/synced.txt", "on disk");
    sync();
    for (int pid : helpersAlive()) {
        if (readFile("/proc/" + std::to_string(pid) + "/comm").rfind("fuse2fs", 0) == 0)
            kill(pid, SIGKILL);
    }
    EXPECT_TRUE(eventually([&] { return helpersAlive().empty() && mountsLeft().empty(); }));

    const std::string again = attach(image);
    EXPECT_EQ(readFile(again + "/synced.txt"), "on disk");
    detach(again);
    expectFilesystemClean(image);
}

// fusectl, the kernel's control files of FUSE connections, mounted or not
// as wanted in this program's own mount namespace for the scope (root
// only; a desktop's systemd mounts it, a bare system doesn't). mounted()
// says how it is, which is the system's own state where it couldn't be set.
class Fusectl {
public:
    explicit Fusectl(bool wanted)
    {
        m_mounted = isMounted();
        if (geteuid() != 0 || !PrivateMounts::active() || wanted == m_mounted)
            return;
        m_changed = wanted ? mount("fusectl", dir, "fusectl", 0, nullptr) == 0 : umount2(dir, MNT_DETACH) == 0;
        m_mounted = m_changed ? wanted : m_mounted;
    }
    ~Fusectl()
    {
        if (m_changed && m_mounted)
            umount2(dir, MNT_DETACH);
        else if (m_changed)
            mount("fusectl", dir, "fusectl", 0, nullptr);
    }
    Fusectl(const Fusectl &) = delete;
    Fusectl &operator=(const Fusectl &) = delete;
    bool mounted() const { return m_mounted; }

private:
    static constexpr const char *dir = "/sys/fs/fuse/connections";
    static bool isMounted() { return readFile("/proc/self/mountinfo").find(std::string(" ") + dir + " ") != std::string::npos; }
    bool m_mounted = false;
    bool m_changed = false;
};

// A stopped file-system process (SIGSTOP) can't write its volume out: a
// plain detach says so at once instead of waiting for it for ever, and a
// forced one ends it within seconds, saying what may be lost; what was
// synced before it stopped is there at the next attach, after its check.
// Whether or not fusectl is there to cut the process's connection first.
// A detach after that finds the volume closed: it once warned that its
// last changes may be missing.
TEST_F(DetachTest, StoppedFilesystemIsSaidHungAndAForcedDetachEndsIt)
{
    const std::string image = createImage("Photos");
    for (const bool withFusectl : {false, true}) {
        const Fusectl fusectl(withFusectl);
        if (fusectl.mounted() != withFusectl)
            continue;
        for (const std::string server : {"-fuse2fs", "-server"}) {
            SCOPED_TRACE(server + (withFusectl ? " with fusectl" : " without fusectl"));
            const ToolRun attached = attachWith(image, {server});
            ASSERT_EQ(attached.status, 0) << attached.err;
            const std::string mountPoint = mountPointFromPlist(attached.out);
            writeFile(mountPoint + "/synced.txt", "on disk");
            const int fd = open((mountPoint + "/synced.txt").c_str(), O_RDONLY);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(fsync(fd), 0);
            close(fd);
            ASSERT_EQ(Leftovers::filesystemOf(mountPoint).size(), 1u);
            Leftovers::Stopped stopped(Leftovers::filesystemOf(mountPoint));

            const ToolRun plain = tool({"detach", mountPoint});
            EXPECT_EQ(plain.status, 13) << plain.err;
            EXPECT_NE(plain.err.find("isn't answering"), std::string::npos) << plain.err;
            EXPECT_NE(plain.err.find("close --force"), std::string::npos) << plain.err;
            EXPECT_FALSE(mountsLeft().empty()) << "a plain detach leaves a hung volume as it is";

            const auto started = std::chrono::steady_clock::now();
            const ToolRun forced = tool({"detach", "-force", mountPoint});
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
            EXPECT_EQ(forced.status, 0) << forced.err;
            EXPECT_NE(forced.err.find("may be lost"), std::string::npos) << forced.err;
            EXPECT_TRUE(eventually([&] { return helpersAlive().empty() && mountsLeft().empty(); }));
            const ToolRun again = tool({"detach", mountPoint});
            EXPECT_EQ(again.status, 9) << again.err;
            EXPECT_EQ(again.err.find("may be missing"), std::string::npos) << again.err;

            const std::string reopened = attach(image);
            EXPECT_EQ(readFile(reopened + "/synced.txt"), "on disk");
            detach(reopened);
        }
    }
    expectFilesystemClean(image);
}

// A file that exists once it is on disk.
void writeSynced(const std::string &path, const std::string &data)
{
    writeFile(path, data);
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fsync(fd), 0);
    close(fd);
}

// The detach processes of this test that wait for their supervisor's answer.
int detachesWaiting(const std::vector<int> &pids)
{
    return static_cast<int>(std::count_if(pids.begin(), pids.end(), [](int pid) {
        const std::string proc = "/proc/" + std::to_string(pid);
        return readFile(proc + "/cmdline").find(std::string("detach") + '\0') != std::string::npos &&
               readFile(proc + "/wchan").find("unix_stream_read") != std::string::npos;
    }));
}

// Closes of one volume at once, while the first still waits for its
// file-system process to write the volume out (here the disk that holds the
// image, another volume, is held up a moment): every one of them hears that
// the volume closed. The supervisor answered one at a time, and the second
// close found its socket gone and warned that the last changes may be
// missing.
TEST_F(DetachTest, ClosesAtOnceAllHearThatTheVolumeClosed)
{
    const std::string outer = attach(createImageIn(m_root, "Outer", defaultPassphrase, "600m"));
    const std::string image = createImageIn(outer, "Inner");
    const std::string inner = attach(image);
    writeSynced(inner + "/synced.txt", "on disk");

    Leftovers::Stopped disk(Leftovers::filesystemOf(outer));
    std::vector<std::future<ToolRun>> closes;
    for (int i = 0; i < 3; ++i)
        closes.push_back(std::async(std::launch::async, [&] { return tool({"detach", inner}); }));
    ASSERT_TRUE(eventually([&] { return detachesWaiting(helpersAlive()) == 3; }));
    disk.resume();
    for (std::future<ToolRun> &close : closes) {
        const ToolRun run = close.get();
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err.find("may be missing"), std::string::npos) << run.err;
    }
    const std::string reopened = attach(image);
    EXPECT_EQ(readFile(reopened + "/synced.txt"), "on disk");
    detach(reopened);
    detach(outer);
}

// A close whose file-system process is stuck without being stopped: here
// it waits on the disk that holds the image, which is another volume whose
// own process is stopped, as a share or a disk that went away would leave
// it. Two closes at once both wait, and both hear that the volume isn't
// answering once its process has got nowhere for a while; the next close
// hears it at once. A forced close answers within 10 s although the close
// can't end yet. Once the disk answers again the close finishes by itself,
// and the volume opens with what was synced. The supervisor used to serve
// one client at a time and wait without a bound: every one of these waited
// for ever.
TEST_F(DetachTest, AStuckCloseAnswersEveryoneAndAForcedOneWithinSeconds)
{
    // Room for the inner volume to be opened for work.
    const std::string outer = attach(createImageIn(m_root, "Outer", defaultPassphrase, "600m"));
    const std::string image = createImageIn(outer, "Inner");
    const std::vector<std::string> outerMounts = mountsLeft();
    for (const std::string server : {"-server", "-fuse2fs"}) {
        SCOPED_TRACE(server);
        const ToolRun attached = attachWith(image, {server});
        ASSERT_EQ(attached.status, 0) << attached.err;
        const std::string inner = mountPointFromPlist(attached.out);
        writeSynced(inner + "/synced.txt", "on disk");

        Leftovers::Stopped disk(Leftovers::filesystemOf(outer));
        auto first = std::async(std::launch::async, [&] { return tool({"detach", inner}); });
        auto second = std::async(std::launch::async, [&] { return tool({"detach", inner}); });
        for (std::future<ToolRun> *close : {&first, &second}) {
            const ToolRun run = close->get();
            EXPECT_EQ(run.status, 13) << run.err;
            EXPECT_NE(run.err.find("has got nowhere"), std::string::npos) << run.err;
            EXPECT_NE(run.err.find("close --force"), std::string::npos) << run.err;
        }
        const ToolRun third = tool({"detach", inner});
        EXPECT_EQ(third.status, 13) << third.err;
        EXPECT_NE(third.err.find("has got nowhere"), std::string::npos) << third.err;

        const auto started = std::chrono::steady_clock::now();
        const ToolRun forced = tool({"detach", "-force", inner});
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
        EXPECT_EQ(forced.status, 13) << forced.err;
        EXPECT_NE(forced.err.find("isn't answering"), std::string::npos) << forced.err;

        disk.resume();
        EXPECT_TRUE(eventually([&] { return mountsLeft() == outerMounts && helperRunning(image) < 0; }));
        const ToolRun after = tool({"detach", inner});
        EXPECT_EQ(after.status, 9) << after.err;
        EXPECT_EQ(after.err.find("may be missing"), std::string::npos) << after.err;

        const std::string reopened = attach(image);
        EXPECT_EQ(readFile(reopened + "/synced.txt"), "on disk");
        detach(reopened);
    }
    detach(outer);
}

// A forced close of a volume whose process can't be ended yet (it waits in
// the kernel on the disk that holds the image, as above) cuts the
// process's FUSE connection through fusectl where that is mounted, so that
// a program waiting on the volume is let go at once, and the close
// answers within 10 s. Without fusectl the program waits until the disk
// answers again. Either way the volume opens afterwards with what was
// synced.
TEST_F(DetachTest, AForcedCloseCutsTheConnectionOfAProcessThatCantBeEnded)
{
    // Our server as the disk: it takes what the inner volume writes into
    // the kernel's cache, where a wait for it can't be killed.
    const ToolRun outerAttached = attachWith(createImageIn(m_root, "Outer", defaultPassphrase, "600m"), {"-server"});
    ASSERT_EQ(outerAttached.status, 0) << outerAttached.err;
    const std::string outer = mountPointFromPlist(outerAttached.out);
    const std::string image = createImageIn(outer, "Inner");
    const std::vector<std::string> outerMounts = mountsLeft();
    for (const bool withFusectl : {true, false}) {
        const Fusectl fusectl(withFusectl);
        if (fusectl.mounted() != withFusectl)
            continue;
        SCOPED_TRACE(withFusectl ? "with fusectl" : "without fusectl");
        const ToolRun attached = attachWith(image, {"-server"});
        ASSERT_EQ(attached.status, 0) << attached.err;
        const std::string inner = mountPointFromPlist(attached.out);
        writeSynced(inner + "/synced.txt", "on disk");

        // Declared first, so that should the test fail the disk answers
        // again before anything waits for the save to end.
        std::future<int> saving;
        Leftovers::Stopped disk(Leftovers::filesystemOf(outer));
        // A program saving a file: the process now waits on the disk.
        saving = std::async(std::launch::async, [&] {
            const int out = open((inner + "/saving.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            const std::string data = pattern(1 << 16, 3);
            const bool saved = out >= 0 && write(out, data.data(), data.size()) == static_cast<ssize_t>(data.size()) &&
                               fsync(out) == 0;
            const int error = saved ? 0 : errno;
            if (out >= 0)
                close(out);
            return error;
        });
        EXPECT_EQ(saving.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);

        const auto started = std::chrono::steady_clock::now();
        const ToolRun forced = tool({"detach", "-force", inner});
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
        EXPECT_EQ(forced.status, 13) << forced.err;
        EXPECT_NE(forced.err.find("isn't answering"), std::string::npos) << forced.err;
        if (withFusectl) {
            ASSERT_EQ(saving.wait_for(std::chrono::seconds(0)), std::future_status::ready);
            EXPECT_EQ(saving.get(), ECONNABORTED);
        } else {
            EXPECT_EQ(saving.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
        }

        disk.resume();
        if (saving.valid()) {
            EXPECT_NE(saving.get(), 0) << "the volume was closed by force under the save";
        }
        EXPECT_TRUE(eventually([&] { return mountsLeft() == outerMounts && helperRunning(image) < 0; }));
        const std::string reopened = attach(image);
        EXPECT_EQ(readFile(reopened + "/synced.txt"), "on disk");
        detach(reopened);
    }
    detach(outer);
}

// A volume that ends by itself (fuse2fs killed) leaves word of why for the
// next detach. A detach that comes right as the mount vanishes, while the
// supervisor is still clearing up, must hear that word too: before, it
// sometimes found no attachment at all, or one without the word.
TEST_F(DetachTest, DetachAsAVolumeEndsByItselfSaysHowItEnded)
{
    const std::string image = createImage("Photos");
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        const std::string mountPoint = attach(image);
        const int fuse2fs = helperRunning("fuse2fs ");
        ASSERT_GT(fuse2fs, 0);
        kill(fuse2fs, SIGKILL);
        // No pause between the looks: the moment right after is the one.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!mountsLeft().empty() && std::chrono::steady_clock::now() < deadline) {
            const std::vector<std::string> mounts = mountsLeft();
            if (std::find(mounts.begin(), mounts.end(), mountPoint) == mounts.end())
                break;
        }
        // Then a little later each round, to meet every step of the clearing up.
        std::this_thread::sleep_for(std::chrono::microseconds(250 * round));
        const ToolRun run = tool({"detach", mountPoint});
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_NE(run.err.find("closed by itself"), std::string::npos) << run.err;
        ASSERT_TRUE(eventually([&] { return helpersAlive().empty() && mountsLeft().empty(); }));
    }
    detach(attach(image));
}

// What a fuse2fs killed mid-write can leave (an entry whose type its inode
// no longer has, on a filesystem marked unclean) stops e2fsck's preening. An
// opening for work repairs it fully, keeps everything else and says so; a
// pipeline's read-only look still refuses it.
TEST_F(DetachTest, VolumeThatPreeningCantRepairIsRepairedWhenOpenedForWork)
{
    const std::string image = createImage("Photos");
    const std::string mountPoint = attach(image);
    writeFile(mountPoint + "/kept.txt", "on disk");
    writeFile(mountPoint + "/torn.bin", pattern(1 << 20, 7));
    detach(mountPoint);
    const std::string device = attachDevice(image);
    ASSERT_FALSE(device.empty());
    for (const char *request : {"sif /torn.bin mode 020644", "ssv state 0"}) {
        const ToolRun damage = runProgram({"debugfs", "-w", "-R", request, device});
        ASSERT_EQ(damage.status, 0) << damage.err;
    }
    detach(device);

    const ToolRun look = attachWith(image, {"-readonly", "-tied"});
    EXPECT_EQ(look.status, 11) << look.err;
    EXPECT_NE(look.err.find("open the item once, close it, then try again"), std::string::npos) << look.err;
    if (look.status == 0)
        detach(mountPointFromPlist(look.out));

    const ToolRun opened = attachWith(image, {"-grow"});
    ASSERT_EQ(opened.status, 0) << opened.err;
    EXPECT_EQ(plistValue(opened.out, "repaired"), "true");
    const std::string again = mountPointFromPlist(opened.out);
    EXPECT_EQ(readFile(again + "/kept.txt"), "on disk");
    detach(again);
    expectFilesystemClean(image);
}

// New volumes leave their inode tables unwritten (holes in the image). A
// file's inode written into such a block takes the block's other slots
// with it: they must read as zeros, as on a fresh disk, not as what a hole
// decrypts to. Were they noise, a repair that looks past the used inodes
// (a create cut short leaves an entry there) would take the block for
// garbage and clear the file beside them.
TEST_F(DetachTest, RepairKeepsTheFilesBesideInodeSlotsNeverWritten)
{
    const std::string image = createImage("Photos");
    const std::string mountPoint = attach(image);
    // Inodes 1-16 share the table's first block, which mkfs writes; the
    // seventh file's inode (17) is the first of the next block.
    for (int i = 0; i < 7; ++i)
        writeFile(mountPoint + "/file" + std::to_string(i), "kept " + std::to_string(i));
    detach(mountPoint);
    const std::string device = attachDevice(image);
    ASSERT_FALSE(device.empty());
    // Where inode 20, never used, lies: "located at block 31, offset 0x0300".
    const std::string where = runProgram({"debugfs", "-R", "imap <20>", device}).out;
    unsigned long block = 0, offset = 0;
    ASSERT_EQ(std::sscanf(where.c_str() + where.find("at block "), "at block %lu, offset %lx", &block, &offset), 2) << where;
    std::string slot(256, '\x01');
    const int fd = ::open(device.c_str(), O_RDONLY);
    ASSERT_EQ(pread(fd, slot.data(), slot.size(), static_cast<off_t>(block * 4096 + offset)), 256);
    ::close(fd);
    EXPECT_EQ(slot, std::string(256, '\0'));
    for (const char *request : {"ln <40> /cut-short", "ssv state 0"}) {
        const ToolRun damage = runProgram({"debugfs", "-w", "-R", request, device});
        ASSERT_EQ(damage.status, 0) << damage.err;
    }
    detach(device);

    const std::string again = attach(image);
    ASSERT_FALSE(again.empty());
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(readFile(again + "/file" + std::to_string(i)), "kept " + std::to_string(i)) << i;
    detach(again);
    expectFilesystemClean(image);
}

// A supervisor killed outright: its lock goes with it, and the next attach
// or detach clears the dead mounts it left. Detach still fails: the kernel's
// cached writes may never have reached the image.
TEST_F(DetachTest, KilledSupervisorIsClearedUp)
{
    const std::string image = createImage("Photos");
    const std::string mountPoint = attach(image);
    for (int pid : helpersAlive()) {
        if (readFile("/proc/" + std::to_string(pid) + "/cmdline").find("__supervise") != std::string::npos)
            kill(pid, SIGKILL);
    }
    // Right away: detach may meet the supervisor while it is still dying.
    const ToolRun detachRun = tool({"detach", mountPoint});
    EXPECT_NE(detachRun.status, 0);
    EXPECT_NE(detachRun.err.find("last changes may be missing"), std::string::npos) << detachRun.err;
    EXPECT_TRUE(eventually([&] { return helpersAlive().empty() && mountsLeft().empty(); }));
    detach(attach(image));
}

// A supervisor killed while it sets up (a check, a growth, the mount), before
// it recorded where its volume is: its export, still mounted, and the room
// it held on the host are taken back, by attach when attach lives to see it
// die, else by the next sweep.
TEST_F(DetachTest, SupervisorKilledBeforeItsVolumeIsUpLeavesNothingHeld)
{
    const std::string image = createImage("Photos");
    const std::uint64_t before = allocatedBytes(image);
    for (const bool attachDiesToo : {false, true}) {
        SCOPED_TRACE(attachDiesToo ? "attach killed first" : "attach lives");
        unlink(heldMarker("fuse2fs", "started").c_str());
        const std::vector<std::string> everyday = m_extraEnv;
        holdStill("fuse2fs");
        ToolRun run;
        std::thread attaching([&] { run = attachWith(image, {}); });
        const bool mounting = eventually([&] { return access(heldMarker("fuse2fs", "started").c_str(), F_OK) == 0; });
        const int attach = helperRunning(" attach ");
        const int supervisor = helperRunning("__supervise");
        if (mounting && attachDiesToo && attach > 0)
            kill(attach, SIGKILL);
        if (mounting && supervisor > 0)
            kill(supervisor, SIGKILL);
        attaching.join();
        m_extraEnv = everyday;
        ASSERT_TRUE(mounting && attach > 0 && supervisor > 0) << run.err;
        EXPECT_NE(run.status, 0);
        // Once the dead attachment's processes are gone, a sweep (the next
        // attach's, or the next start's) leaves nothing of it; one that
        // came while they still held the image, as attach's own clearing up
        // may on a busy machine, leaves the record for this one.
        EXPECT_TRUE(eventually([&] { return helpersAlive().empty(); }));
        EXPECT_EQ(tool({"sweep"}).status, 0);

        EXPECT_TRUE(mountsLeft().empty()) << mountsLeft().front();
        EXPECT_LT(allocatedBytes(image), before + 4 * 1024 * 1024) << "the room it held is still taken";
        EXPECT_NE(runProgram({"sh", "-c", "ls -d '" + m_runtime + "'/latchkeep/att-*"}).status, 0)
            << "the attachment's directory is left";
    }
    detach(attach(image));
}

// The supervisor serves the volume's device and, as it shuts down, pushes the
// kernel's cached writes of that device out through its own server. Killed
// outright in that moment it must still die: were the push its own request,
// its serving threads would die first and the request would wait forever,
// unkillable, holding the image and every sync() on the machine.
TEST_F(DetachTest, SupervisorKilledWhilePushingCachedWritesStillDies)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: watching the undumpable supervisor's state, and aborting its stuck connection";
    const std::string image = createImage("Photos");
    const std::string device = attachDevice(image);
    ASSERT_FALSE(device.empty());
    // Cached, not yet written: kept open, so that no close writes it back.
    // No other process may inherit it: closing it would wait on the volume.
    const int fd = open(device.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    const unsigned connection = minor(st.st_dev);
    const std::string chunk = pattern(1 << 20, 7);
    for (int i = 0; i < 192; ++i)
        ASSERT_EQ(pwrite(fd, chunk.data(), chunk.size(), off_t(i) << 20), ssize_t(chunk.size()));

    const int supervisor = helperRunning("__supervise");
    ASSERT_GT(supervisor, 0);
    // The detach makes the supervisor push those writes out (and then finds
    // the device busy, which doesn't matter here).
    std::thread detaching([&] { tool({"detach", device}); });
    bool caught = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!caught && std::chrono::steady_clock::now() < deadline) {
        for (int pid : helpersAlive()) {
            if (readFile("/proc/" + std::to_string(pid) + "/wchan") == "request_wait_answer") {
                kill(supervisor, SIGKILL);
                caught = true;
                break;
            }
        }
    }
    // Only its state while it may be stuck: reading its command line, or
    // anything on the volume, could get stuck with it.
    const auto gone = [](int pid) {
        const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
        const std::size_t end = stat.rfind(')');
        return end == std::string::npos || stat.compare(end + 1, 3, " Z ") == 0;
    };
    bool died = false;
    for (int i = 0; i < 500 && !died; ++i) {
        died = gone(supervisor);
        if (!died)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!died) {
        // Free the stuck request (this volume's connection only), or nothing
        // of this test could be cleared; without starting a process, whose
        // end could wait on the volume too.
        mount("fusectl", "/sys/fs/fuse/connections", "fusectl", 0, nullptr);
        const std::string abort = "/sys/fs/fuse/connections/" + std::to_string(connection) + "/abort";
        const int control = open(abort.c_str(), O_WRONLY);
        EXPECT_GE(control, 0) << abort << ": " << std::strerror(errno);
        if (control >= 0) {
            EXPECT_EQ(write(control, "1", 1), 1);
            close(control);
        }
    }
    detaching.join();
    close(fd);
    EXPECT_TRUE(caught) << "the push never showed as a request in flight";
    EXPECT_TRUE(died) << "the supervisor stayed, stuck in its own request";
    EXPECT_TRUE(eventually([&] { return helpersAlive().empty(); }));
    // Nothing of the dead run holds the image any more.
    detach(attachDevice(image));
}

// The disk holding the image fills up while the kernel writes the volume's
// cache back. A lock's own volume holds no room on the host (-tied): nobody
// is left to hear of that failure but detach, which must not report
// success, or the caller would delete the originals.
TEST_F(DetachTest, FullHostDiskFailsTheDetachOfAVolumeThatHoldsNoRoom)
{
    const std::string small = smallDisk("40m");
    if (small.empty())
        GTEST_SKIP() << "needs root to mount a small tmpfs";
    const std::string image = small + "/item.sparseimage";
    const ToolRun made = tool({"create", "-size", "200m", "-encryption", "AES-256", "-stdinpass", "-volname", "Full", "-fs",
                               "APFS", "-type", "SPARSE", image},
                              defaultPassphrase + "\n");
    ASSERT_EQ(made.status, 0) << made.err;
    const ToolRun attached = attachWith(image, {"-tied"});
    ASSERT_EQ(attached.status, 0) << attached.err;
    const std::string mountPoint = mountPointFromPlist(attached.out);
    writeFile(mountPoint + "/big.bin", pattern(60 << 20, 3));
    const ToolRun run = tool({"detach", mountPoint});
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.err.find("No space left on device"), std::string::npos) << run.err;
    EXPECT_TRUE(eventually([&] { return helpersAlive().empty(); }));
}

// fuse2fs exiting with an error after the unmount (its last writes failed)
// is an error a real fuse2fs cannot be made to show on demand: a wrapper
// runs the real one and then reports failure.
TEST_F(DetachTest, FilesystemThatFailsToCloseFailsTheDetach)
{
    const std::string bin = m_root + "/bin";
    ASSERT_EQ(mkdir(bin.c_str(), 0700), 0);
    writeFile(bin + "/fuse2fs", "#!/bin/sh\n" + toolPath("fuse2fs") + " \"$@\"\necho 'fuse2fs: error closing the filesystem' >&2\nexit 1\n");
    ASSERT_EQ(chmod((bin + "/fuse2fs").c_str(), 0700), 0);
    const std::string image = createImage("Photos");
    m_extraEnv = {"PATH=" + bin + ":" + std::getenv("PATH")};
    const std::string mountPoint = attach(image);
    writeFile(mountPoint + "/a.txt", "a");
    const ToolRun run = tool({"detach", mountPoint});
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.err.find("did not close cleanly (fuse2fs: error closing the filesystem)"), std::string::npos) << run.err;
    EXPECT_TRUE(eventually([&] { return helpersAlive().empty() && mountsLeft().empty(); }));
}

TEST_F(DetachTest, AttachAtAChosenMountPoint)
{
    const std::string image = createImage("Photos");
    const std::string chosen = m_root + "/In Place";
    ASSERT_EQ(mkdir(chosen.c_str(), 0755), 0);
    const ToolRun run = tool({"attach", "-stdinpass", "-nobrowse", "-owners", "on", "-mountpoint", chosen, image},
                             defaultPassphrase + "\n");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(mountsLeft().size(), 2u);
    writeFile(chosen + "/here.txt", "in place");
    detach(chosen);
    struct stat st {};
    EXPECT_EQ(stat(chosen.c_str(), &st), 0) << "a chosen mount point is the caller's and stays";
    EXPECT_NE(access((chosen + "/here.txt").c_str(), F_OK), 0);
    const std::string again = attach(image);
    EXPECT_EQ(readFile(again + "/here.txt"), "in place");
    detach(again);
}

// What info lists is what a window starting up shows as open: volumes to
// work in, wherever they are mounted, and neither a pipeline's private check
// volume nor a bare device, nor a volume whose supervisor died.
TEST_F(DetachTest, InfoListsTheVolumesOpenForWork)
{
    const std::string browsed = createImage("Photos");
    const std::string inPlace = createImage("Taxes");
    const std::string privately = createImage("Check");
    const std::string device = createImage("Raw");
    const std::string chosen = m_root + "/Taxes";
    ASSERT_EQ(mkdir(chosen.c_str(), 0755), 0);
    const std::string browsedAt = attach(browsed, true);
    const ToolRun atChosen = tool({"attach", "-stdinpass", "-nobrowse", "-mountpoint", chosen, inPlace},
                                  defaultPassphrase + "\n");
    ASSERT_EQ(atChosen.status, 0) << atChosen.err;
    const std::string privateAt = attach(privately);
    attachDevice(device);

    const ToolRun lines = tool({"info"});
    ASSERT_EQ(lines.status, 0) << lines.err;
    std::vector<std::string> expected = {browsedAt + "\t" + browsed + "\n", chosen + "\t" + inPlace + "\n"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines.out, expected[0] + expected[1]);
    const ToolRun plist = tool({"info", "-plist"});
    ASSERT_EQ(plist.status, 0) << plist.err;
    EXPECT_NE(plist.out.find("<key>image-path</key>"), std::string::npos);
    EXPECT_NE(plist.out.find("<string>" + chosen + "</string>"), std::string::npos);
    EXPECT_EQ(plist.out.find(privateAt), std::string::npos);
    EXPECT_EQ(tool({"info", "-verbose"}).status, 2);

    killSupervisors();
    const ToolRun afterwards = tool({"info"});
    EXPECT_EQ(afterwards.status, 0) << afterwards.err;
    EXPECT_EQ(afterwards.out, "") << "a dead volume is nothing to work in";
    tool({"sweep"});
}

// The folder above a volume's mount point is renamed while it is open (the
// user tidies up their home): the mount goes along, and detach must still
// find and close it there, or it would stay open in the clear for good.
TEST_F(DetachTest, VolumeWhoseParentFolderWasRenamedIsDetachedWhereItIsNow)
{
    const std::string parent = m_root + "/Parent";
    const std::string renamed = m_root + "/Renamed";
    ASSERT_EQ(mkdir(parent.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((parent + "/Photos").c_str(), 0750), 0);
    // The item beside its folder, as when opened in place: it moves too.
    std::string image = parent + "/Photos.latchkeep";
    ASSERT_EQ(rename(createImage("Photos").c_str(), image.c_str()), 0);
    const ToolRun run = tool({"attach", "-stdinpass", "-nobrowse", "-owners", "on", "-mountpoint", parent + "/Photos",
                              image},
                             defaultPassphrase + "\n");
    ASSERT_EQ(run.status, 0) << run.err;
    writeFile(parent + "/Photos/kept.txt", "written before the rename");
    ASSERT_EQ(rename(parent.c_str(), renamed.c_str()), 0) << std::strerror(errno);

    detach(renamed + "/Photos");
    EXPECT_EQ(mountsLeft().size(), 0u);
    struct stat st {};
    ASSERT_EQ(stat((renamed + "/Photos").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u) << "the folder underneath is unsealed where it is now";
    image = renamed + "/Photos.latchkeep";
    const std::string again = attach(image);
    EXPECT_EQ(readFile(again + "/kept.txt"), "written before the rename");
    detach(again);
}

} // namespace

// A volume's processes die (killed, out of memory): the mount vanishes, and
// the directory underneath must not take files in the clear, nor send the
// next attach to "Photos 2".
TEST_F(DetachTest, DirectoryOfAVolumeWhoseProcessesDiedTakesNoFiles)
{
    if (!Leftovers::canSealAsRoot(m_root))
        GTEST_SKIP() << "root, and this file system has no immutable flag: nothing keeps root out of a folder";
    const std::string chosen = m_root + "/In Place";
    for (const bool browse : {true, false}) {
        SCOPED_TRACE(browse ? "~/Vaults" : "-mountpoint");
        const std::string image = createImage(browse ? "Photos" : "Chosen");
        std::string mountPoint = chosen;
        if (browse) {
            mountPoint = attach(image, true);
            ASSERT_EQ(mountPoint, m_home + "/Vaults/Photos");
        } else {
            ASSERT_EQ(mkdir(chosen.c_str(), 0755), 0);
            ASSERT_EQ(attachWith(image, {"-mountpoint", chosen}).status, 0);
        }
        killSupervisors();
        // Its mount goes with fuse2fs, or stays behind dead (fuse2fs ending
        // while its disk is gone): either way it can't be written to.
        ASSERT_TRUE(eventually([&] {
            struct stat st {};
            const std::vector<std::string> mounts = mountsLeft();
            return std::find(mounts.begin(), mounts.end(), mountPoint) == mounts.end() ||
                   (stat(mountPoint.c_str(), &st) != 0 && errno == ENOTCONN);
        }));
        EXPECT_FALSE(Leftovers::canCreateIn(mountPoint));

        // The next start clears what the dead volume left: its mounts, its
        // records, and the sealed directory it made. A directory it was
        // given is its owner's to repair.
        EXPECT_EQ(tool({"sweep"}).status, 0);
        EXPECT_TRUE(mountsLeft().empty());
        EXPECT_EQ(access(mountPoint.c_str(), F_OK) == 0, !browse);
        EXPECT_FALSE(Leftovers::canCreateIn(mountPoint));

        // The next attach takes the same name, or the same given directory.
        const ToolRun again = attachWith(image, browse ? std::vector<std::string>{"browse"}
                                                       : std::vector<std::string>{"-mountpoint", chosen});
        ASSERT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(browse ? mountPointFromPlist(again.out) : chosen, mountPoint);
        detach(mountPoint);
        EXPECT_EQ(access(mountPoint.c_str(), F_OK) == 0, !browse);
        if (!browse) {
            EXPECT_TRUE(Leftovers::canCreateIn(chosen)) << "a proper detach gives the directory back as it was";
        }
    }
}

// -tied: the temporary volume of a lock or a password removal ends with the
// process that made it. Before, a killed lock left it mounted and readable in
// the clear under the runtime directory, with its helpers running.
TEST_F(DetachTest, TiedAttachmentEndsWithItsCaller)
{
    const std::string image = createImage("Temporary");
    const std::string pass = m_root + "/pass";
    const std::string out = m_root + "/attach.plist";
    writeFile(pass, defaultPassphrase + "\n");
    const pid_t caller = fork();
    if (caller == 0) {
        setenv("XDG_RUNTIME_DIR", m_runtime.c_str(), 1);
        setenv("HOME", m_home.c_str(), 1);
        const std::string script = "\"$0\" attach -stdinpass -plist -nobrowse -tied \"$1\" < \"$2\" > \"$3\" && exec sleep 600";
        execl("/bin/sh", "sh", "-c", script.c_str(), toolPath("latchkeep-image").c_str(), image.c_str(), pass.c_str(),
              out.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    ASSERT_TRUE(eventually([&] { return !mountPointFromPlist(readFile(out)).empty(); }));
    const std::string mountPoint = mountPointFromPlist(readFile(out));
    writeFile(mountPoint + "/copy in progress", "x");
    kill(caller, SIGKILL);
    waitpid(caller, nullptr, 0);

    EXPECT_TRUE(eventually([&] { return helpersAlive().empty() && mountsLeft().empty(); }));
    EXPECT_TRUE(eventually([&] { return access(mountPoint.c_str(), F_OK) != 0; }));
    const std::string again = attach(image);
    EXPECT_EQ(readFile(again + "/copy in progress"), "x") << "taken down as a forced detach: the data is whole";
    detach(again);
}
