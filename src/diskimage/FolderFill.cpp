#include "FolderFill.h"

#include "Ext2Volume.h"
#include "ToolFailure.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fts.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace FolderFill {

namespace {

[[noreturn]] void refuse(const std::string &message)
{
    throw ToolFailure(ExitCode::SourceFailed, message);
}

std::string quoted(const std::string &relative) { return "\"" + relative + "\""; }

// fts walks without changing directory and hands each entry's lstat along;
// symbolic links are never followed, except the folder's own path.
class Walk {
public:
    explicit Walk(const std::string &root) : m_root(root)
    {
        char *paths[] = {m_root.data(), nullptr};
        m_fts = fts_open(paths, FTS_PHYSICAL | FTS_NOCHDIR | FTS_COMFOLLOW, nullptr);
        // A throw here leaves the object unconstructed, so the destructor never passes a null
        // stream to fts_close.
        if (!m_fts)
            refuse("Couldn't read the folder: " + std::string(std::strerror(errno)));
    }
    ~Walk() { fts_close(m_fts); }
    Walk(const Walk &) = delete;
    Walk &operator=(const Walk &) = delete;

    // Returns null at the end of the walk. The entry belongs to the fts stream, so callers use it
    // before asking for the next one.
    FTSENT *next()
    {
        // fts_read returns null both at the end and on failure; only errno tells them apart, so it
        // has to be zero beforehand.
        errno = 0;
        FTSENT *entry = fts_read(m_fts);
        if (!entry && errno != 0)
            refuse("Couldn't read the folder: " + std::string(std::strerror(errno)));
        return entry;
    }
    std::string relative(const FTSENT *entry) const
    {
        // fts_path starts with the root as given: for root "/a/b" and path "/a/b/c/d", skipping 4
        // + 1 characters leaves "c/d". This needs a root without a trailing slash, hence
        // cleanRoot.
        return entry->fts_level == 0 ? std::string(".") : std::string(entry->fts_path + m_root.size() + 1);
    }
    // For these three kinds fts_errno holds the reason. FTS_NS also leaves fts_statp undefined, so
    // callers test this before they look at the stat data.
    static bool unreadable(const FTSENT *entry)
    {
        return entry->fts_info == FTS_DNR || entry->fts_info == FTS_NS || entry->fts_info == FTS_ERR;
    }

private:
    // Kept for the life of the walk because relative() cuts its length off each path.
    std::string m_root;
    FTS *m_fts = nullptr;
};

std::string cleanRoot(std::string folder)
{
    // "/a/b//" becomes "/a/b"; the size test keeps "/" from becoming empty.
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder;
}

[[noreturn]] void failed(const std::string &what, errcode_t error) { Ext2Volume::fail(what, error); }

// The file system, written out only on success: after a failure the image
// is thrown away anyway.
class FileSystem : public Ext2Volume {
public:
    explicit FileSystem(const std::string &device) : Ext2Volume(device, EXT2_FLAG_RW, "Couldn't open the new file system")
    {
        if (const errcode_t e = ext2fs_read_bitmaps(get()))
            failed("Couldn't read the new file system", e);
    }
    void close() { Ext2Volume::close("Couldn't write the new file system"); }
};

using Names = std::unordered_map<std::string, ext2_ino_t>;

// Callback of ext2fs_dir_iterate2, with the Names map as its private pointer. Returning 0 keeps
// the iteration going.
int collectName(ext2_ino_t, int, ext2_dir_entry *dirent, int, int, char *, void *names)
{
    const int length = ext2fs_dirent_name_len(dirent);
    // Inode 0 marks an unused entry. Leaving out "." and ".." means an empty map stands for an
    // empty directory, which dropEmptyLostFound relies on. The name has no terminating NUL, so its
    // length goes along.
    if (dirent->inode != 0 && !(length == 1 && dirent->name[0] == '.') &&
        !(length == 2 && dirent->name[0] == '.' && dirent->name[1] == '.'))
        static_cast<Names *>(names)->emplace(std::string(dirent->name, static_cast<std::size_t>(length)),
                                             dirent->inode);
    return 0;
}

Names namesIn(ext2_filsys fs, ext2_ino_t directory)
{
    Names names;
    if (const errcode_t e = ext2fs_dir_iterate2(fs, directory, 0, nullptr, collectName, &names))
        failed("Couldn't read a folder of the new file system", e);
    return names;
}

// ext4's times: the low 32 bits of the seconds in the inode, and beside them
// two more bits of seconds (the epoch, for years past 2038) under the
// nanoseconds.
void setTime(__u32 &seconds, __u32 &extra, bool haveExtra, const timespec &time)
{
    seconds = static_cast<__u32>(time.tv_sec);
    if (haveExtra) {
        // The low half is read back as signed, so the epoch counts what that reading misses. For
        // 2147483648 seconds the low half reads as -2147483648, the difference is 4294967296 and
        // the epoch is 1; with 5 nanoseconds, extra is 1 | 5 << 2 = 21. For -1 the difference, and
        // so the epoch, is 0.
        const std::int64_t epoch = (static_cast<std::int64_t>(time.tv_sec) - static_cast<std::int32_t>(time.tv_sec)) >> 32;
        extra = static_cast<__u32>((epoch & EXT4_EPOCH_MASK) | (static_cast<std::int64_t>(time.tv_nsec) << EXT4_EPOCH_BITS));
    }
}

// Whether mkfs wrote these seconds for an entry of that time, that is the
// entry is still the one the survey saw. mkfs stores only the low 32 bits of
// the seconds: e2fsprogs 1.47.0 cuts the rest off, 1.47.2 clamps times
// outside 1901..2038 to the nearest end; the mend then writes the whole time.
bool mkfsWroteSeconds(__u32 stored, time_t seconds)
{
    const auto clamped = std::clamp<std::int64_t>(seconds, INT32_MIN, INT32_MAX);
    return stored == static_cast<__u32>(seconds) || stored == static_cast<__u32>(clamped);
}

// What cp -a gives an ordinary user who can't keep an entry's owner: the
// user's own, the group only when the user is in it, and without the
// set-user-ID, set-group-ID and sticky bits, which must not pass to an owner
// who didn't set them. (coreutils 9.1, Debian 12's, still kept a folder's
// sticky bit; 9.7, Debian 13's, drops it as a file's, and so do we on both.)
class Ownership {
public:
    Ownership() : m_admin(geteuid() == 0), m_uid(geteuid()), m_gid(getegid())
    {
        const int count = getgroups(0, nullptr);
        if (count > 0) {
            m_groups.resize(static_cast<std::size_t>(count));
            m_groups.resize(static_cast<std::size_t>(std::max(0, getgroups(count, m_groups.data()))));
        }
    }
    void apply(ext2_inode_large &inode) const
    {
        if (m_admin)
            return;
        const uid_t uid = inode_uid(inode);
        const gid_t gid = inode_gid(inode);
        const bool member = gid == m_gid || std::find(m_groups.begin(), m_groups.end(), gid) != m_groups.end();
        if (uid == m_uid && member)
            return;
        set(inode, m_uid, member ? gid : m_gid);
        inode.i_mode &= static_cast<__u16>(~07000);
    }
    static void set(ext2_inode_large &inode, uid_t uid, gid_t gid)
    {
        inode.i_uid = static_cast<__u16>(uid);
        ext2fs_set_i_uid_high(inode, static_cast<__u16>(uid >> 16));
        inode.i_gid = static_cast<__u16>(gid);
        ext2fs_set_i_gid_high(inode, static_cast<__u16>(gid >> 16));
    }

private:
    bool m_admin;
    uid_t m_uid;
    gid_t m_gid;
    std::vector<gid_t> m_groups;
};

__u16 typeBits(mode_t mode) { return static_cast<__u16>(mode & S_IFMT); }

void mendInode(ext2_filsys fs, ext2_ino_t ino, const struct stat &now, bool isRoot, const Survey &survey,
               const Ownership &ownership)
{
    ext2_inode_large inode{};
    if (const errcode_t e = ext2fs_read_inode_full(fs, ino, reinterpret_cast<ext2_inode *>(&inode), sizeof inode))
        failed("Couldn't read an entry of the new file system", e);
    // Replaced by something else since mkfs read it: what mkfs found stays,
    // and the lock's check of the folder sees the change.
    if ((inode.i_mode & LINUX_S_IFMT) != typeBits(now.st_mode))
        return;
    const bool haveExtra = EXT2_INODE_SIZE(fs->super) > EXT2_GOOD_OLD_INODE_SIZE &&
                           ext2fs_inode_includes(EXT2_GOOD_OLD_INODE_SIZE + inode.i_extra_isize, i_atime_extra);
    if (isRoot) {
        const struct stat &root = survey.root;
        inode.i_mode = static_cast<__u16>((inode.i_mode & LINUX_S_IFMT) | (root.st_mode & 07777));
        Ownership::set(inode, root.st_uid, root.st_gid);
        setTime(inode.i_atime, inode.i_atime_extra, haveExtra, root.st_atim);
        setTime(inode.i_mtime, inode.i_mtime_extra, haveExtra, root.st_mtim);
    } else if (const Survey::Times *times = survey.find(now.st_dev, now.st_ino);
               times && mkfsWroteSeconds(inode.i_mtime, times->modified.tv_sec)) {
        setTime(inode.i_atime, inode.i_atime_extra, haveExtra, times->accessed);
        setTime(inode.i_mtime, inode.i_mtime_extra, haveExtra, times->modified);
    }
    ownership.apply(inode);
    if (const errcode_t e = ext2fs_write_inode_full(fs, ino, reinterpret_cast<ext2_inode *>(&inode), sizeof inode))
        failed("Couldn't write an entry of the new file system", e);
}

// e2fsck makes a lost+found when it has something to put there; an empty
// one would only show up in the user's folder.
void dropEmptyLostFound(ext2_filsys fs)
{
    static const char name[] = "lost+found";
    ext2_ino_t ino = 0;
    if (ext2fs_lookup(fs, EXT2_ROOT_INO, name, sizeof name - 1, nullptr, &ino) != 0)
        return;
    ext2_inode inode{};
    if (const errcode_t e = ext2fs_read_inode(fs, ino, &inode))
        failed("Couldn't read lost+found", e);
    // Something that isn't a directory, or one with entries in it, stays.
    if (!LINUX_S_ISDIR(inode.i_mode) || !namesIn(fs, ino).empty())
        return;
    // This removes just the name. The blocks, the inode, the bitmaps and the parent's link count
    // are brought in line one by one below; leaving one out would make the file system
    // inconsistent for e2fsck.
    if (const errcode_t e = ext2fs_unlink(fs, EXT2_ROOT_INO, name, ino, 0))
        failed("Couldn't remove lost+found", e);
    // The range from 0 to the highest block number covers the whole directory. The inode copy is
    // updated too, and the write below stores it.
    if (const errcode_t e = ext2fs_punch(fs, ino, &inode, nullptr, 0, ~0ULL))
        failed("Couldn't free lost+found", e);
    inode.i_links_count = 0;
    // A deleted inode carries a deletion time; e2fsck complains about one that is zero.
    inode.i_dtime = static_cast<__u32>(time(nullptr));
    if (const errcode_t e = ext2fs_write_inode(fs, ino, &inode))
        failed("Couldn't free lost+found", e);
    // -1 marks the inode free, and the final 1 says it was a directory, so its group's directory
    // count drops as well.
    ext2fs_inode_alloc_stats2(fs, ino, -1, 1);

    ext2_inode root{};
    if (const errcode_t e = ext2fs_read_inode(fs, EXT2_ROOT_INO, &root))
        failed("Couldn't read the top folder", e);
    root.i_links_count--;  // lost+found's ".."
    if (const errcode_t e = ext2fs_write_inode(fs, EXT2_ROOT_INO, &root))
        failed("Couldn't write the top folder", e);
}

} // namespace

