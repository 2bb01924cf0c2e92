// create -srcfolder: the new volume filled from a folder while it is made.
// What arrives is compared with what cp -a keeps, through the volume as the
// user sees it and, for what fuse2fs doesn't show (nanoseconds, access
// times untouched by any mount), in the file system's own inodes.

#include "ImageToolFixture.h"

#include <ext2fs/ext2fs.h>

#include <algorithm>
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
#include <unistd.h>

namespace {

using FillTest = ImageToolFixture;

constexpr uid_t kNobody = 65534;

void setTimes(const std::string &path, timespec accessed, timespec modified)
{
    const timespec times[2] = {accessed, modified};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path << ": " << std::strerror(errno);
}

// A POSIX access-control list as the kernel hands it to setxattr.
std::string acl(std::initializer_list<std::tuple<std::uint16_t, std::uint16_t, std::uint32_t>> entries)
{
    std::string bytes(4, '\0');
    bytes[0] = 2;  // version
    for (const auto &[tag, perm, id] : entries) {
        char entry[8];
        std::memcpy(entry, &tag, 2);
        std::memcpy(entry + 2, &perm, 2);
        std::memcpy(entry + 4, &id, 4);
        bytes.append(entry, 8);
    }
    return bytes;
}

void xattr(const std::string &path, const char *name, const std::string &value)
{
    ASSERT_EQ(lsetxattr(path.c_str(), name, value.data(), value.size(), 0), 0) << path << " " << name << ": "
                                                                             << std::strerror(errno);
}

// Everything cp -a keeps, in one folder: names with a line feed, both
// Unicode forms of one letter and a leading dash, hard links across
// folders, extended attributes and ACLs (on the folder itself too), a
// sparse file and one whose holes leave more extents than an inode holds,
// a fifo, a socket, a device, a folder of 1 500 files, set-id and sticky
// modes, foreign owners, short, long and dangling links, and times with
// nanoseconds before 1970, in the 1980s and past 2038.
void makeTrickyFolder(const std::string &root)
{
    const timespec old{478760767, 123456789};  // 1985
    ASSERT_EQ(mkdir(root.c_str(), 0750), 0);
    for (const char *dir : {"/sub", "/sub/deeper", "/many", "/acl dir", "/sticky"})
        ASSERT_EQ(mkdir((root + dir).c_str(), 0755), 0);
    writeFile(root + "/line\nfeed", "lf");
    writeFile(root + "/caf\xC3\xA9", "composed");     // é as one letter
    writeFile(root + "/cafe\xCC\x81", "decomposed");  // e and a combining accent
    writeFile(root + "/-leading dash", "dash");
    writeFile(root + "/linked", "two names");
    ASSERT_EQ(link((root + "/linked").c_str(), (root + "/sub/deeper/linked too").c_str()), 0);
    xattr(root + "/linked", "user.colour", "blue");
    xattr(root + "/linked", "system.posix_acl_access",
          acl({{0x01, 6, ~0u}, {0x02, 4, kNobody}, {0x04, 4, ~0u}, {0x10, 4, ~0u}, {0x20, 4, ~0u}}));
    xattr(root + "/acl dir", "system.posix_acl_default",
          acl({{0x01, 7, ~0u}, {0x02, 5, kNobody}, {0x04, 5, ~0u}, {0x10, 5, ~0u}, {0x20, 5, ~0u}}));
    xattr(root, "user.top", "the folder's own");
    {
        // 50 MB with two small islands of data, and 40 islands one hole apart.
        const int sparse = open((root + "/sparse").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_EQ(ftruncate(sparse, 50 * 1000 * 1000), 0);
        ASSERT_EQ(pwrite(sparse, "data", 4, 10 * 1000 * 1000), 4);
        ASSERT_EQ(pwrite(sparse, "tail", 4, 50 * 1000 * 1000 - 4), 4);
        close(sparse);
        const int islands = open((root + "/islands").c_str(), O_WRONLY | O_CREAT, 0644);
        for (int i = 0; i < 40; ++i) {
            const std::string block = pattern(4096, static_cast<unsigned>(i));
            ASSERT_EQ(pwrite(islands, block.data(), block.size(), static_cast<off_t>(i) * 3 * 4096), 4096);
        }
        close(islands);
    }
    ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0640), 0);
    {
        const int s = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string socketPath = root + "/socket";
        ASSERT_LT(socketPath.size(), sizeof address.sun_path);
        std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
        ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address), 0) << std::strerror(errno);
        close(s);
    }
    if (geteuid() == 0) {
        ASSERT_EQ(mknod((root + "/null device").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    }
    for (int i = 0; i < 1500; ++i)
        writeFile(root + "/many/" + std::to_string(i), std::to_string(i));
    for (const auto &[name, mode] : {std::pair{"/setuid", 04755}, std::pair{"/setgid", 02750}}) {
        writeFile(root + name, name);
        if (geteuid() == 0) {
            ASSERT_EQ(chown((root + name).c_str(), 1234, 5678), 0);
        }
        ASSERT_EQ(chmod((root + name).c_str(), static_cast<mode_t>(mode)), 0);
    }
    ASSERT_EQ(chmod((root + "/sticky").c_str(), 01777), 0);
    ASSERT_EQ(symlink("linked", (root + "/short link").c_str()), 0);
    ASSERT_EQ(symlink(std::string(100, 'x').c_str(), (root + "/sub/long dangling link").c_str()), 0);
    writeFile(root + "/1960", "");
    setTimes(root + "/1960", {-315619200, 500000000}, {-315619200, 500000000});
    writeFile(root + "/2100", "");
    setTimes(root + "/2100", {4102444800, 250000000}, {4102444800, 750000000});
    setTimes(root + "/linked", old, old);
    setTimes(root + "/short link", old, {old.tv_sec, 1});
    setTimes(root + "/sub/deeper", old, old);
    setTimes(root, {981173106, 789000000}, {981173106, 789000000});
}

struct WalkedEntry {
    std::string relative;
    struct stat st;
    std::string path;
};

// Every entry with its lstat, taken before anything below it is read.
std::vector<WalkedEntry> walk(const std::string &root)
{
    std::vector<WalkedEntry> out;
    char *paths[] = {const_cast<char *>(root.c_str()), nullptr};
    FTS *fts = fts_open(paths, FTS_PHYSICAL | FTS_NOCHDIR, nullptr);
    while (FTSENT *entry = fts ? fts_read(fts) : nullptr) {
        if (entry->fts_info == FTS_DP)
            continue;
        const std::string relative = entry->fts_level == 0 ? "." : std::string(entry->fts_path + root.size() + 1);
        if (relative == "lost+found")
            ADD_FAILURE() << "an empty lost+found in " << root;
        out.push_back({relative, *entry->fts_statp, entry->fts_path});
    }
    if (fts)
        fts_close(fts);
    return out;
}

std::string xattrs(const std::string &path)
{
    char names[4096];
    const ssize_t length = llistxattr(path.c_str(), names, sizeof names);
    std::vector<std::string> list;
    for (ssize_t at = 0; at < length; at += static_cast<ssize_t>(std::strlen(names + at)) + 1)
        list.emplace_back(names + at);
    std::sort(list.begin(), list.end());
    std::string text;
    for (const std::string &name : list) {
        char value[4096];
        const ssize_t n = lgetxattr(path.c_str(), name.c_str(), value, sizeof value);
        text += " " + name + "=" + std::to_string(std::hash<std::string>()(std::string(value, n > 0 ? n : 0)));
    }
    return text;
}

// Reads a file without moving its access time where the caller may.
std::string content(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_NOATIME | O_CLOEXEC);
    if (fd < 0)
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::string data;
    char buffer[65536];
    ssize_t n;
    while (fd >= 0 && (n = read(fd, buffer, sizeof buffer)) > 0)
        data.append(buffer, static_cast<std::size_t>(n));
    if (fd >= 0)
        close(fd);
    return data;
}

