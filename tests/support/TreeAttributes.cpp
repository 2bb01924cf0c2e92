/*
 * Builds a folder full of entries that are hard to copy faithfully, and describes any tree as text
 * so that two can be compared. makeTrickyFolder fills the folder; walk lists a tree with the stat
 * of each entry; attributes turns such a list into one line of text per relative path, and same
 * reports where two of these maps differ. Access times and nanoseconds are left out of attributes
 * and come from times, which works on a list the caller got from walk. Take that list before
 * reading file contents, since reading may move access times.
 */
#include "TreeAttributes.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <fts.h>
#include <random>
#include <sstream>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace TreeAttributes {

void writeFile(const std::string &path, const std::string &data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string pattern(std::size_t length, unsigned seed)
{
    // The standard fixes the output of mt19937, so equal length and seed give equal bytes on every
    // run.
    std::mt19937 rng(seed);
    std::string data(length, '\0');
    for (char &c : data)
        c = static_cast<char>(rng());
    return data;
}

namespace {

void setTimes(const std::string &path, timespec accessed, timespec modified)
{
    const timespec times[2] = {accessed, modified};
    // Sets the times of a symbolic link itself, not of its target. A failed ASSERT leaves only
    // this helper; the caller goes on.
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path << ": " << std::strerror(errno);
}

// A POSIX access-control list as the kernel hands it to setxattr.
std::string acl(std::initializer_list<std::tuple<std::uint16_t, std::uint16_t, std::uint32_t>> entries)
{
    // Four bytes of header, then eight per entry: tag, permissions and id, copied in the machine's
    // own byte order. Five entries make 4 + 5 * 8 = 44 bytes.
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

} // namespace

// Needs a root that does not exist yet, in a parent that does. Times are set last, because adding
// an entry moves the modification time of the directory it goes into.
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
    // A second name for the same inode in another directory, so both show a link count of 2 and
    // share the attributes and times set below.
    ASSERT_EQ(link((root + "/linked").c_str(), (root + "/sub/deeper/linked too").c_str()), 0);
    xattr(root + "/linked", "user.colour", "blue");
    // The entry for kNobody is what mode bits alone could not express. Entries with the id ~0u
    // name no particular user or group.
    xattr(root + "/linked", "system.posix_acl_access",
          acl({{0x01, 6, ~0u}, {0x02, 4, kNobody}, {0x04, 4, ~0u}, {0x10, 4, ~0u}, {0x20, 4, ~0u}}));
    // Only a directory can hold a default list; it is passed on to entries made inside it later.
    xattr(root + "/acl dir", "system.posix_acl_default",
          acl({{0x01, 7, ~0u}, {0x02, 5, kNobody}, {0x04, 5, ~0u}, {0x10, 5, ~0u}, {0x20, 5, ~0u}}));
    xattr(root, "user.top", "the folder's own");
    {
        // 50 MB with two small islands of data, and 40 islands one hole apart.
        const int sparse = open((root + "/sparse").c_str(), O_WRONLY | O_CREAT, 0644);
        // Sets the size without writing data, so the rest stays a hole. The second write below
        // covers the last four bytes, from 49999996, and leaves the size as it is.
        ASSERT_EQ(ftruncate(sparse, 50 * 1000 * 1000), 0);
        ASSERT_EQ(pwrite(sparse, "data", 4, 10 * 1000 * 1000), 4);
        ASSERT_EQ(pwrite(sparse, "tail", 4, 50 * 1000 * 1000 - 4), 4);
        close(sparse);
        const int islands = open((root + "/islands").c_str(), O_WRONLY | O_CREAT, 0644);
        // Block i starts at i * 12288: 4096 bytes of data, then a hole of 8192. The last one ends
        // at 39 * 12288 + 4096 = 483328, so the file ends in data. The seed i makes a misplaced
        // block show up.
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
        // sun_path is a small fixed array, and the strict comparison leaves room for the closing
        // NUL. This limits how long root may be.
        ASSERT_LT(socketPath.size(), sizeof address.sun_path);
        std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
        ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address), 0) << std::strerror(errno);
        // bind made the entry in the folder, and it stays there after the descriptor is closed.
        close(s);
    }
    // Making a device node takes root, so the tree has one entry fewer for other users.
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
        // Has to follow both the write and chown, as either can clear the setuid and setgid bits.
        ASSERT_EQ(chmod((root + name).c_str(), static_cast<mode_t>(mode)), 0);
    }
    ASSERT_EQ(chmod((root + "/sticky").c_str(), 01777), 0);
    ASSERT_EQ(symlink("linked", (root + "/short link").c_str()), 0);
    // No entry has this name, so the link can be read but not followed.
    ASSERT_EQ(symlink(std::string(100, 'x').c_str(), (root + "/sub/long dangling link").c_str()), 0);
    writeFile(root + "/1960", "");
    // Seconds before 1970 are negative while the nanoseconds still count forward: this is half a
    // second after the start of 1960.
    setTimes(root + "/1960", {-315619200, 500000000}, {-315619200, 500000000});
    writeFile(root + "/2100", "");
    // Too large for a signed 32-bit second count, which ends at 2147483647. The two times differ
    // only in their nanoseconds, so a swap or a rounding would show.
    setTimes(root + "/2100", {4102444800, 250000000}, {4102444800, 750000000});
    setTimes(root + "/linked", old, old);
    setTimes(root + "/short link", old, {old.tv_sec, 1});
    setTimes(root + "/sub/deeper", old, old);
    // Comes after the last entry made directly in root, which would otherwise replace this
    // modification time.
    setTimes(root, {981173106, 789000000}, {981173106, 789000000});
}

