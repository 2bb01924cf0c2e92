// create -srcfolder: the new volume filled from a folder while it is made.
// What arrives is compared with what cp -a keeps, through the volume as the
// user sees it and, for what fuse2fs doesn't show (nanoseconds, access
// times untouched by any mount), in the file system's own inodes.

#include "ImageToolFixture.h"
#include "TreeAttributes.h"

#include "Ext2fs.h"

#include <algorithm>
#include <csignal>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fts.h>
#include <map>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

namespace {

using FillTest = ImageToolFixture;

using namespace TreeAttributes;

// The inodes of a file system, read with libext2fs on the decrypted device:
// what is stored, whatever a mount shows of it.
class Inodes {
public:
    explicit Inodes(const std::string &device)
    {
        m_error = ext2fs_open(device.c_str(), EXT2_FLAG_64BITS, 0, 0, unix_io_manager, &m_fs);
    }
    ~Inodes()
    {
        if (m_fs)
            ext2fs_close_free(&m_fs);
    }
    bool ok() const { return m_error == 0; }
    bool find(const std::string &relative, ext2_inode_large &inode) const
    {
        ext2_ino_t ino = EXT2_ROOT_INO;
        if (relative != "." && ext2fs_namei(m_fs, EXT2_ROOT_INO, EXT2_ROOT_INO, relative.c_str(), &ino) != 0)
            return false;
        return ext2fs_read_inode_full(m_fs, ino, reinterpret_cast<ext2_inode *>(&inode), sizeof inode) == 0;
    }
    static timespec decode(__u32 seconds, __u32 extra)
    {
        return {static_cast<std::int32_t>(seconds) + (static_cast<time_t>(extra & EXT4_EPOCH_MASK) << 32),
                static_cast<long>(extra >> EXT4_EPOCH_BITS)};
    }

private:
    ext2_filsys m_fs = nullptr;
    errcode_t m_error = 0;
};

// Access and modification times to the nanosecond, as stored.
std::map<std::string, std::string> storedTimes(const std::string &device, const std::vector<WalkedEntry> &entries)
{
    std::map<std::string, std::string> times;
    const Inodes inodes(device);
    EXPECT_TRUE(inodes.ok());
    for (const WalkedEntry &e : entries) {
        ext2_inode_large inode{};
        times[e.relative] = inodes.find(e.relative, inode)
                                ? timeText(Inodes::decode(inode.i_atime, inode.i_atime_extra)) + " " +
                                      timeText(Inodes::decode(inode.i_mtime, inode.i_mtime_extra))
                                : "<missing>";
    }
    return times;
}

std::vector<std::string> createArgs(const std::string &folder, const std::string &image)
{
    return {"create", "-size",     "200m",  "-encryption", "AES-256", "-stdinpass", "-volname", "Tricky",
            "-fs",    "APFS",      "-type", "SPARSE",      "-srcfolder", folder,     image};
}

TEST_F(FillTest, VolumeHoldsWhatCpKeepsToTheNanosecond)
{
    const std::string folder = m_root + "/Tricky";
    makeTrickyFolder(folder);
    // Listing a folder or reading a link moves its access time once (then
    // it is newer than the entry's changes). Times are taken after that
    // and before the tool reads anything.
    walk(folder);
    attributes(folder);
    const std::vector<WalkedEntry> before = walk(folder);
    const std::map<std::string, std::string> expectedTimes = times(before);
    const std::map<std::string, std::string> expected = attributes(folder);

    const std::string image = m_root + "/.Tricky.sparseimage";
    const ToolRun made = tool(createArgs(folder, image), defaultPassphrase + "\n");
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(runProgram({"cryptsetup", "luksDump", image}).status, 0);

    // No mount yet, so nothing has touched a time.
    const std::string device = attachDevice(image);
    ASSERT_FALSE(device.empty());
    EXPECT_TRUE(same(storedTimes(device, before), expectedTimes));
    detach(device);
    expectFilesystemClean(image);

    const std::string mountPoint = attach(image);
    EXPECT_TRUE(same(attributes(mountPoint), expected));
    detach(mountPoint);
}

TEST_F(FillTest, VolumesStartWithoutAnEmptyLostAndFound)
{
    // Made empty, and from a folder; one that brings its own keeps it.
    const std::string empty = createImage("Empty");
    const std::string folder = m_root + "/With";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((folder + "/lost+found").c_str(), 0700), 0);
    writeFile(folder + "/lost+found/#12", "rescued");
    const std::string own = m_root + "/.With.sparseimage";
    ASSERT_EQ(tool(createArgs(folder, own), defaultPassphrase + "\n").status, 0);