// Null means the entry was not there during the survey; mendInode then leaves its times alone.
const Survey::Times *Survey::find(dev_t device, ino_t inode) const
{
    const auto found = m_times.find(Key{device, inode});
    return found == m_times.end() ? nullptr : &found->second;
}

// Hard links share one key. emplace keeps the first times recorded and ignores later ones.
void Survey::add(dev_t device, ino_t inode, const Times &times) { m_times.emplace(Key{device, inode}, times); }

Survey survey(const std::string &folder)
{
    Survey result;
    const std::string root = cleanRoot(folder);
    // stat follows a symbolic link, as the walk does for its root, and runs before the walk lists
    // the folder and may move its access time.
    if (stat(root.c_str(), &result.root) != 0)
        refuse("Couldn't read the folder: " + std::string(std::strerror(errno)));
    if (!S_ISDIR(result.root.st_mode))
        refuse("Couldn't read the folder: " + std::string(std::strerror(ENOTDIR)));
    const bool admin = geteuid() == 0;
    Walk walk(root);
    while (FTSENT *entry = walk.next()) {
        // fts returns a directory again after its contents; counting that visit would make it two
        // entries.
        if (entry->fts_info == FTS_DP)
            continue;
        const std::string relative = walk.relative(entry);
        if (Walk::unreadable(entry))
            refuse(quoted(relative) + " can't be read: " + std::strerror(entry->fts_errno));
        const struct stat &st = *entry->fts_statp;
        result.add(st.st_dev, st.st_ino, Survey::Times{st.st_atim, st.st_mtim});
        if (entry->fts_level == 0)
            continue;
        ++result.entries;
        if (entry->fts_level == 1 && relative == "lost+found") {
            if (!S_ISDIR(st.st_mode))
                refuse("\"lost+found\" at the top of the folder isn't a folder, and an ext4 volume keeps that name "
                       "for a folder of its own. Rename it and try again.");
            result.hasLostFound = true;
        }
        // AT_EACCESS checks with the effective IDs, the ones open() goes by. Only regular files
        // are tested here, since other kinds have no contents to copy.
        if (S_ISREG(st.st_mode) && faccessat(AT_FDCWD, entry->fts_accpath, R_OK, AT_EACCESS) != 0)
            refuse(quoted(relative) + " can't be read: " + std::strerror(errno));
        if ((S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) && !admin)
            refuse(quoted(relative) + " is a device file, which only the administrator can copy.");
    }
    return result;
}