// Each entry's kind, mode, owner, links, size, holes, device, link target,
// attributes, content and modification time (whole seconds: fuse2fs shows
// no more), hard links named by the first path of their inode.
std::map<std::string, std::string> attributes(const std::string &root)
{
    std::map<std::string, std::string> shot;
    std::map<ino_t, std::string> firstName;
    const std::vector<WalkedEntry> entries = walk(root);
    for (const WalkedEntry &e : entries) {
        std::ostringstream d;
        d << std::oct << e.st.st_mode << std::dec << " " << e.st.st_uid << ":" << e.st.st_gid << " links "
          << (S_ISDIR(e.st.st_mode) ? 0 : e.st.st_nlink) << " mtime " << e.st.st_mtim.tv_sec;
        if (S_ISREG(e.st.st_mode)) {
            d << " size " << e.st.st_size << (e.st.st_blocks * 512 < e.st.st_size ? " with holes" : "");
            const auto [first, isNew] = firstName.emplace(e.st.st_ino, e.relative);
            if (!isNew)
                d << " same as " << first->second;
        }
        if (S_ISLNK(e.st.st_mode)) {
            char target[4096];
            const ssize_t n = readlink(e.path.c_str(), target, sizeof target);
            d << " -> " << std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0);
        }
        if (S_ISCHR(e.st.st_mode) || S_ISBLK(e.st.st_mode))
            d << " device " << major(e.st.st_rdev) << "," << minor(e.st.st_rdev);
        d << xattrs(e.path);
        shot[e.relative] = d.str();
    }
    for (const WalkedEntry &e : entries)
        if (S_ISREG(e.st.st_mode))
            shot[e.relative] += " content " + std::to_string(std::hash<std::string>()(content(e.path)));
    return shot;
}

