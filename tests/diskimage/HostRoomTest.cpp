// The room a volume has, and what the disk holding its image can give it:
// a write the volume accepts must never be lost to a full host disk.

#include "ImageToolFixture.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

constexpr std::uint64_t MiB = 1024 * 1024;

class HostRoomTest : public ImageToolFixture {
protected:
    // Puts a file into the volume through a lock's kind of attachment,
    // which holds no room.
    void putFile(const std::string &image, const std::string &name, const std::string &data)
    {
        const ToolRun run = attachWith(image, {"-tied"});
        ASSERT_EQ(run.status, 0) << run.err;
        const std::string mountPoint = mountPointFromPlist(run.out);
        writeFile(mountPoint + "/" + name, data);
        detach(mountPoint);
    }
    static std::uint64_t sizeOf(const std::string &path)
    {
        struct stat st {};
        return stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    }
    static std::uint64_t freeBytes(const std::string &path)
    {
        struct statvfs st {};
        return statvfs(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize : 0;
    }
    // Takes every free byte of the host.
    void fill(const std::string &disk)
    {
        const ToolRun run = runProgram({"fallocate", "-l", std::to_string(freeBytes(disk)), disk + "/filler"});
        ASSERT_EQ(run.status, 0) << run.err;
        ASSERT_LT(freeBytes(disk), MiB);
    }
};

// The host disk fills up while the volume is open. Before, cp into the
// volume succeeded, detach failed with "No space left on device" and the
// file came back garbage after its first MiB: the writeback cache had taken
// writes the host then refused.
TEST_F(HostRoomTest, HeldRoomOutlastsAHostThatFillsUp)
{
    const std::string disk = smallDisk("320m");
    if (disk.empty())
        GTEST_SKIP() << "needs root for a small file system of its own";
    const std::string image = createImageIn(disk, "Room");
    const std::string kept = pattern(8 * MiB, 1);
    putFile(image, "kept.bin", kept);
    const std::uint64_t before = allocatedBytes(image);

    const ToolRun run = attachWith(image, {});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(plistValue(run.out, "writable"), "true");
    const std::string mountPoint = mountPointFromPlist(run.out);
    EXPECT_GE(allocatedBytes(image), sizeOf(image) - MiB) << "the whole image is held on the host";

    fill(disk);
    const std::string data = pattern(100 * MiB, 2);
    writeFile(m_root + "/data.bin", data);
    const ToolRun copied = runProgram({"cp", m_root + "/data.bin", mountPoint + "/data.bin"});
    EXPECT_EQ(copied.status, 0) << copied.err;
    detach(mountPoint);
    ASSERT_EQ(unlink((disk + "/filler").c_str()), 0);
    // What the volume didn't fill goes back to the host.
    EXPECT_LT(allocatedBytes(image), before + data.size() + 16 * MiB);

    const std::string again = attach(image);
    EXPECT_EQ(readFile(again + "/kept.bin"), kept);
    EXPECT_TRUE(readFile(again + "/data.bin") == data) << "the copy came back as it was written";
    detach(again);
    expectFilesystemClean(image);
}

// Without the room for all the volume may take, it opens read-only: the data
// stays readable, and what can't be stored fails in the program writing it.
TEST_F(HostRoomTest, HostWithoutTheRoomOpensReadOnly)
{
    const std::string disk = smallDisk("120m");
    if (disk.empty())
        GTEST_SKIP() << "needs root for a small file system of its own";
    const std::string image = createImageIn(disk, "Room");
    putFile(image, "kept.txt", "still here");
    const std::uint64_t before = allocatedBytes(image);

    const ToolRun run = attachWith(image, {"browse"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(plistValue(run.out, "writable"), "false");
    EXPECT_GT(std::stoull(plistValue(run.out, "room-needed")), std::stoull(plistValue(run.out, "room-available")));
    EXPECT_NE(run.err.find("mounted read-only"), std::string::npos) << run.err;
    const std::string mountPoint = mountPointFromPlist(run.out);
    EXPECT_EQ(readFile(mountPoint + "/kept.txt"), "still here");
    errno = 0;
    EXPECT_LT(open((mountPoint + "/new.txt").c_str(), O_WRONLY | O_CREAT, 0644), 0);
    EXPECT_EQ(errno, EROFS);
    detach(mountPoint);
    EXPECT_EQ(allocatedBytes(image), before) << "nothing is left held";
}

// A host file system that can't allocate ahead (no fallocate): the volume
// is writable while the host has the room for it at the start, read-only
// when it hasn't.
TEST_F(HostRoomTest, HostThatCantHoldTheRoomNeedsItFreeToBeWritable)
{
    struct Case {
        std::string size;
        std::string writable;
    };
    for (const Case &c : {Case{"300m", "true"}, Case{"120m", "false"}}) {
        SCOPED_TRACE(c.size);
        const std::string disk = ext2Disk(c.size);
        if (disk.empty())
            GTEST_SKIP() << "needs root and a loop device for an ext2 file system of its own";
        const std::string image = createImageIn(disk, "Room");
        const std::uint64_t before = allocatedBytes(image);
        const ToolRun run = attachWith(image, {});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(plistValue(run.out, "writable"), c.writable);
        EXPECT_EQ(allocatedBytes(image), before) << "nothing could be held";
        detach(mountPointFromPlist(run.out));
    }
}

// A supervisor killed while it held the room can't give it back; the next
// clearing of dead attachments (any attach, or sweep at the next start)
// does, once nothing holds the image any more, and the image is whole. A
// sweep that comes while the dead volume's server still writes the image
// out leaves the record for the next one.
TEST_F(HostRoomTest, RoomHeldByAKilledSupervisorIsGivenBackByTheNextSweep)
{
    const std::string image = createImage("Room");
    putFile(image, "kept.txt", "kept");
    const std::uint64_t before = allocatedBytes(image);
    attach(image);
    ASSERT_GE(allocatedBytes(image), sizeOf(image) - MiB);
    const int held = open(image.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_SH | LOCK_NB), -1) << "the attachment doesn't hold its image";
    killSupervisors();
    ASSERT_TRUE(eventually([&] { return helpersAlive().empty() && flock(held, LOCK_EX | LOCK_NB) == 0; }))
        << "the dead attachment's processes still hold the image";

    // Still held (as by a volume server that takes long to write it out):
    // the sweep waits a while, then leaves the record, and the room, for
    // the next sweep.
    EXPECT_EQ(tool({"sweep"}).status, 0);
    EXPECT_GE(allocatedBytes(image), sizeOf(image) - MiB);
    EXPECT_EQ(runProgram({"sh", "-c", "ls -d '" + m_runtime + "'/latchkeep/att-*"}).status, 0)
        << "the dead attachment's record went with its room still held";
    flock(held, LOCK_UN);
    close(held);

    EXPECT_EQ(tool({"sweep"}).status, 0);
    EXPECT_LT(allocatedBytes(image), before + 4 * MiB);
    const std::string again = attach(image);
    EXPECT_EQ(readFile(again + "/kept.txt"), "kept");
    detach(again);
    expectFilesystemClean(image);
}

// A volume opened for work with little room left grows first, as far as the
// host affords beside the room it holds and a reserve; the whole grown image
// is held, so its free space is room the host really has.
TEST_F(HostRoomTest, CrampedVolumeGrowsWithinWhatTheHostAffords)
{
    struct Case {
        std::string disk;  // "" for the test's own directory on the real disk
        bool grows;
        std::uint64_t leastRoom, mostRoom;
    };
    const std::vector<Case> cases{
        {"", true, 1024 * MiB, 1200 * MiB},
        {"640m", true, 300 * MiB, 420 * MiB},
        {"260m", false, 160 * MiB, 180 * MiB},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.disk.empty() ? "real disk" : c.disk);
        const std::string dir = c.disk.empty() ? m_root : smallDisk(c.disk);
        if (dir.empty()) {
            std::printf("note: no small file system without root; the %s row is left out\n", c.disk.c_str());
            continue;
        }
        const std::string image = createImageIn(dir, "Grow" + c.disk);
        const std::string kept = pattern(3 * MiB, 4);
        putFile(image, "kept.bin", kept);

        const ToolRun run = attachWith(image, {"-grow"});
        ASSERT_EQ(run.status, 0) << run.err;
        const std::string mountPoint = mountPointFromPlist(run.out);
        EXPECT_EQ(plistValue(run.out, "writable"), "true");
        EXPECT_EQ(!plistValue(run.out, "grown-to").empty(), c.grows) << run.out;
        const std::uint64_t room = freeBytes(mountPoint);
        EXPECT_GE(room, c.leastRoom);
        EXPECT_LE(room, c.mostRoom);
        EXPECT_GE(allocatedBytes(image), sizeOf(image) - MiB) << "all of it held";
        EXPECT_TRUE(readFile(mountPoint + "/kept.bin") == kept);
        detach(mountPoint);
        expectFilesystemClean(image);
        unlink(image.c_str());
    }
}

// A growth that dies half-way (resize2fs killed, the machine going down)
// can leave the volume needing more than e2fsck's preening. Before, the
// opening then failed with e2fsck's own words, "(i.e., without -a or -p
// options)", and the volume stayed out of reach; now it is repaired as after
// any unclean end, says so, and what the repair rescued is the owner's.
TEST_F(HostRoomTest, AGrowthKilledHalfWayIsRepairedAtOnce)
{
    const std::string image = createImage("Grow");
    putFile(image, "kept.bin", "kept before the growth");
    // Dies as a killed resize2fs would, with the file's entry gone.
    const std::string dir = m_root + "/tools";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    writeFile(dir + "/resize2fs", "#!/bin/sh\nPATH=\"$PATH:/usr/sbin:/sbin\" debugfs -w -R 'unlink /kept.bin' \"$2\" >/dev/null 2>&1\nkill -9 $$\n");
    ASSERT_EQ(chmod((dir + "/resize2fs").c_str(), 0700), 0);
    const std::vector<std::string> everyday = m_extraEnv;
    m_extraEnv.push_back("PATH=" + dir + ":" + std::getenv("PATH"));
    const ToolRun run = attachWith(image, {"-grow"});
    m_extraEnv = everyday;

    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err.find("without -a or -p"), std::string::npos) << run.err;
    EXPECT_EQ(plistValue(run.out, "repaired"), "true") << run.out;
    EXPECT_EQ(plistValue(run.out, "rescued"), "1") << run.out;
    const std::string mountPoint = mountPointFromPlist(run.out);
    const ToolRun rescued = runProgram({"sh", "-c", "cat \"$1\"/lost+found/*", "sh", mountPoint});
    EXPECT_EQ(rescued.out, "kept before the growth");
    detach(mountPoint);
    expectFilesystemClean(image);
}

} // namespace

