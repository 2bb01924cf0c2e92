#include "ImageToolFixture.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using DetachTest = ImageToolFixture;

// Waits for a condition the tool brings about asynchronously, up to 20 s.
template <typename Condition>
bool eventually(Condition condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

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

// The disk holding the image fills up while the kernel writes the volume's
// cache back: nobody is left to hear of that failure but detach, which must
// not report success, or the caller would delete the originals.
TEST_F(DetachTest, FullHostDiskFailsTheDetach)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to mount a small tmpfs";
    const std::string small = m_root + "/small";
    ASSERT_EQ(mkdir(small.c_str(), 0700), 0);
    ASSERT_EQ(runProgram({"mount", "-t", "tmpfs", "-o", "size=40m", "tmpfs", small}).status, 0);
    const std::string image = small + "/item.sparseimage";
    const ToolRun made = tool({"create", "-size", "200m", "-encryption", "AES-256", "-stdinpass", "-volname", "Full", "-fs",
                               "APFS", "-type", "SPARSE", image},
                              defaultPassphrase + "\n");
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string mountPoint = attach(image);
    writeFile(mountPoint + "/big.bin", pattern(60 << 20, 3));
    const ToolRun run = tool({"detach", mountPoint});
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.err.find("No space left on device"), std::string::npos) << run.err;
    EXPECT_TRUE(eventually([&] { return helpersAlive().empty(); }));
    runProgram({"umount", "-l", small});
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

} // namespace