std::vector<WalkedEntry> walk(const std::string &root)
{
    std::vector<WalkedEntry> out;
    char *paths[] = {const_cast<char *>(root.c_str()), nullptr};
    // FTS_PHYSICAL reports links as themselves, and FTS_NOCHDIR leaves the working directory
    // alone, so a relative root keeps working.
    FTS *fts = fts_open(paths, FTS_PHYSICAL | FTS_NOCHDIR, nullptr);
    while (FTSENT *entry = fts ? fts_read(fts) : nullptr) {
        // fts returns a directory again after its contents; skipping that visit keeps one entry
        // for each.
        if (entry->fts_info == FTS_DP)
            continue;
        // For root "/t/a", "/t/a/sub/x" loses 4 + 1 characters and becomes "sub/x". So root must
        // not end in a slash.
        const std::string relative = entry->fts_level == 0 ? "." : std::string(entry->fts_path + root.size() + 1);
        if (relative == "lost+found")
            ADD_FAILURE() << "an empty lost+found in " << root;
        // Copies the stat and the path, because fts reuses or frees its own on later calls.
        out.push_back({relative, *entry->fts_statp, entry->fts_path});
    }
    if (fts)
        fts_close(fts);
    return out;
}

static std::string xattrs(const std::string &path)
{
    char names[4096];
    const ssize_t length = llistxattr(path.c_str(), names, sizeof names);
    std::vector<std::string> list;
    // The names lie one after another, each ended by a NUL: "user.a" at 0 puts the next at 7. A
    // failed call gives -1 and the loop does not run.
    for (ssize_t at = 0; at < length; at += static_cast<ssize_t>(std::strlen(names + at)) + 1)
        list.emplace_back(names + at);
    // The kernel promises no order, and equal sets of attributes must give equal text.
    std::sort(list.begin(), list.end());
    std::string text;
    for (const std::string &name : list) {
        char value[4096];
        const ssize_t n = lgetxattr(path.c_str(), name.c_str(), value, sizeof value);
        // A hash keeps binary values out of the text. std::hash is only sure to agree within one
        // run of the program, so these texts must not be stored for a later one.
        text += " " + name + "=" + std::to_string(std::hash<std::string>()(std::string(value, n > 0 ? n : 0)));
    }
    return text;
}

// Reads a file without moving its access time where the caller may.
static std::string content(const std::string &path)
{
    // The kernel refuses O_NOATIME to callers who neither own the file nor are privileged, hence
    // the second try without it.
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

std::map<std::string, std::string> attributes(const std::string &root)
{
    std::map<std::string, std::string> shot;
    std::map<ino_t, std::string> firstName;
    const std::vector<WalkedEntry> entries = walk(root);
    for (const WalkedEntry &e : entries) {
        std::ostringstream d;
        // The link count of a directory depends on the file system, so it is written as 0 for
        // directories.
        d << std::oct << e.st.st_mode << std::dec << " " << e.st.st_uid << ":" << e.st.st_gid << " links "
          << (S_ISDIR(e.st.st_mode) ? 0 : e.st.st_nlink) << " mtime " << e.st.st_mtim.tv_sec;
        if (S_ISREG(e.st.st_mode)) {
            // st_blocks counts units of 512 bytes: 16 blocks are 8192 bytes, far below a size of
            // 50000000, so the file has holes. Where they lie is not recorded.
            d << " size " << e.st.st_size << (e.st.st_blocks * 512 < e.st.st_size ? " with holes" : "");
            // emplace keeps the first name walked for an inode; a later name finds it and refers
            // to it. Inode numbers are unique only within one file system.
            const auto [first, isNew] = firstName.emplace(e.st.st_ino, e.relative);
            if (!isNew)
                d << " same as " << first->second;
        }
        if (S_ISLNK(e.st.st_mode)) {
            char target[4096];
            // readlink adds no closing NUL, so the length has to come from n.
            const ssize_t n = readlink(e.path.c_str(), target, sizeof target);
            d << " -> " << std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0);
        }
        if (S_ISCHR(e.st.st_mode) || S_ISBLK(e.st.st_mode))
            d << " device " << major(e.st.st_rdev) << "," << minor(e.st.st_rdev);
        d << xattrs(e.path);
        shot[e.relative] = d.str();
    }
    // Only regular files are opened: opening a fifo for reading would wait for a writer. The stats
    // were all taken by walk before this, so reading cannot change them.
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
    // insert skips keys already there, which gives the union of the paths. Only the keys matter;
    // the values are looked up in each map below.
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

// The nanoseconds are not padded: 5 s and 1 ns gives "5.1", 5 s and 100000000 ns gives
// "5.100000000". Different times give different texts, but they are not decimal numbers.
std::string timeText(const timespec &t) { return std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec); }

std::map<std::string, std::string> times(const std::vector<WalkedEntry> &entries)
{
    std::map<std::string, std::string> out;
    for (const WalkedEntry &e : entries)
        out[e.relative] = timeText(e.st.st_atim) + " " + timeText(e.st.st_mtim);
    return out;
}

} // namespace TreeAttributes