// An image on a disk that can't be written is served read-only as it is,
// even one whose filesystem wasn't closed properly (no repair can be
// written there): its files can still be copied off, and the file stays.
TEST_F(HostRoomTest, ImageOnAReadOnlyDiskMountsReadOnlyAsItIs)
{
    const std::string disk = smallDisk("600m");
    if (disk.empty())
        GTEST_SKIP() << "needs root for a small file system of its own";
    for (const bool unclean : {false, true}) {
        SCOPED_TRACE(unclean ? "not closed properly" : "clean");
        const std::string image = disk + "/Archive" + std::to_string(unclean) + ".sparseimage";
        ASSERT_EQ(runProgram({"cp", "--sparse=always", createImage("Archive" + std::to_string(unclean)), image}).status, 0);
        const std::string mountPoint = attach(image);
        writeFile(mountPoint + "/notes.txt", "kept");
        detach(mountPoint);
        if (unclean) {
            const std::string device = attachDevice(image);
            ASSERT_EQ(runProgram({"debugfs", "-w", "-R", "ssv state 0", device}).status, 0);
            detach(device);
        }
        const std::string before = readFile(image);
        ASSERT_EQ(runProgram({"mount", "-o", "remount,ro", disk}).status, 0);

        const ToolRun opened = attachWith(image, {"-grow"});
        EXPECT_EQ(opened.status, 0) << opened.err;
        EXPECT_EQ(plistValue(opened.out, "image-read-only"), "true");
        EXPECT_EQ(plistValue(opened.out, "writable"), "false");
        const std::string again = mountPointFromPlist(opened.out);
        EXPECT_EQ(readFile(again + "/notes.txt"), "kept");
        if (!again.empty())
            detach(again);
        ASSERT_EQ(runProgram({"mount", "-o", "remount,rw", disk}).status, 0);
        EXPECT_TRUE(readFile(image) == before) << "the image changed";
    }
}