    for (const std::string &image : {empty, own}) {
        const std::string mountPoint = attach(image);
        if (image == own)
            EXPECT_EQ(readFile(mountPoint + "/lost+found/#12"), "rescued");
        else
            EXPECT_NE(access((mountPoint + "/lost+found").c_str(), F_OK), 0) << image;
        detach(mountPoint);
        expectFilesystemClean(image);
    }
}

class UserFillTest : public ImageToolFixture {
protected:
    void SetUp() override
    {
        ImageToolFixture::SetUp();
        if (geteuid() != 0)
            GTEST_SKIP() << "trying an ordinary user's fill needs root to become one";
        // The user's own corner of the playground.
        ASSERT_EQ(chmod(m_root.c_str(), 0755), 0);
        m_user = m_root + "/user";
        for (const std::string &dir : {m_user, m_user + "/run", m_user + "/home"}) {
            ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
            ASSERT_EQ(chown(dir.c_str(), kNobody, kNobody), 0);
        }
        ASSERT_EQ(chmod(m_user.c_str(), 0755), 0);
    }

    // The real tool, run as the ordinary user "nobody" (in no group).
    ToolRun asUser(const std::vector<std::string> &argv, const std::string &stdinText = {}) const
    {
        std::vector<std::string> full{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        full.insert(full.end(), argv.begin(), argv.end());
        return runProgram(full, stdinText, {"XDG_RUNTIME_DIR=" + m_user + "/run", "HOME=" + m_user + "/home"});
    }
    // latchkeep-image with args, as that user.
    ToolRun toolAsUser(const std::vector<std::string> &args, const std::string &stdinText = {}) const
    {
        std::vector<std::string> argv{toolPath("latchkeep-image")};
        argv.insert(argv.end(), args.begin(), args.end());
        return asUser(argv, stdinText);
    }

    std::string m_user;
};

// An ordinary user's volume has what cp -a run by that user would give:
// their own owner where the original can't be kept, and then no set-id or
// sticky bits.
TEST_F(UserFillTest, OwnersAreWhatCpGivesAnOrdinaryUser)
{
    const std::string folder = m_user + "/Mixed";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    struct Entry {
        const char *name;
        uid_t uid;
        gid_t gid;
        mode_t mode;
    };
    const Entry entries[] = {
        {"root's setuid", 0, 0, 04755},
        {"own setgid", kNobody, kNobody, 06755},
        {"own, foreign group", kNobody, 0, 02644},
        {"foreign sticky folder", 1234, 1234, 01777},
        {"foreign set-id folder", 0, 0, 07755},
    };
    for (const Entry &e : entries) {
        const std::string path = folder + "/" + e.name;
        if (std::string(e.name).find("folder") != std::string::npos)
            ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        else
            writeFile(path, e.name);
        ASSERT_EQ(chown(path.c_str(), e.uid, e.gid), 0);
        ASSERT_EQ(chmod(path.c_str(), e.mode), 0);
    }
    const std::string copied = m_user + "/copied";
    ASSERT_EQ(asUser({"cp", "-a", "-T", "--", folder, copied}).status, 0);

    const std::string image = m_user + "/.Mixed.sparseimage";
    const ToolRun run = toolAsUser(createArgs(folder, image), defaultPassphrase + "\n");
    ASSERT_EQ(run.status, 0) << run.err;

    // Read as root, straight from the inodes: the user's mount is theirs alone.
    const std::string device = attachDevice(image);
    ASSERT_FALSE(device.empty());
    {
        const Inodes inodes(device);
        ASSERT_TRUE(inodes.ok());
        for (const WalkedEntry &e : walk(copied)) {
            ext2_inode_large inode{};
            ASSERT_TRUE(inodes.find(e.relative, inode)) << e.relative;
            EXPECT_EQ(inode_uid(inode), e.st.st_uid) << e.relative;
            EXPECT_EQ(inode_gid(inode), e.st.st_gid) << e.relative;
            // coreutils 9.1 (Debian 12) keeps the sticky bit of a folder it
            // can't keep the owner of; 9.7 drops it, as the fill does.
            struct stat original {};
            ASSERT_EQ(lstat((folder + "/" + e.relative).c_str(), &original), 0) << e.relative;
            mode_t mode = e.st.st_mode;
            if (S_ISDIR(mode) && original.st_uid != kNobody)
                mode &= ~S_ISVTX;
            EXPECT_EQ(inode.i_mode, mode) << e.relative;
        }
    }
    detach(device);
    expectFilesystemClean(image);
}

// What can't be copied is refused before anything is made, naming the entry.
TEST_F(UserFillTest, WhatCantBeCopiedIsRefusedByName)
{
    struct Case {
        const char *what;
        bool asRoot;
        std::function<void(const std::string &)> arrange;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"an unreadable file", false,
         [](const std::string &f) {
             ASSERT_EQ(mkdir((f + "/deep").c_str(), 0755), 0);
             writeFile(f + "/deep/secret", "s");
             ASSERT_EQ(chmod((f + "/deep/secret").c_str(), 0), 0);
         },
         "\"deep/secret\" can't be read: Permission denied"},
        {"an unreadable folder", false,
         [](const std::string &f) { ASSERT_EQ(mkdir((f + "/closed").c_str(), 0), 0); },
         "\"closed\" can't be read: Permission denied"},
        {"a device file", false,
         [](const std::string &f) { ASSERT_EQ(mknod((f + "/zero").c_str(), S_IFCHR | 0666, makedev(1, 5)), 0); },
         "\"zero\" is a device file, which only the administrator can copy."},
        {"a file named lost+found", true, [](const std::string &f) { writeFile(f + "/lost+found", "mine"); },
         "\"lost+found\" at the top of the folder isn't a folder"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = m_user + "/Folder" + std::to_string(n++);
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        writeFile(folder + "/fine", "fine");
        c.arrange(folder);
        const std::string image = m_user + "/.image.sparseimage";
        const ToolRun run = c.asRoot ? tool(createArgs(folder, image), defaultPassphrase + "\n")
                                     : toolAsUser(createArgs(folder, image), defaultPassphrase + "\n");
        EXPECT_EQ(run.status, 12) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_NE(access(image.c_str(), F_OK), 0) << "no image is left";
        EXPECT_EQ(readFile(folder + "/fine"), "fine");
    }
}

// A create stopped while mkfs fills the volume tells mkfs at once (a large
// folder takes minutes, all wasted on an image that goes anyway), and one
// killed outright takes mkfs with it; the export it left mounted, dead, is
// taken down by the next sweep.
TEST_F(FillTest, StoppedOrKilledCreateLeavesNothingRunningOrMounted)
{
    const std::string folder = m_root + "/Folder";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    writeFile(folder + "/file", "data");
    holdStill("mkfs.ext4");
    for (const int signal : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(strsignal(signal));
        unlink(heldMarker("mkfs.ext4", "started").c_str());
        unlink(heldMarker("mkfs.ext4", "stopped").c_str());
        const std::string image = m_root + "/.Folder" + std::to_string(signal) + ".sparseimage";
        ToolRun run;
        std::thread creating([&] { run = tool(createArgs(folder, image), defaultPassphrase + "\n"); });
        const bool filling = eventually([&] { return access(heldMarker("mkfs.ext4", "started").c_str(), F_OK) == 0; });
        const int create = helperRunning(" create ");
        if (filling && create > 0)
            kill(create, signal);
        creating.join();
        ASSERT_TRUE(filling && create > 0) << run.err;

        EXPECT_NE(run.status, 0);
        EXPECT_TRUE(eventually([&] { return access(heldMarker("mkfs.ext4", "stopped").c_str(), F_OK) == 0; }))
            << "mkfs was never told to stop";
        if (signal == SIGTERM) {
            EXPECT_NE(run.err.find("Interrupted; the image was not created"), std::string::npos) << run.err;
            EXPECT_NE(access(image.c_str(), F_OK), 0) << "no image is left";
        } else {
            EXPECT_EQ(tool({"sweep"}).status, 0);
        }
        EXPECT_TRUE(eventually([&] { return helpersAlive().empty(); }));
        EXPECT_TRUE(mountsLeft().empty()) << mountsLeft().front();
        EXPECT_NE(runProgram({"sh", "-c", "ls -d '" + m_runtime + "'/latchkeep/create-*"}).status, 0)
            << "the create's directory is left";
    }
}

// The disk that holds the image fills while the folder is copied in: the
// message says so, and the half-made image goes.
TEST_F(FillTest, FullDiskEndsTheFillWithItsReasonAndNoImage)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a small disk needs root";
    const std::string disk = m_root + "/small disk";
    ASSERT_EQ(mkdir(disk.c_str(), 0700), 0);
    ASSERT_EQ(runProgram({"mount", "-t", "tmpfs", "-o", "size=40m", "tmpfs", disk}).status, 0);
    struct Unmount {
        std::string disk;
        ~Unmount() { runProgram({"umount", "-l", disk}); }
    } unmount{disk};

    const std::string folder = m_root + "/Big";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    writeFile(folder + "/random", pattern(30 * 1000 * 1000, 3));
    const std::string image = disk + "/.Big.sparseimage";
    const ToolRun run = tool(createArgs(folder, image), defaultPassphrase + "\n");
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.err.find("The disk holding the image is full (No space left on device)"), std::string::npos)
        << run.err;
    EXPECT_NE(access(image.c_str(), F_OK), 0) << "no image is left";
}

} // namespace