void mend(const std::string &device, const std::string &folder, const Survey &survey)
{
    FileSystem fs(device);
    // A lost+found from the folder stays, even an empty one.
    if (!survey.hasLostFound)
        dropEmptyLostFound(fs.get());

    const Ownership ownership;
    // The file system's names of each folder on the way down, by depth: a
    // folder the walk meets is looked up among its parent's.
    std::vector<Names> levels;
    Walk walk(cleanRoot(folder));
    while (FTSENT *entry = walk.next()) {
        if (entry->fts_info == FTS_DP || Walk::unreadable(entry))
            continue;
        const auto level = static_cast<std::size_t>(entry->fts_level);
        ext2_ino_t ino = EXT2_ROOT_INO;
        if (level > 0) {
            // A folder is met before its contents: for "a/b", at level 2, the name "b" is looked
            // up in levels[1], which was filled on entering "a".
            const Names &names = levels.at(level - 1);
            const auto found = names.find(entry->fts_name);
            // Appeared after mkfs read its folder: not in the volume.
            if (found == names.end()) {
                if (entry->fts_info == FTS_D)
                    levels.resize(level + 1, Names{});
                continue;
            }
            ino = found->second;
        }
        mendInode(fs.get(), ino, *entry->fts_statp, level == 0, survey, ownership);
        if (entry->fts_info == FTS_D) {
            ext2_inode inode{};
            // The volume may hold something else under this name if the folder replaced it after
            // mkfs. An empty map then keeps the children from matching anything.
            const bool isDirectory = ext2fs_read_inode(fs.get(), ino, &inode) == 0 && LINUX_S_ISDIR(inode.i_mode);
            levels.resize(level + 1);
            levels[level] = isDirectory ? namesIn(fs.get(), ino) : Names{};
        }
    }
    fs.close();
}