::testing::AssertionResult same(const std::map<std::string, std::string> &actual,
                                const std::map<std::string, std::string> &expected)
{
    std::ostringstream differences;
    std::map<std::string, std::string> all = actual;
    all.insert(expected.begin(), expected.end());
    for (const auto &[key, unused] : all) {
        const auto a = actual.find(key);
        const auto e = expected.find(key);
        const std::string got = a == actual.end() ? "<absent>" : a->second;
        const std::string want = e == expected.end() ? "<absent>" : e->second;
        if (got != want)
            differences << "  " << key << ": " << got << "\n    expected " << want << "\n";
    }
    if (differences.str().empty())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "trees differ:\n" << differences.str();
}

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

std::string timeText(const timespec &t) { return std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec); }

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

std::map<std::string, std::string> sourceTimes(const std::vector<WalkedEntry> &entries)
{
    std::map<std::string, std::string> times;
    for (const WalkedEntry &e : entries)
        times[e.relative] = timeText(e.st.st_atim) + " " + timeText(e.st.st_mtim);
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
    const std::map<std::string, std::string> expectedTimes = sourceTimes(before);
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
    std::vector<std::string> args{toolPath("latchkeep-image")};
    for (const std::string &a : createArgs(folder, image))
        args.push_back(a);
    const ToolRun run = asUser(args, defaultPassphrase + "\n");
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
            EXPECT_EQ(inode.i_mode, e.st.st_mode) << e.relative;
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
        std::vector<std::string> args{toolPath("latchkeep-image")};
        for (const std::string &a : createArgs(folder, image))
            args.push_back(a);
        const ToolRun run = c.asRoot ? tool(createArgs(folder, image), defaultPassphrase + "\n")
                                     : asUser(args, defaultPassphrase + "\n");
        EXPECT_EQ(run.status, 12) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_NE(access(image.c_str(), F_OK), 0) << "no image is left";
        EXPECT_EQ(readFile(folder + "/fine"), "fine");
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