void removeLostFound(const std::string &device)
{
    FileSystem fs(device);
    dropEmptyLostFound(fs.get());
    fs.close();
}

std::string firstUnreadable(const std::string &folder)
{
    try {
        const std::string root = cleanRoot(folder);
        Walk walk(root);
        while (FTSENT *entry = walk.next()) {
            if (Walk::unreadable(entry))
                return quoted(walk.relative(entry)) + ": " + std::strerror(entry->fts_errno);
            // Opening a device or a FIFO could have effects of its own, so only regular files are
            // tried.
            if (entry->fts_info != FTS_F)
                continue;
            // The entry may have been replaced since fts looked at it: O_NOFOLLOW refuses a
            // symbolic link, and O_NONBLOCK keeps a FIFO from stalling the open.
            const int fd = open(entry->fts_accpath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0)
                return quoted(walk.relative(entry)) + ": " + std::strerror(errno);
            char byte;
            // Reading a byte also catches errors that opening doesn't show. An empty file returns
            // 0 and counts as readable.
            const bool readable = read(fd, &byte, 1) >= 0;
            // Saved because close may overwrite errno.
            const int error = errno;
            close(fd);
            if (!readable)
                return quoted(walk.relative(entry)) + ": " + std::strerror(error);
        }
    } catch (const ToolFailure &failure) {
        // Walk reports its own failures by throwing; here they become the answer, since the caller
        // is already explaining a failure.
        return failure.what();
    }
    return {};
}

} // namespace FolderFill
