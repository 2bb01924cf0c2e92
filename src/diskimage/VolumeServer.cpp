// Serves an ext2/3/4 volume inside an encrypted image as a FUSE mount: libext2fs reads and changes
// the metadata, while most file data is mapped to runs of blocks here and moved through
// ImageChannel directly. runVolumeServer reads the key, stacks cipher, payload, channel and
// filesystem, marks the volume in use, mounts it, runs the request loop and finally writes
// everything out and marks it clean. The op functions are the FUSE callbacks: they translate inode
// numbers, take the locks, call Volume methods that return 0 or an errno, and reply. Volume's
// methods expect the caller to hold Volume::lock(); the table of open files has a mutex of its
// own. Where an open file's data guard is needed as well, it is taken before Volume::lock(), and
// reversing that order could deadlock with a read.
#define FUSE_USE_VERSION 312
#include "VolumeServer.h"

#include "BlockExport.h"
#include "ExitCodes.h"
#include "Ext2fs.h"
#include "ImageChannel.h"
#include "LuksContainer.h"
#include "SecretBuffer.h"
#include "ToolFailure.h"
#include "XtsCipher.h"

#include <fuse_lowlevel.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>


namespace {

// Descriptors the starting process must have set up under exactly these numbers. The image stays
// open for the life of the server; the key's descriptor is read once and closed.
constexpr int imageFd = 3;
constexpr int keyFd = 4;

// The server is the volume's only writer: what the kernel caches stays
// true until we say otherwise.
constexpr double cacheTimeout = 86400.0;
// 1 MiB, given to the kernel in opInit as the limit for a single write and for read-ahead. It also
// bounds the buffers that a worker thread builds for a request.
constexpr unsigned largestRequest = 1u << 20;
constexpr std::size_t channelCacheBytes = 16u << 20;
// What an unclean end can lose is bounded by this: the metadata cached
// since the last flush.
constexpr auto flushInterval = std::chrono::seconds(5);
// A directory entry keeps the length of its name in one byte, so 255 is the longest it can
// describe.
constexpr unsigned nameMax = 255;
// The unit to which fallocate rounds a hole that runs past the end of the file. It is the page
// size, not the volume's block size, which may be smaller.
constexpr std::uint64_t pageBytes = 4096;

// Server inode numbers are ext4's, except that FUSE calls the root 1.
ext2_ino_t toExt(fuse_ino_t ino)
{
    // The mapping goes both ways: FUSE 1 becomes ext 2, and any other number passes through, so 12
    // stays 12. FUSE's 1 must not reach libext2fs as it is, because ext inode 1 is a reserved
    // inode and not the root.
    return ino == FUSE_ROOT_ID ? EXT2_ROOT_INO : static_cast<ext2_ino_t>(ino);
}

fuse_ino_t toFuse(ext2_ino_t ino)
{
    // The inverse of toExt. Each number handed to the kernel has to pass through here, or the root
    // would show up under two numbers, 1 and 2.
    return ino == EXT2_ROOT_INO ? FUSE_ROOT_ID : ino;
}

using Inode = ext2_inode_large;

ext2_inode *small(Inode &inode)
{
    // Most libext2fs calls take the classic 128-byte inode. The large struct starts with the same
    // fields, so the pointer is a view of the same memory and not a copy: what the library changes
    // through it shows in the caller's inode. Calls that need the extra part are given the full
    // size beside the pointer.
    return reinterpret_cast<ext2_inode *>(&inode);
}

std::uint32_t uidOf(const Inode &in)
{
    // ext4 splits a 32-bit id into two 16-bit halves. Uid 100000 is stored as 34464 in i_uid and 1
    // in the high half: 34464 + 1 * 65536 = 100000.
    return in.i_uid | (static_cast<std::uint32_t>(in.osd2.linux2.l_i_uid_high) << 16);
}

std::uint32_t gidOf(const Inode &in)
{
    return in.i_gid | (static_cast<std::uint32_t>(in.osd2.linux2.l_i_gid_high) << 16);
}

void setOwner(Inode &in, std::uint32_t uid, std::uint32_t gid)
{
    // Both halves are written every time, even when the id fits in 16 bits. Otherwise a change
    // from uid 100000 to 1000 would leave the old high half behind and read back as 66536.
    in.i_uid = static_cast<__u16>(uid);
    in.osd2.linux2.l_i_uid_high = static_cast<__u16>(uid >> 16);
    in.i_gid = static_cast<__u16>(gid);
    in.osd2.linux2.l_i_gid_high = static_cast<__u16>(gid >> 16);
}

bool hasExtra(const Inode &in, std::size_t fieldEnd)
{
    // i_extra_isize says how many bytes beyond the first 128 are in use. i_ctime_extra ends at
    // byte 136, so it counts as present from an i_extra_isize of 8 on. readInode clears the struct
    // first, so an inode without an extra part shows 0 here and has none of these fields.
    return static_cast<std::size_t>(EXT2_GOOD_OLD_INODE_SIZE + in.i_extra_isize) >= fieldEnd;
}

// ext4's times: 32 seconds bits in the inode, and in the extra part two
// more (the epoch) below 30 bits of nanoseconds.
timespec decodeTime(__u32 seconds, const __u32 *extra)
{
    timespec ts{};
    // The low 32 bits are signed, so times before 1970 come out negative. The epoch then adds
    // multiples of 2^32: seconds 0x80000000 with epoch 1 gives -2147483648 + 4294967296 =
    // 2147483648, the first second a signed 32-bit time can't hold. A null extra leaves the
    // nanoseconds 0.
    ts.tv_sec = static_cast<std::int32_t>(seconds);
    if (extra) {
        ts.tv_sec += static_cast<time_t>(*extra & EXT4_EPOCH_MASK) << 32;
        ts.tv_nsec = *extra >> EXT4_EPOCH_BITS;
    }
    return ts;
}

void encodeTime(timespec ts, __u32 &seconds, __u32 *extra)
{
    // As the kernel's timestamp_truncate: outside what the inode holds, the
    // nearest time it holds, without nanoseconds.
    const time_t least = INT32_MIN;
    // With the extra part, two epoch bits allow up to three steps of 2^32 above INT32_MAX, that is
    // 15032385535. Without it the limit is INT32_MAX, in January 2038.
    const time_t most = extra ? static_cast<time_t>(INT32_MAX) + (static_cast<time_t>(3) << 32) : INT32_MAX;
    if (ts.tv_sec <= least || ts.tv_sec >= most) {
        ts.tv_sec = ts.tv_sec <= least ? least : most;
        ts.tv_nsec = 0;
    }
    // Stores the low 32 bits. The epoch is what must be added back once they are read as a signed
    // number: for 2147483648 the low half reads as -2147483648, the difference is 4294967296, and
    // shifted right by 32 that is epoch 1. Nanoseconds move up two bits to make room; 999999999 *
    // 4 still fits in 32 bits.
    seconds = static_cast<__u32>(ts.tv_sec);
    if (extra)
        *extra = static_cast<__u32>(((ts.tv_sec - static_cast<std::int32_t>(ts.tv_sec)) >> 32) & EXT4_EPOCH_MASK) |
                 static_cast<__u32>(ts.tv_nsec << EXT4_EPOCH_BITS);
}

// A macro because offsetof needs the field's name. It yields null when the inode has no room for
// the field, which makes decodeTime and encodeTime work in whole seconds. The argument is
// evaluated twice, so it should be a plain variable.
#define TIME_EXTRA(in, field) \
    (hasExtra(in, offsetof(Inode, field) + sizeof(__u32)) ? &(in).field : nullptr)

timespec atimeOf(Inode &in) { return decodeTime(in.i_atime, TIME_EXTRA(in, i_atime_extra)); }
timespec mtimeOf(Inode &in) { return decodeTime(in.i_mtime, TIME_EXTRA(in, i_mtime_extra)); }
timespec ctimeOf(Inode &in) { return decodeTime(in.i_ctime, TIME_EXTRA(in, i_ctime_extra)); }
void setAtime(Inode &in, const timespec &t) { encodeTime(t, in.i_atime, TIME_EXTRA(in, i_atime_extra)); }
void setMtime(Inode &in, const timespec &t) { encodeTime(t, in.i_mtime, TIME_EXTRA(in, i_mtime_extra)); }
void setCtime(Inode &in, const timespec &t) { encodeTime(t, in.i_ctime, TIME_EXTRA(in, i_ctime_extra)); }
void setCrtime(Inode &in, const timespec &t) { encodeTime(t, in.i_crtime, TIME_EXTRA(in, i_crtime_extra)); }

timespec now()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts;
}

bool before(const timespec &a, const timespec &b)
{
    // Strictly earlier: equal times give false. accessTimeDue relies on this, so that a file read
    // and changed at the same instant still counts as due.
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

int fileTypeOf(mode_t mode)
{
    // The result goes into the type byte of directory entries, and opMknod uses EXT2_FT_UNKNOWN to
    // recognise a mode whose type bits name no known kind of file.
    switch (mode & S_IFMT) {
    case S_IFREG: return EXT2_FT_REG_FILE;
    case S_IFDIR: return EXT2_FT_DIR;
    case S_IFLNK: return EXT2_FT_SYMLINK;
    case S_IFCHR: return EXT2_FT_CHRDEV;
    case S_IFBLK: return EXT2_FT_BLKDEV;
    case S_IFIFO: return EXT2_FT_FIFO;
    case S_IFSOCK: return EXT2_FT_SOCK;
    default: return EXT2_FT_UNKNOWN;
    }
}

// The names ext4 accepts: what the kernel would refuse before it reached a
// disk, refused here before anything is touched (FUSE passes up to 1024
// bytes, and libext2fs would write a longer name's length into one byte).
int checkName(const char *name)
{
    const std::size_t length = std::strlen(name);
    if (length == 0)
        return ENOENT;
    if (length > nameMax)
        return ENAMETOOLONG;
    if (std::strchr(name, '/'))
        return EINVAL;
    // Both names exist in every folder, so making them is answered as for any name already there.
    // rename calls this for its target too and turns the EEXIST into EBUSY.
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
        return EEXIST;
    return 0;
}

// Open files' data guard: reads take it shared outside the file-system
// lock, and whatever frees a file's blocks (truncate, punch) takes it alone
// first, so a read never sees blocks that were given to another file.
struct OpenInode {
    // Taken before Volume::lock(), never while holding it: a reader holds this shared and then
    // waits for the lock, so a thread waiting here with the lock in hand would stop both.
    std::shared_mutex data;
    // Handles on this inode, counted under Volume::openMutex(). When it falls to 0, closeHandle
    // takes the inode out of the table.
    int opens = 0;
    // Opens that may write: while there is one, the kernel's cache may
    // hold data we haven't seen yet.
    int writers = 0;
};

// A stretch of a file whose blocks share one state. mapRange returns runs in ascending order,
// touching each other and together covering the range asked for, unless it was told to stop early.
// An unwritten run has blocks of its own, but their contents must be read as zeros.
struct Run {
    blk64_t logical;
    blk64_t physical;  // 0: a hole
    blk64_t count;
    bool unwritten;
};

// The mounted filesystem and everything remembered about it in memory: the kernel's lookup counts,
// unlinked inodes still held, and folder indexes. Methods with an int result return 0 or a
// positive errno, ready for fuse_reply_err. Callers hold lock() throughout, except for maxBytes(),
// which doesn't change after construction, for executeRead, which relies on the inode's data
// guard, and for the open table with its own mutex.
class Volume {
public:
    Volume(ext2_filsys fs, ImageChannel &channel, bool writable) : m_fs(fs), m_channel(channel), m_writable(writable)
    {
        m_blockSize = fs->blocksize;
        // As the kernel's ext4_max_size: 2^32 - 1 blocks with extents, and
        // i_blocks' own limit without huge_file.
        std::uint64_t limit = (static_cast<std::uint64_t>(1) << 32) - 1;
        // With 4096-byte blocks this is 17592186040320 bytes, one block short of 16 TiB.
        limit *= m_blockSize;
        // Without huge_file, i_blocks is a 32-bit count of 512-byte sectors. That allows
        // 2199023255040 bytes, rounded down to whole blocks: 536870911 blocks of 4096, or
        // 2199023251456 bytes.
        if (!ext2fs_has_feature_huge_file(fs->super))
            limit = std::min<std::uint64_t>(limit, ((static_cast<std::uint64_t>(1) << 32) - 1) * 512 / m_blockSize * m_blockSize);
        m_maxBytes = limit;
        // Needs m_fs and m_blockSize to be set already, since the journal's size is turned into
        // blocks.
        computeOverhead();
    }

    ext2_filsys fs() { return m_fs; }
    std::mutex &lock() { return m_lock; }
    // Not constant for the mount: the first trouble turns it false for good, and the methods that
    // change something ask it before they start.
    bool writable() const { return m_writable && m_trouble.empty(); }
    const std::string &trouble() const { return m_trouble; }

    // A libext2fs error as the errno ext4 would give. What only a damaged
    // volume answers ends writing: the volume stays readable, is checked
    // at its next opening, and the close says why.
    int fail(errcode_t error, const char *what)
    {
        if (error == 0)
            return 0;
        // Small numbers are plain errnos and pass through; the codes of libext2fs lie far above
        // this range. setXattr uses the same path for its own EEXIST and ENODATA.
        if (error > 0 && error < 4096)
            return static_cast<int>(error);
        switch (error) {
        case EXT2_ET_BLOCK_ALLOC_FAIL:
        case EXT2_ET_INODE_ALLOC_FAIL:
        case EXT2_ET_DIR_NO_SPACE:
        case EXT2_ET_EA_NO_SPACE:
        case EXT2_ET_INLINE_DATA_NO_SPACE:
        case EXT2_ET_RES_GDT_BLOCKS:
            return ENOSPC;
        case EXT2_ET_FILE_NOT_FOUND:
            return ENOENT;
        case EXT2_ET_EA_KEY_NOT_FOUND:
            return ENODATA;
        case EXT2_ET_DIR_EXISTS:
        case EXT2_ET_FILE_EXISTS:
            return EEXIST;
        case EXT2_ET_RO_FILSYS:
            return EROFS;
        case EXT2_ET_NO_MEMORY:
            return ENOMEM;
        case EXT2_ET_FILE_TOO_BIG:
            return EFBIG;
        case EXT2_ET_NO_DIRECTORY:
            return ENOTDIR;
        case EXT2_ET_EA_BAD_NAME_LEN:
            return ERANGE;
        case EXT2_ET_EA_BAD_VALUE_SIZE:
            return E2BIG;
        default:
            break;
        }
        // Whatever has no ordinary meaning for a caller lands here. Adding a library code to the
        // cases above therefore also decides that it no longer makes the volume read-only.
        troubled(std::string(what) + ": " + error_message(error));
        return EIO;
    }

    void troubled(const std::string &why)
    {
        // The first reason is kept. Later errors are often consequences of it and would hide the
        // cause that is reported at the close.
        if (!m_trouble.empty())
            return;
        m_trouble = why;
        std::fprintf(stdout, "latchkeep-image: the volume reported trouble (%s) and is read-only from now on\n", why.c_str());
        std::fflush(stdout);
        // The flag in the superblock is what makes a filesystem checker look at the volume fully.
        // It reaches the disk when the superblock is next written.
        m_fs->super->s_state |= EXT2_ERROR_FS;
        ext2fs_mark_super_dirty(m_fs);
    }

    int readInode(ext2_ino_t ino, Inode &inode)
    {
        // The library fills as much as the volume's inodes hold. Where those are only 128 bytes
        // long, the rest of the struct must read as zeros, since hasExtra judges by i_extra_isize.
        std::memset(&inode, 0, sizeof inode);
        // Inode 0, the reserved inode 1 and numbers past the volume's last inode are turned away
        // before libext2fs sees them. ESTALE tells the kernel that its number leads nowhere,
        // without declaring the volume damaged.
        if (ino < EXT2_ROOT_INO || ino > m_fs->super->s_inodes_count)
            return ESTALE;
        const errcode_t error = ext2fs_read_inode_full(m_fs, ino, small(inode), sizeof inode);
        if (error)
            return fail(error, "reading an inode");
        return 0;
    }

    int writeInode(ext2_ino_t ino, Inode &inode)
    {
        // Set before the write, so that the next flush stores whatever part of it reached the
        // library's buffers. The whole inode is written: a copy read before another call changed
        // the inode would undo that change, which is why callers read it again after such calls.
        m_dirty = true;
        return fail(ext2fs_write_inode_full(m_fs, ino, small(inode), sizeof inode), "writing an inode");
    }

    struct stat statOf(ext2_ino_t ino, Inode &in)
    {
        struct stat st {};
        st.st_ino = toFuse(ino);
        st.st_mode = in.i_mode;
        st.st_nlink = in.i_links_count;
        if (S_ISDIR(in.i_mode) && in.i_links_count == 1)
            st.st_nlink = 1;
        st.st_uid = uidOf(in);
        st.st_gid = gidOf(in);
        st.st_size = static_cast<off_t>(EXT2_I_SIZE(&in));
        st.st_blksize = static_cast<blksize_t>(m_blockSize);
        st.st_blocks = static_cast<blkcnt_t>(ext2fs_get_stat_i_blocks(m_fs, small(in)));
        if (S_ISCHR(in.i_mode) || S_ISBLK(in.i_mode)) {
            // Two encodings exist for device numbers. A non-zero first word is the old one, major
            // and minor of 8 bits each. Otherwise the second word holds the minor's low 8 bits,
            // then 12 bits of major, then the rest of the minor. create writes the same two forms.
            if (in.i_block[0]) {
                st.st_rdev = makedev((in.i_block[0] >> 8) & 0xff, in.i_block[0] & 0xff);
            } else {
                const __u32 d = in.i_block[1];
                st.st_rdev = makedev((d & 0xfff00) >> 8, (d & 0xff) | ((d >> 12) & 0xfff00));
            }
        }
        st.st_atim = atimeOf(in);
        st.st_mtim = mtimeOf(in);
        st.st_ctim = ctimeOf(in);
        return st;
    }

    // The entry for a name the kernel keeps from now on: one lookup more.
    int entryFor(ext2_ino_t ino, fuse_entry_param &entry)
    {
        Inode in;
        if (const int error = readInode(ino, in))
            return error;
        // An unlinked inode may still be served while it waits in m_orphans for the kernel to let
        // go. One with no links that isn't waiting there has been freed, and a number leading to
        // it is stale.
        if (in.i_links_count == 0 && !m_orphans.count(ino))
            return ENOENT;
        std::memset(&entry, 0, sizeof entry);
        entry.ino = toFuse(ino);
        entry.generation = in.i_generation;
        entry.attr = statOf(ino, in);
        entry.attr_timeout = cacheTimeout;
        entry.entry_timeout = cacheTimeout;
        // Mirrors the count the kernel keeps: each entry it receives adds one, and forget takes
        // them off again. Counting comes last, so a failed call counts nothing. A caller whose
        // reply doesn't arrive has to give the count back with forget(ino, 1).
        ++m_lookups[ino];
        return 0;
    }

    void forget(ext2_ino_t ino, std::uint64_t count)
    {
        const auto found = m_lookups.find(ino);
        if (found == m_lookups.end())
            return;
        // With 3 lookups held, forgetting 2 leaves 1. Forgetting as many as are held, or more,
        // drops the record instead of letting the unsigned count wrap around.
        if (found->second > count) {
            found->second -= count;
            return;
        }
        m_lookups.erase(found);
        // The last hold is gone. A file that was unlinked while in use is freed here, not at the
        // unlink.
        if (m_orphans.count(ino))
            freeOrphan(ino);
    }

    // Frees every inode nobody links any more; at the end, when the kernel
    // holds none.
    void freeAllOrphans()
    {
        // A copy, because freeOrphan takes each inode out of m_orphans and would invalidate an
        // iterator over the set itself.
        const std::vector<ext2_ino_t> left(m_orphans.begin(), m_orphans.end());
        for (ext2_ino_t ino : left)
            freeOrphan(ino);
    }

    int lookup(ext2_ino_t dir, const char *name, ext2_ino_t &ino)
    {
        Inode parent;
        if (const int error = readInode(dir, parent))
            return error;
        if (!S_ISDIR(parent.i_mode))
            return ENOTDIR;
        DirIndex *index = nullptr;
        if (const int error = indexOf(dir, parent, index))
            return error;
        // An index holds every name of its folder, so a name missing from it is missing on disk,
        // and no block needs reading. Small folders and those with inline data have no index and
        // are searched by libext2fs.
        if (index) {
            const auto found = index->names.find(name);
            if (found == index->names.end())
                return ENOENT;
            ino = found->second.ino;
            return 0;
        }
        const errcode_t error = ext2fs_lookup(m_fs, dir, name, static_cast<int>(std::strlen(name)), nullptr, &ino);
        if (error == EXT2_ET_FILE_NOT_FOUND)
            return ENOENT;
        return fail(error, "looking up a name");
    }

    // A new inode of mode in dir, with its owner, times and inherited
    // ACL, linked as name. mode carries the type.
    int create(ext2_ino_t dir, const char *name, mode_t mode, dev_t rdev, const char *target, fuse_req_t req,
               ext2_ino_t &created)
    {
        const fuse_ctx *ctx = fuse_req_ctx(req);
        if (!writable())
            return EROFS;
        if (const int error = checkName(name))
            return error;
        Inode parent;
        if (const int error = readInode(dir, parent))
            return error;
        if (!S_ISDIR(parent.i_mode))
            return ENOTDIR;
        // A folder that was removed but is still held, for instance as some process's working
        // directory, has no links left. A name added to it would be lost together with it.
        if (parent.i_links_count == 0)
            return ENOENT;
        ext2_ino_t existing = 0;
        const int found = lookup(dir, name, existing);
        if (found == 0)
            return EEXIST;
        // ENOENT is the result wanted here. Any other error means the folder couldn't be read, and
        // then nobody knows whether the name is free.
        if (found != ENOENT)
            return found;
        if (S_ISDIR(mode) && parent.i_links_count >= EXT2_LINK_MAX && !ext2fs_has_feature_dir_nlink(m_fs->super))
            return EMLINK;
        // Leaves room for the target within one block; readLink refuses sizes from a whole block
        // up by the same rule.
        if (target && std::strlen(target) >= m_blockSize)
            return ENAMETOOLONG;

        // Owner and mode as the kernel's inode_init_owner, with the ACL
        // the folder hands down.
        std::uint32_t gid = ctx->gid;
        // In a set-group-id folder the new inode takes the folder's group instead of the caller's,
        // and subfolders take the bit as well, so the rule carries on downwards. A file keeps a
        // requested set-group-id bit only if the caller belongs to that group or is root.
        if (parent.i_mode & S_ISGID) {
            gid = gidOf(parent);
            if (S_ISDIR(mode))
                mode |= S_ISGID;
            else if ((mode & S_ISGID) && !inGroup(req, gid) && ctx->uid != 0)
                mode &= ~S_ISGID;
        }
        std::vector<unsigned char> access, inherited;
        const bool hasDefault = !S_ISLNK(mode) && defaultAcl(dir, inherited);
        // opInit asks the kernel not to apply the umask, because a folder's default ACL replaces
        // it. Without such an ACL it is applied here: 0666 with umask 022 becomes 0644. Symbolic
        // links take neither.
        if (!S_ISLNK(mode)) {
            if (hasDefault)
                mode = aclCreate(inherited, mode, access);
            else
                mode &= ~static_cast<mode_t>(ctx->umask);
        }

        ext2_ino_t ino = 0;
        // Finds a free inode number near the folder, without marking it used yet. The branches
        // below do that: ext2fs_mkdir and ext2fs_symlink themselves, the last branch through
        // ext2fs_inode_alloc_stats2.
        errcode_t error = ext2fs_new_inode(m_fs, dir, static_cast<int>(mode), nullptr, &ino);
        if (error)
            return fail(error, "allocating an inode");
        if (S_ISDIR(mode)) {
            // No name is passed, so the library makes the inode alone. The entry is added by
            // link() below, which keeps the folder's index in step.
            error = ext2fs_mkdir(m_fs, dir, ino, nullptr);
        } else if (S_ISLNK(mode)) {
            error = ext2fs_symlink(m_fs, dir, ino, nullptr, target);
        } else {
            Inode fresh{};
            fresh.i_mode = static_cast<__u16>(mode);
            fresh.i_links_count = 1;
            // A regular file starts with an empty extent tree whose root sits in i_block: 60
            // bytes, less a header of 12, leave room for 4 extents of 12 bytes. Without the
            // header, the first attempt to open the tree would find garbage.
            if (S_ISREG(mode) && ext2fs_has_feature_extents(m_fs->super)) {
                fresh.i_flags |= EXT4_EXTENTS_FL;
                ext3_extent_header *header = reinterpret_cast<ext3_extent_header *>(fresh.i_block);
                header->eh_magic = ext2fs_cpu_to_le16(EXT3_EXT_MAGIC);
                header->eh_depth = 0;
                header->eh_entries = 0;
                header->eh_max = ext2fs_cpu_to_le16((sizeof fresh.i_block - sizeof *header) / sizeof(ext3_extent));
            }
            if (S_ISCHR(mode) || S_ISBLK(mode)) {
                const unsigned major = ::major(rdev), minor = ::minor(rdev);
                // Major 8 with minor 300 doesn't fit the old form. The second word becomes 44 |
                // 2048 | 1048576 = 1050668, from the minor's low byte, the major shifted by 8, and
                // the minor's remaining 256 shifted by 12.
                if (major < 256 && minor < 256)
                    fresh.i_block[0] = (major << 8) | minor;
                else
                    fresh.i_block[1] = (minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12);
            }
            error = ext2fs_write_new_inode(m_fs, ino, small(fresh));
            if (!error)
                ext2fs_inode_alloc_stats2(m_fs, ino, +1, 0);
        }
        if (error)
            return fail(error, "making an inode");
        m_dirty = true;

        Inode in;
        // Read back rather than built on, because for folders and links the library has composed
        // the inode itself, including its block mapping. Only owner, mode, times and generation
        // are put on top.
        if (const int e = readInode(ino, in))
            return e;
        in.i_mode = static_cast<__u16>((in.i_mode & S_IFMT) | (S_ISLNK(mode) ? 0777 : (mode & 07777)));
        setOwner(in, ctx->uid, gid);
        const timespec t = now();
        setAtime(in, t);
        setMtime(in, t);
        setCtime(in, t);
        setCrtime(in, t);
        in.i_dtime = 0;
        // Tells apart two files that get the same inode number one after the other. The counter
        // starts from the clock at each mount, and entryFor passes the value to the kernel.
        in.i_generation = m_generation++;
        if (const int e = writeInode(ino, in))
            return e;

        // The name comes after the inode is complete, so that an entry doesn't lead to a
        // half-filled inode. If it can't be added, the inode and its blocks are given back.
        if (const int e = link(dir, name, ino, mode)) {
            discardNew(ino);
            return e;
        }
        if (!access.empty())
            setXattr(ino, "system.posix_acl_access", access.data(), access.size());
        // A new folder also gets the default ACL unchanged, for whatever is made inside it later.
        // Files only receive the access ACL derived from it.
        if (S_ISDIR(mode) && hasDefault)
            setXattr(ino, "system.posix_acl_default", inherited.data(), inherited.size());
        if (S_ISDIR(mode)) {
            // ext2fs_mkdir counted the new folder's ".." in its parent; past
            // what the field holds, ext4 (dir_nlink) stores 1 instead.
            Inode p;
            if (readInode(dir, p) == 0 && (p.i_links_count >= EXT2_LINK_MAX || parent.i_links_count == 1)) {
                p.i_links_count = 1;
                writeInode(dir, p);
            }
        }
        touchDirectory(dir);
        created = ino;
        return 0;
    }

    int hardLink(ext2_ino_t ino, ext2_ino_t dir, const char *name)
    {
        if (!writable())
            return EROFS;
        if (const int error = checkName(name))
            return error;
        Inode in, parent;
        if (const int error = readInode(ino, in))
            return error;
        if (const int error = readInode(dir, parent))
            return error;
        if (!S_ISDIR(parent.i_mode))
            return ENOTDIR;
        // A second name for a folder could close a loop in the tree and would leave no single
        // meaning for its "..".
        if (S_ISDIR(in.i_mode))
            return EPERM;
        // The last name went while the kernel still held the file. It already waits in m_orphans
        // to be freed, so it must not get a name again.
        if (in.i_links_count == 0)
            return ENOENT;
        if (in.i_links_count >= EXT2_LINK_MAX)
            return EMLINK;
        ext2_ino_t existing;
        const int found = lookup(dir, name, existing);
        if (found == 0)
            return EEXIST;
        if (found != ENOENT)
            return found;
        if (const int error = link(dir, name, ino, in.i_mode))
            return error;
        // Read again before counting, so that the count and time go onto the inode as it now is in
        // the volume. The name is in place by then; had it failed, the count would be untouched.
        readInode(ino, in);
        ++in.i_links_count;
        setCtime(in, now());
        writeInode(ino, in);
        touchDirectory(dir);
        return 0;
    }

    // Removes name from dir; rmdir wants a directory, unlink anything else.
    int remove(ext2_ino_t dir, const char *name, bool rmdir)
    {
        if (!writable())
            return EROFS;
        if (std::strlen(name) > nameMax)
            return ENAMETOOLONG;
        ext2_ino_t ino;
        if (const int error = lookup(dir, name, ino))
            return error;
        Inode in;
        if (const int error = readInode(ino, in))
            return error;
        if (rmdir && !S_ISDIR(in.i_mode))
            return ENOTDIR;
        if (!rmdir && S_ISDIR(in.i_mode))
            return EISDIR;
        if (rmdir) {
            if (ino == EXT2_ROOT_INO)
                return EBUSY;
            bool empty = true;
            if (const int error = isEmptyDirectory(ino, empty))
                return error;
            if (!empty)
                return ENOTEMPTY;
        }
        // The entry goes first. If that fails, the inode still has its name and its count, and
        // nothing has to be undone.
        if (const int error = removeName(dir, name, ino))
            return error;
        // The number may later be given to another folder, which would then be searched in the old
        // folder's index.
        if (rmdir)
            m_indexes.erase(ino);
        dropLink(ino, rmdir);
        if (rmdir) {
            Inode p;
            if (readInode(dir, p) == 0) {
                // The removed folder's ".." pointed at the parent and counted as one of its links.
                // A parent at 1 has more subfolders than the field can count and stays there; 2 is
                // what a folder without subfolders has.
                if (p.i_links_count > 2)
                    --p.i_links_count;
                writeInode(dir, p);
            }
        }
        touchDirectory(dir);
        return 0;
    }

    int rename(ext2_ino_t fromDir, const char *fromName, ext2_ino_t toDir, const char *toName, unsigned flags)
    {
        if (!writable())
            return EROFS;
        // Whatever else the kernel may pass, such as a request to leave a whiteout, is refused
        // instead of silently ignored.
        if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE))
            return EINVAL;
        if ((flags & RENAME_NOREPLACE) && (flags & RENAME_EXCHANGE))
            return EINVAL;
        if (std::strlen(fromName) > nameMax)
            return ENAMETOOLONG;
        if (const int error = checkName(toName))
            return error == EEXIST ? EBUSY : error;
        ext2_ino_t from;
        if (const int error = lookup(fromDir, fromName, from))
            return error;
        Inode destDir;
        if (const int error = readInode(toDir, destDir))
            return error;
        if (!S_ISDIR(destDir.i_mode))
            return ENOTDIR;
        ext2_ino_t to = 0;
        const int found = lookup(toDir, toName, to);
        if (found != 0 && found != ENOENT)
            return found;
        if (found == ENOENT)
            to = 0;
        if ((flags & RENAME_EXCHANGE) && !to)
            return ENOENT;
        if ((flags & RENAME_NOREPLACE) && to)
            return EEXIST;
        // Both names already lead to the same inode. POSIX wants such a rename to succeed and do
        // nothing, so both names stay.
        if (to == from)
            return 0;
        Inode fromIn, toIn{};
        if (const int error = readInode(from, fromIn))
            return error;
        if (to)
            if (const int error = readInode(to, toIn))
                return error;
        const bool fromIsDir = S_ISDIR(fromIn.i_mode);
        const bool toIsDir = to && S_ISDIR(toIn.i_mode);
        // A folder can't go inside itself.
        if (fromIsDir && fromDir != toDir) {
            if (const int error = checkNotInside(from, toDir))
                return error;
        }
        // An exchange moves the target into the source's folder as well, so the check is needed in
        // this direction too.
        if ((flags & RENAME_EXCHANGE) && toIsDir && fromDir != toDir) {
            if (const int error = checkNotInside(to, fromDir))
                return error;
        }
        if (flags & RENAME_EXCHANGE)
            return exchange(fromDir, fromName, from, fromIn, toDir, toName, to, toIn);
        if (to) {
            if (fromIsDir && !toIsDir)
                return ENOTDIR;
            if (!fromIsDir && toIsDir)
                return EISDIR;
            if (toIsDir) {
                bool empty = true;
                if (const int error = isEmptyDirectory(to, empty))
                    return error;
                if (!empty)
                    return ENOTEMPTY;
            }
        }
        // Only a folder arriving from elsewhere without replacing one adds a ".." to the target
        // folder, and so may need a link the field can't hold.
        if (fromIsDir && fromDir != toDir && !to && destDir.i_links_count >= EXT2_LINK_MAX &&
            !ext2fs_has_feature_dir_nlink(m_fs->super))
            return EMLINK;

        // The new name first: should it fail, nothing has changed.
        if (to) {
            // An existing name is pointed at the moved inode in place. It needs no new room in the
            // folder, and toName exists at every moment. The inode it led to then loses a link and
            // is freed, at once or when the kernel lets go of it.
            if (const int error = setEntry(toDir, toName, from, fromIn.i_mode))
                return error;
            dropLink(to, toIsDir);
        } else {
            if (const int error = link(toDir, toName, from, fromIn.i_mode))
                return error;
        }
        if (const int error = removeName(fromDir, fromName, from))
            return error;
        if (toIsDir)
            m_indexes.erase(to);
        // Each subfolder's ".." counts as a link of its parent. With 5 links on the old parent and
        // 3 on the new, a plain move gives 4 and 4. If an empty folder is replaced, its own ".."
        // goes and the result is 4 and 3. A replacement within one folder takes one link off it.
        if (fromIsDir && fromDir != toDir) {
            setDotDot(from, toDir);
            adjustLinks(fromDir, -1);
            if (!toIsDir)
                adjustLinks(toDir, +1);
        } else if (toIsDir) {
            adjustLinks(toDir, -1);
        }
        // Read afresh, because setDotDot and the entry changes may have gone through the library
        // since fromIn was read.
        Inode moved;
        if (readInode(from, moved) == 0) {
            setCtime(moved, now());
            writeInode(from, moved);
        }
        touchDirectory(fromDir);
        if (toDir != fromDir)
            touchDirectory(toDir);
        return 0;
    }

    int setAttributes(ext2_ino_t ino, const struct stat &attr, int toSet, struct stat &out)
    {
        Inode in;
        if (const int error = readInode(ino, in))
            return error;
        if (toSet & ~(FUSE_SET_ATTR_CTIME)) {
            if (!writable())
                return EROFS;
        }
        const timespec t = now();
        bool changed = false;
        // The size is handled before the other attributes. truncate changes the block mapping and
        // writes the inode, so the fields below have to be set on the inode as it left it.
        if (toSet & FUSE_SET_ATTR_SIZE) {
            if (!S_ISREG(in.i_mode))
                return S_ISDIR(in.i_mode) ? EISDIR : EINVAL;
            if (attr.st_size < 0)
                return EINVAL;
            if (static_cast<std::uint64_t>(attr.st_size) > m_maxBytes)
                return EFBIG;
            if (const int error = truncate(ino, in, static_cast<std::uint64_t>(attr.st_size)))
                return error;
            if (const int error = readInode(ino, in))
                return error;
            setMtime(in, t);
            changed = true;
        }
        if (toSet & FUSE_SET_ATTR_MODE) {
            in.i_mode = static_cast<__u16>((in.i_mode & S_IFMT) | (attr.st_mode & 07777));
            changed = true;
        }
        // A request may name only one of the two ids; the other is written back with its present
        // value.
        if (toSet & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) {
            setOwner(in, (toSet & FUSE_SET_ATTR_UID) ? attr.st_uid : uidOf(in),
                     (toSet & FUSE_SET_ATTR_GID) ? attr.st_gid : gidOf(in));
            changed = true;
        }
        if (toSet & FUSE_SET_ATTR_ATIME)
            setAtime(in, (toSet & FUSE_SET_ATTR_ATIME_NOW) ? t : attr.st_atim), changed = true;
        if (toSet & FUSE_SET_ATTR_MTIME)
            setMtime(in, (toSet & FUSE_SET_ATTR_MTIME_NOW) ? t : attr.st_mtim), changed = true;
        if (changed || (toSet & FUSE_SET_ATTR_CTIME)) {
            // With its write-back cache the kernel keeps times itself and may send the change time
            // along. Otherwise any change made here moves it to now.
            setCtime(in, (toSet & FUSE_SET_ATTR_CTIME) ? attr.st_ctim : t);
            if (const int error = writeInode(ino, in))
                return error;
        }
        // Comes after the inode is written. Attributes can be stored inside the inode, and writing
        // the older copy afterwards would put back the old ACL.
        if (toSet & FUSE_SET_ATTR_MODE)
            aclChmod(ino, in.i_mode);
        out = statOf(ino, in);
        return 0;
    }

    // relatime: a read moves the access time after a change, or once a day.
    bool accessTimeDue(Inode &in)
    {
        if (!writable())
            return false;
        const timespec a = atimeOf(in), m = mtimeOf(in), c = ctimeOf(in), t = now();
        // Not due only if the access time is strictly later than both the last write and the last
        // change and less than 86400 seconds old. Read an hour ago and unchanged since: not due.
        // Access time equal to the write time: due.
        return !(before(m, a) && before(c, a) && t.tv_sec - a.tv_sec < 86400);
    }

    // open(O_TRUNC), which FUSE hands to the open itself. As on ext4 both
    // times move even for an empty file, and someone without the right to
    // keep them loses the set-id bits: the kernel's own request for that
    // is dropped when the open truncates.
    int truncateAtOpen(ext2_ino_t ino, bool privileged)
    {
        if (!writable())
            return EROFS;
        Inode in;
        if (const int error = readInode(ino, in))
            return error;
        // Opening a device, pipe or folder with O_TRUNC is not an error; there is simply nothing
        // to cut.
        if (!S_ISREG(in.i_mode))
            return 0;
        if (const int error = truncate(ino, in, 0))
            return error;
        const timespec t = now();
        setMtime(in, t);
        setCtime(in, t);
        if (!privileged) {
            if (in.i_mode & S_ISUID)
                in.i_mode &= ~S_ISUID;
            // The set-group-id bit has its usual meaning only together with group execution.
            // Without that, it marks a file for mandatory locking and stays.
            if ((in.i_mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP))
                in.i_mode &= ~S_ISGID;
        }
        return writeInode(ino, in);
    }

    int truncate(ext2_ino_t ino, Inode &in, std::uint64_t size)
    {
        const std::uint64_t old = EXT2_I_SIZE(&in);
        if (size < old) {
            // What stays of the last block beyond the new end reads as
            // zeros, as it must once the file grows again.
            if (const int error = zeroTail(ino, in, size))
                return error;
            // Rounds up, so a partly used last block is kept: cutting to 5000 bytes with blocks of
            // 4096 frees from block 2 on. Blocks 0 and 1 stay, and zeroTail has cleared block 1
            // from its byte 904.
            const blk64_t first = (size + m_blockSize - 1) / m_blockSize;
            if (const errcode_t error = ext2fs_punch(m_fs, ino, small(in), nullptr, first, ~0ULL))
                return fail(error, "truncating a file");
        } else if (size > old) {
            // Growing turns what lies behind the old end in its block into part of the file, and
            // it has to read as zeros. No block is allocated, so the rest of the new length is a
            // hole.
            if (const int error = zeroTail(ino, in, old))
                return error;
        }
        // The size is stored in the same inode copy that the punch changed, and both go out with
        // the one write below. An unchanged size still takes this path.
        if (const errcode_t error = ext2fs_inode_size_set(m_fs, small(in), size))
            return fail(error, "setting a size");
        return writeInode(ino, in);
    }

    // Zeros the bytes of the block holding offset from offset on.
    int zeroTail(ext2_ino_t ino, Inode &in, std::uint64_t offset)
    {
        // At a block boundary nothing follows the offset within its block, and inline data has no
        // block to clear.
        if (offset % m_blockSize == 0 || (in.i_flags & EXT4_INLINE_DATA_FL))
            return 0;
        std::vector<Run> runs;
        if (const int error = mapRange(ino, in, offset / m_blockSize, 1, runs))
            return error;
        // Holes and unwritten blocks read as zeros already, so the disk is left alone.
        if (runs.empty() || runs[0].physical == 0 || runs[0].unwritten)
            return 0;
        std::vector<unsigned char> block(m_blockSize);
        const std::uint64_t at = runs[0].physical * m_blockSize;
        if (const int error = m_channel.readDirect(at, m_blockSize, block.data()))
            return error;
        // For offset 5000 and blocks of 4096, the first 904 bytes stay and the other 3192 become
        // zeros. The whole block is read and written because its neighbours up to the offset must
        // survive.
        const std::size_t keep = offset % m_blockSize;
        std::memset(block.data() + keep, 0, m_blockSize - keep);
        return m_channel.writeDirect(at, m_blockSize, block.data());
    }

    // The blocks [first, first + count) of a file as runs of mapped,
    // unwritten and absent blocks.
    int mapRange(ext2_ino_t ino, Inode &in, blk64_t first, blk64_t count, std::vector<Run> &runs,
                 std::size_t enough = SIZE_MAX)
    {
        runs.clear();
        const blk64_t end = first + count;
        // Appends a run, or lengthens the last one when the new piece continues it in the file and
        // in the same state, and also on disk if it has blocks. This keeps a mapping block by
        // block as short as one by extents.
        const auto add = [&](blk64_t logical, blk64_t physical, blk64_t n, bool unwritten) {
            if (!runs.empty()) {
                Run &last = runs.back();
                const bool contiguous = last.logical + last.count == logical &&
                                        ((last.physical == 0 && physical == 0) ||
                                         (last.physical && physical && last.physical + last.count == physical)) &&
                                        last.unwritten == unwritten;
                if (contiguous) {
                    last.count += n;
                    return;
                }
            }
            runs.push_back({logical, physical, n, unwritten});
        };
        // Walks the extent tree from first on and fills the gaps with holes. Asked for blocks 10
        // to 19 of a file with one extent, 12 to 14 at disk block 500, it gives {10, hole, 2},
        // {12, 500, 3} and {15, hole, 5}.
        if (in.i_flags & EXT4_EXTENTS_FL) {
            ext2_extent_handle_t handle;
            if (const errcode_t error = ext2fs_extent_open2(m_fs, ino, small(in), &handle))
                return fail(error, "reading a file's extents");
            blk64_t at = first;
            ext2fs_extent extent{};
            errcode_t error = ext2fs_extent_goto2(handle, 0, first);
            // When the block lies in a hole, the library reports it as not found, but the cursor
            // still rests on an extent nearby. The loop below works out whether that one lies
            // before, inside or behind the range.
            if (error == 0 || error == EXT2_ET_EXTENT_NOT_FOUND)
                error = ext2fs_extent_get(handle, EXT2_EXTENT_CURRENT, &extent);
            else if (error == EXT2_ET_EXTENT_NO_NEXT || error == EXT2_ET_NO_CURRENT_NODE)
                error = EXT2_ET_EXTENT_NO_NEXT;
            while (error == 0 && at < end) {
                // The cursor can stand on an inner node of the tree, which maps nothing by itself.
                if (!(extent.e_flags & EXT2_EXTENT_FLAGS_LEAF)) {
                    error = ext2fs_extent_get(handle, EXT2_EXTENT_NEXT_LEAF, &extent);
                    continue;
                }
                const blk64_t eStart = extent.e_lblk, eEnd = extent.e_lblk + extent.e_len;
                if (eEnd <= at) {
                    error = ext2fs_extent_get(handle, EXT2_EXTENT_NEXT_LEAF, &extent);
                    continue;
                }
                if (eStart >= end)
                    break;
                if (eStart > at) {
                    add(at, 0, eStart - at, false);
                    at = eStart;
                }
                // Enough runs for the caller. Setting at to end keeps the closing step from adding
                // a hole that wasn't looked at. allocate asks for a single run this way, to learn
                // how long the hole behind its range is without walking the whole file.
                if (runs.size() >= enough) {
                    at = end;
                    break;
                }
                const blk64_t stop = std::min(eEnd, end);
                add(at, extent.e_pblk + (at - eStart), stop - at, (extent.e_flags & EXT2_EXTENT_FLAGS_UNINIT) != 0);
                at = stop;
                if (at < end)
                    error = ext2fs_extent_get(handle, EXT2_EXTENT_NEXT_LEAF, &extent);
            }
            ext2fs_extent_free(handle);
            // Running out of extents is how a walk normally ends, and so is an empty tree. What
            // then remains up to end is a hole.
            if (error && error != EXT2_ET_EXTENT_NO_NEXT && error != EXT2_ET_EXTENT_NOT_FOUND &&
                error != EXT2_ET_NO_CURRENT_NODE)
                return fail(error, "reading a file's extents");
            if (at < end)
                add(at, 0, end - at, false);
            return 0;
        }
        // Files without extents use the old block map, asked for one block at a time; add() puts
        // the answers together into runs.
        for (blk64_t b = first; b < end; ++b) {
            blk64_t physical = 0;
            int flags = 0;
            if (const errcode_t error = ext2fs_bmap2(m_fs, ino, small(in), nullptr, 0, b, &flags, &physical))
                return fail(error, "mapping a file's blocks");
            add(b, physical, 1, (flags & BMAP_RET_UNINIT) != 0);
        }
        return 0;
    }

    // Reads what the file holds at [offset, offset + length) into out,
    // clipped at its end; the data itself is read after unlock() returns,
    // outside the file-system lock.
    struct ReadPlan {
        std::vector<Run> runs;
        std::uint64_t offset = 0;
        std::size_t length = 0;
        // Set when the data sits in the inode itself. It is copied into inlineData while the plan
        // is made, since the inode may change as soon as the lock is released.
        bool inline_ = false;
        std::vector<unsigned char> inlineData;
    };

    int planRead(ext2_ino_t ino, std::uint64_t offset, std::size_t size, bool access, ReadPlan &plan)
    {
        Inode in;
        if (const int error = readInode(ino, in))
            return error;
        const std::uint64_t fileSize = EXT2_I_SIZE(&in);
        plan.offset = offset;
        // A file of 10000 bytes read at 8192 for 4096 bytes gives 1808. A read at or beyond the
        // end gets 0, which the kernel takes as the end of the file.
        plan.length = offset >= fileSize ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(size, fileSize - offset));
        if (access)
            updateAtime(ino, in);
        if (plan.length == 0)
            return 0;
        if (in.i_flags & EXT4_INLINE_DATA_FL) {
            plan.inline_ = true;
            plan.inlineData.resize(plan.length);
            ext2_file_t file;
            if (const errcode_t error = ext2fs_file_open2(m_fs, ino, small(in), 0, &file))
                return fail(error, "opening inline data");
            unsigned got = 0;
            errcode_t error = ext2fs_file_llseek(file, offset, EXT2_SEEK_SET, nullptr);
            if (!error)
                error = ext2fs_file_read(file, plan.inlineData.data(), static_cast<unsigned>(plan.length), &got);
            ext2fs_file_close(file);
            // The library may deliver less than asked for; the plan shrinks to that, so the reply
            // carries no bytes that weren't read.
            plan.inlineData.resize(got);
            plan.length = got;
            return fail(error, "reading inline data");
        }
        // Offset 5000 and length 4000 touch bytes 5000 to 8999, hence blocks 1 and 2. The last
        // block comes from the last byte and not from the end, which could already lie in the next
        // one.
        const blk64_t first = offset / m_blockSize;
        const blk64_t last = (offset + plan.length - 1) / m_blockSize;
        return mapRange(ino, in, first, last - first + 1, plan.runs);
    }

    int executeRead(const ReadPlan &plan, unsigned char *out)
    {
        // Runs without the filesystem lock, so that slow reads don't hold up other requests. The
        // caller must keep the inode's data guard from before planRead until this returns;
        // otherwise the planned blocks could by then belong to another file.
        if (plan.inline_) {
            std::memcpy(out, plan.inlineData.data(), plan.length);
            return 0;
        }
        const std::uint64_t end = plan.offset + plan.length;
        for (const Run &run : plan.runs) {
            // The runs cover whole blocks and the request may begin and end inside one, so each is
            // cut to the request. As the runs leave no gaps, every byte of out gets written.
            const std::uint64_t runStart = std::max<std::uint64_t>(run.logical * m_blockSize, plan.offset);
            const std::uint64_t runEnd = std::min<std::uint64_t>((run.logical + run.count) * m_blockSize, end);
            if (runEnd <= runStart)
                continue;
            unsigned char *into = out + (runStart - plan.offset);
            if (run.physical == 0 || run.unwritten) {
                std::memset(into, 0, runEnd - runStart);
                continue;
            }
            // For a read at 5000 and a run starting at file block 1 and disk block 900, this is
            // 900 * 4096 + (5000 - 4096) = 3687304.
            const std::uint64_t at = run.physical * m_blockSize + (runStart - run.logical * m_blockSize);
            if (const int error = m_channel.readDirect(at, runEnd - runStart, into))
                return error;
        }
        return 0;
    }

    // The size the largest file may have.
    std::uint64_t maxBytes() const { return m_maxBytes; }

    // blocksChanged: the file's block count moved, which the kernel, keeping
    // its attributes, can't know.
    int write(ext2_ino_t ino, std::uint64_t offset, std::size_t size, const unsigned char *data, bool &blocksChanged)
    {
        blocksChanged = false;
        if (!writable())
            return EROFS;
        if (size == 0)
            return 0;
        // Written as a subtraction so that a huge offset plus size can't wrap around and pass the
        // test.
        if (offset >= m_maxBytes || size > m_maxBytes - offset)
            return EFBIG;
        Inode in;
        if (const int error = readInode(ino, in))
            return error;
        if (!S_ISREG(in.i_mode))
            return EINVAL;
        if (in.i_flags & EXT4_INLINE_DATA_FL) {
            // Data that outgrows the inode is moved to a block by the library, so the block count
            // may change. The inline case says so without checking.
            blocksChanged = true;
            return writeThroughFile(ino, in, offset, size, data);
        }
        const blk64_t blocksBefore = ext2fs_get_stat_i_blocks(m_fs, small(in));
        const blk64_t first = offset / m_blockSize;
        const blk64_t last = (offset + size - 1) / m_blockSize;
        const std::uint64_t end = offset + size;
        const std::uint64_t oldSize = EXT2_I_SIZE(&in);
        std::vector<Run> runs;
        if (const int error = mapRange(ino, in, first, last - first + 1, runs))
            return error;
        // Only the first and the last block can be partly covered; what
        // they held stays (a hole, an unwritten block or the part past the
        // end reads as zeros).
        std::vector<unsigned char> head, tail;
        // Loads the old contents of one block as the starting point for a partial overwrite. It
        // looks at the mapping from before any allocation: a freshly allocated block must start
        // from zeros and not from what the disk happens to hold.
        const auto oldBlock = [&](blk64_t logical, std::vector<unsigned char> &into) -> int {
            into.assign(m_blockSize, 0);
            if (logical * m_blockSize >= oldSize)
                return 0;
            for (const Run &run : runs)
                if (logical >= run.logical && logical < run.logical + run.count && run.physical && !run.unwritten)
                    return m_channel.readDirect((run.physical + (logical - run.logical)) * m_blockSize, m_blockSize,
                                                into.data());
            return 0;
        };
        if (offset % m_blockSize)
            if (const int error = oldBlock(first, head))
                return error;
        // If the write begins and ends in the same block, head already has the whole of it.
        // Writing 50 bytes at offset 100 loads head alone; writing from 0 to 150 loads tail alone.
        if (end % m_blockSize && (last != first || head.empty()))
            if (const int error = oldBlock(last, tail))
                return error;
        // Noted before allocating, because the clean-up after a failure may free only these blocks
        // and none that the file had before.
        std::vector<Run> holes;
        for (const Run &run : runs)
            if (run.physical == 0)
                holes.push_back(run);
        blk64_t missing = 0;
        for (const Run &hole : holes)
            missing += hole.count;
        // libext2fs can run out half-way through (the extent tree needs a
        // block of its own) and then leaves blocks taken that nothing uses:
        // refuse up front what might not fit.
        if (missing && ext2fs_free_blocks_count(m_fs->super) < missing + 16)
            return ENOSPC;
        if (!holes.empty()) {
            // Written right below, under the same lock, so no flush can
            // store the new extents before their data.
            if (const int error = allocate(ino, in, first, last - first + 1, true)) {
                // Nothing half-allocated stays behind a refused write.
                for (const Run &hole : holes)
                    ext2fs_punch(m_fs, ino, small(in), nullptr, hole.logical, hole.logical + hole.count - 1);
                writeInode(ino, in);
                return error;
            }
            // The old runs still show holes where blocks have just been added.
            if (const int e = mapRange(ino, in, first, last - first + 1, runs))
                return e;
        }
        std::vector<unsigned char> buffer;
        for (const Run &run : runs) {
            // Every block of the range should have a place on disk by now. One that hasn't is
            // reported as a lack of space, and nothing gets written to block 0.
            if (run.physical == 0)
                return fail(EXT2_ET_BLOCK_ALLOC_FAIL, "allocating a file's blocks");
            const std::uint64_t runStart = run.logical * m_blockSize;
            const std::uint64_t from = std::max(runStart, offset);
            const std::uint64_t to = std::min<std::uint64_t>((run.logical + run.count) * m_blockSize, end);
            // Writes go out in whole blocks. For offset 5000 and size 5000, blockFrom is 4096 and
            // blockTo 12288. The buffer has 8192 bytes, the new data starts at its byte 904, and
            // what surrounds it comes from head and tail.
            const std::uint64_t blockFrom = from / m_blockSize * m_blockSize;
            const std::uint64_t blockTo = (to + m_blockSize - 1) / m_blockSize * m_blockSize;
            buffer.assign(blockTo - blockFrom, 0);
            // Old contents first, new data over them. Head belongs only to the run that holds the
            // first block and tail only to the one with the last; runs between them are covered
            // completely.
            if (!head.empty() && blockFrom == first * m_blockSize)
                std::memcpy(buffer.data(), head.data(), m_blockSize);
            if (!tail.empty() && blockTo == (last + 1) * m_blockSize)
                std::memcpy(buffer.data() + buffer.size() - m_blockSize, tail.data(), m_blockSize);
            std::memcpy(buffer.data() + (from - blockFrom), data + (from - offset), to - from);
            const std::uint64_t physical = run.physical * m_blockSize + (blockFrom - runStart);
            if (const int error = m_channel.writeDirect(physical, buffer.size(), buffer.data()))
                return error;
            // The data goes out first and the blocks are marked written afterwards. In between
            // they still read as zeros; the other way round, a failed write would show the old
            // contents of the disk.
            if (run.unwritten)
                if (const int error = markWritten(ino, in, blockFrom / m_blockSize, blockTo / m_blockSize))
                    return error;
        }
        // A write inside the file must not move its end. Beyond the end, the size follows only
        // after the data has been written.
        if (end > oldSize)
            if (const errcode_t error = ext2fs_inode_size_set(m_fs, small(in), end))
                return fail(error, "setting a size");
        const timespec t = now();
        setMtime(in, t);
        setCtime(in, t);
        // Compared after all changes, so that blocks taken for the extent tree count as well.
        if (ext2fs_get_stat_i_blocks(m_fs, small(in)) != blocksBefore)
            blocksChanged = true;
        return writeInode(ino, in);
    }

    int writeThroughFile(ext2_ino_t ino, Inode &in, std::uint64_t offset, std::size_t size, const unsigned char *data)
    {
        ext2_file_t file;
        if (const errcode_t error = ext2fs_file_open2(m_fs, ino, small(in), EXT2_FILE_WRITE, &file))
            return fail(error, "opening a file");
        unsigned done = 0;
        errcode_t error = ext2fs_file_llseek(file, offset, EXT2_SEEK_SET, nullptr);
        if (!error)
            error = ext2fs_file_write(file, data, static_cast<unsigned>(size), &done);
        const errcode_t closed = ext2fs_file_close(file);
        // The library may hold data back until the file is closed, so an error there is a failed
        // write too.
        if (!error)
            error = closed;
        if (error)
            return fail(error, "writing a file");
        m_dirty = true;
        // The library has changed and stored the inode through its own handle. Setting the times
        // on the caller's copy and writing that could bring back the old state.
        Inode after;
        if (readInode(ino, after) == 0) {
            const timespec t = now();
            setMtime(after, t);
            setCtime(after, t);
            writeInode(ino, after);
        }
        return 0;
    }

    int fallocate(ext2_ino_t ino, int mode, std::uint64_t offset, std::uint64_t length)
    {
        if (!writable())
            return EROFS;
        const int known = FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE;
        if (mode & ~known)
            return EOPNOTSUPP;
        // Linux defines punching only together with keeping the size; the combination is checked
        // in case a caller gets here without it.
        if ((mode & FALLOC_FL_PUNCH_HOLE) && !(mode & FALLOC_FL_KEEP_SIZE))
            return EOPNOTSUPP;
        if (length == 0)
            return EINVAL;
        // The same guard against wrap-around as in write().
        if (offset >= m_maxBytes || length > m_maxBytes - offset)
            return EFBIG;
        Inode in;
        if (const int error = readInode(ino, in))
            return error;
        if (!S_ISREG(in.i_mode))
            return S_ISDIR(in.i_mode) ? EISDIR : ENODEV;
        // A file whose data lies in its inode has no blocks to reserve or free. Callers told
        // EOPNOTSUPP usually fall back to writing zeros.
        if (in.i_flags & EXT4_INLINE_DATA_FL)
            return EOPNOTSUPP;
        const std::uint64_t end = offset + length;
        const std::uint64_t size = EXT2_I_SIZE(&in);
        // See write(): nothing half-allocated.
        if (!(mode & FALLOC_FL_PUNCH_HOLE) &&
            ext2fs_free_blocks_count(m_fs->super) < (end - offset + m_blockSize - 1) / m_blockSize + 16)
            return ENOSPC;
        if (mode & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE)) {
            // As ext4: a hole punched past the end stops at the end of the
            // page that holds it; what was allocated further on stays.
            std::uint64_t limit = end;
            // With a size of 5000, a hole from 4096 to 20000 stops at 8192, the end of the page
            // holding byte 4999. A hole starting at or past the size gets limit equal to offset,
            // and the step below does nothing.
            if ((mode & FALLOC_FL_PUNCH_HOLE) && end > size)
                limit = offset < size ? (size + pageBytes - 1) / pageBytes * pageBytes : offset;
            if (offset < limit) {
                // The blocks at the edges are only partly in the range, so they are cleared, and
                // the whole ones between are freed. From 1000 to 9000, block 1 is freed, while
                // block 0 is cleared from byte 1000 and block 2 up to byte 9000.
                if (const int error = zeroBytes(ino, in, offset, limit))
                    return error;
                const blk64_t first = (offset + m_blockSize - 1) / m_blockSize;
                const blk64_t last = limit / m_blockSize;  // exclusive
                if (last > first)
                    if (const errcode_t error = ext2fs_punch(m_fs, ino, small(in), nullptr, first, last - 1))
                        return fail(error, "punching a hole");
            }
            // Zeroing a range must leave it allocated. The blocks just freed are replaced with
            // unwritten ones, which read as zeros without being written.
            if (mode & FALLOC_FL_ZERO_RANGE) {
                const blk64_t first = offset / m_blockSize;
                const blk64_t last = (end - 1) / m_blockSize;
                if (const int error = allocate(ino, in, first, last - first + 1, false))
                    return error;
            }
        } else {
            const blk64_t first = offset / m_blockSize;
            const blk64_t last = (end - 1) / m_blockSize;
            if (const int error = allocate(ino, in, first, last - first + 1, false))
                return error;
        }
        m_dirty = true;
        // Growing only moves the end; the new part already reads as zeros, because its blocks are
        // unwritten or absent.
        if (!(mode & FALLOC_FL_KEEP_SIZE) && end > size)
            if (const errcode_t error = ext2fs_inode_size_set(m_fs, small(in), end))
                return fail(error, "setting a size");
        const timespec t = now();
        // The modification time moves only if contents or size changed. Reserving space within the
        // file, or beyond its end with the size kept, moves the change time alone.
        if (mode & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE) || (!(mode & FALLOC_FL_KEEP_SIZE) && end > size))
            setMtime(in, t);
        setCtime(in, t);
        return writeInode(ino, in);
    }

    // Gives the blocks [first, first + count) of a file that have none
    // blocks of their own: written ones (for data that follows at once,
    // under the same lock) or unwritten ones, which read as zeros.
    int allocate(ext2_ino_t ino, Inode &in, blk64_t first, blk64_t count, bool written)
    {
        m_dirty = true;
        const int flags = (written ? EXT2_FALLOCATE_FORCE_INIT : EXT2_FALLOCATE_FORCE_UNINIT) |
                          EXT2_FALLOCATE_INIT_BEYOND_EOF;
        // Files with the old block map don't go through the steps below, which all work on the
        // extent tree.
        if (!(in.i_flags & EXT4_EXTENTS_FL))
            return fail(ext2fs_fallocate(m_fs, flags, ino, small(in), ~0ULL, first, count), "allocating a file's blocks");
        // libext2fs before 1.47.3 fills a range that lies before a file's
        // first extent all the way up to that extent, not just the range:
        // blocks nothing writes, which read back as whatever the disk held
        // (or a whole sparse file's worth of them). Mapping the first block
        // alone first gives the rest an extent on its left, where it keeps
        // to the range. And whatever lay beyond the range stays a hole.
        const blk64_t end = first + count;
        blk64_t holeAfter = 0;
        std::vector<Run> runs;
        // Measures the hole directly behind the range before anything is allocated. The last step
        // compares against it to find blocks the library added beyond what was asked for.
        if (end < m_maxBytes / m_blockSize) {
            if (const int error = mapRange(ino, in, end, m_maxBytes / m_blockSize - end, runs, 1))
                return error;
            if (!runs.empty() && runs[0].physical == 0)
                holeAfter = runs[0].count;
        }
        bool before = false;
        if (const int error = beforeFirstExtent(ino, in, first, before))
            return error;
        if (before) {
            if (const int error = allocateBlock(ino, in, first, written))
                return error;
            // The rest begins one block further on, with the block just mapped as its left
            // neighbour. Joining afterwards turns the two pieces into one extent where they lie
            // end to end on disk.
            if (count > 1) {
                if (const errcode_t error = ext2fs_fallocate(m_fs, flags, ino, small(in), ~0ULL, first + 1, count - 1))
                    return fail(error, "allocating a file's blocks");
                if (const int error = joinExtents(ino, in, first, end))
                    return error;
            }
        } else if (const errcode_t error = ext2fs_fallocate(m_fs, flags, ino, small(in), ~0ULL, first, count)) {
            return fail(error, "allocating a file's blocks");
        }
        if (holeAfter) {
            if (const int error = mapRange(ino, in, end, holeAfter, runs))
                return error;
            // The hole should still be one single hole. Anything mapped there now came from the
            // allocation above and is freed again, so that it takes no space and shows no old disk
            // contents.
            if (runs.size() != 1 || runs[0].physical != 0)
                if (const errcode_t error = ext2fs_punch(m_fs, ino, small(in), nullptr, end, end + holeAfter - 1))
                    return fail(error, "allocating a file's blocks");
        }
        return 0;
    }

    // Whether block lies in a hole before all of a file's extents.
    int beforeFirstExtent(ext2_ino_t ino, Inode &in, blk64_t block, bool &before)
    {
        before = false;
        ext2_extent_handle_t handle;
        if (const errcode_t error = ext2fs_extent_open2(m_fs, ino, small(in), &handle))
            return fail(error, "reading a file's extents");
        errcode_t error = ext2fs_extent_goto2(handle, 0, block);
        // Not found means the block is in a hole. The cursor then rests on an extent nearby, and
        // only if that one starts behind the block is there nothing to its left. A file without
        // any extent leaves before false.
        if (error == EXT2_ET_EXTENT_NOT_FOUND) {
            ext2fs_extent extent{};
            error = ext2fs_extent_get(handle, EXT2_EXTENT_CURRENT, &extent);
            before = error == 0 && extent.e_lblk > block;
        }
        ext2fs_extent_free(handle);
        if (error && error != EXT2_ET_NO_CURRENT_NODE && error != EXT2_ET_EXTENT_NOT_FOUND)
            return fail(error, "reading a file's extents");
        return 0;
    }

    // Maps one block of a file, near its others.
    int allocateBlock(ext2_ino_t ino, Inode &in, blk64_t logical, bool written)
    {
        blk64_t physical = 0;
        const blk64_t goal = ext2fs_find_inode_goal(m_fs, ino, small(in), logical);
        // Looks for a free block near the goal, which keeps the file's blocks close together. The
        // block isn't taken until the next step.
        if (const errcode_t error = ext2fs_new_block2(m_fs, goal, nullptr, &physical))
            return fail(error, "allocating a file's blocks");
        // Marked used before the extent is stored. Storing it may need a new block for the tree,
        // and the search for that one must not find the same block again. If storing fails, the
        // mark is taken back below.
        ext2fs_block_alloc_stats2(m_fs, physical, +1);
        ext2_extent_handle_t handle;
        errcode_t error = ext2fs_extent_open2(m_fs, ino, small(in), &handle);
        if (!error) {
            error = ext2fs_extent_set_bmap(handle, logical, physical, written ? 0 : EXT2_EXTENT_SET_BMAP_UNINIT);
            ext2fs_extent_free(handle);
        }
        if (error) {
            ext2fs_block_alloc_stats2(m_fs, physical, -1);
            return fail(error, "allocating a file's blocks");
        }
        // i_blocks isn't updated by setting a mapping and would otherwise disagree with the
        // extents.
        if (const errcode_t e = ext2fs_iblk_add_blocks(m_fs, small(in), 1))
            return fail(e, "allocating a file's blocks");
        return writeInode(ino, in);
    }

    // Marks the unwritten blocks of [first, end) written, range by range
    // (block by block, libext2fs splits an extent at each), and joins
    // what then lies end to end.
    int markWritten(ext2_ino_t ino, Inode &in, blk64_t first, blk64_t end)
    {
        ext2_extent_handle_t handle;
        if (const errcode_t error = ext2fs_extent_open2(m_fs, ino, small(in), &handle))
            return fail(error, "marking blocks written");
        m_dirty = true;
        errcode_t error = 0;
        for (blk64_t at = first; at < end && !error;) {
            ext2fs_extent extent{};
            error = ext2fs_extent_goto2(handle, 0, at);
            if (!error)
                error = ext2fs_extent_get(handle, EXT2_EXTENT_CURRENT, &extent);
            if (error)
                break;
            const blk64_t extentEnd = extent.e_lblk + extent.e_len;
            const blk64_t stop = std::min(end, extentEnd);
            // Already written, perhaps because joining earlier pieces reached this far. There is
            // nothing to split, so go on behind it.
            if (!(extent.e_flags & EXT2_EXTENT_FLAGS_UNINIT)) {
                at = extentEnd;
                continue;
            }
            // An unwritten extent is cut in up to three. With blocks 10 to 19 at disk block 500
            // and 12 to 14 now written, the pieces are 10 to 11 at 500, written 12 to 14 at 502,
            // and 15 to 19 at 505, still unwritten.
            ext2fs_extent written{extent.e_pblk + (at - extent.e_lblk), at, static_cast<__u32>(stop - at), 0};
            ext2fs_extent rest{extent.e_pblk + (stop - extent.e_lblk), stop, static_cast<__u32>(extentEnd - stop),
                               EXT2_EXTENT_FLAGS_UNINIT};
            // The existing record is kept for the leftmost piece and the others are inserted
            // behind it, so the tree stays sorted. Without a left piece, the written one takes
            // over the record.
            if (at > extent.e_lblk) {
                extent.e_len = static_cast<__u32>(at - extent.e_lblk);
                error = ext2fs_extent_replace(handle, 0, &extent);
                if (!error)
                    error = ext2fs_extent_insert(handle, EXT2_EXTENT_INSERT_AFTER, &written);
            } else {
                error = ext2fs_extent_replace(handle, 0, &written);
            }
            if (!error && rest.e_len)
                error = ext2fs_extent_insert(handle, EXT2_EXTENT_INSERT_AFTER, &rest);
            // The entries above a leaf repeat the first block it covers, which may have changed
            // with the split.
            if (!error)
                error = ext2fs_extent_fix_parents(handle);
            at = stop;
        }
        ext2fs_extent_free(handle);
        if (error)
            return fail(error, "marking blocks written");
        // Reaches one block further on each side, so that the new written piece can also join the
        // neighbours it had before.
        if (const int e = joinExtents(ino, in, first > 0 ? first - 1 : 0, end + 1))
            return e;
        return writeInode(ino, in);
    }

    // Joins the extents in [first, end) that follow each other on disk as
    // in the file, alike written or unwritten, as ext4 keeps them.
    int joinExtents(ext2_ino_t ino, Inode &in, blk64_t first, blk64_t end)
    {
        ext2_extent_handle_t handle;
        if (const errcode_t error = ext2fs_extent_open2(m_fs, ino, small(in), &handle))
            return fail(error, "joining a file's extents");
        const errcode_t error = joinExtents(handle, first, end);
        ext2fs_extent_free(handle);
        m_dirty = true;
        return fail(error, "joining a file's extents");
    }

    static errcode_t joinExtents(ext2_extent_handle_t handle, blk64_t first, blk64_t end)
    {
        ext2fs_extent current{};
        errcode_t error = ext2fs_extent_goto2(handle, 0, first);
        // An empty tree has nothing to join and counts as success. A start inside a hole is fine
        // too, as the cursor then rests on an extent nearby.
        if (error && error != EXT2_ET_EXTENT_NOT_FOUND)
            return error == EXT2_ET_NO_CURRENT_NODE ? 0 : error;
        if ((error = ext2fs_extent_get(handle, EXT2_EXTENT_CURRENT, &current)))
            return error == EXT2_ET_NO_CURRENT_NODE ? 0 : error;
        while (current.e_lblk < end) {
            ext2fs_extent next{};
            error = ext2fs_extent_get(handle, EXT2_EXTENT_NEXT_LEAF, &next);
            // The end of the tree. The second test stops the walk should the next extent fail to
            // lie further on, which could otherwise loop forever on a damaged tree.
            if (error == EXT2_ET_EXTENT_NO_NEXT || (!error && next.e_lblk <= current.e_lblk))
                return 0;
            if (error)
                return error;
            const bool unwritten = current.e_flags & EXT2_EXTENT_FLAGS_UNINIT;
            // Extents join only if they are alike in state, adjacent both in the file and on disk,
            // and together within the length a single extent can express, which is one block less
            // for unwritten ones. Blocks 10 to 11 at 500 and 12 to 14 at 502 become 10 to 14 at
            // 500.
            const bool joins = unwritten == ((next.e_flags & EXT2_EXTENT_FLAGS_UNINIT) != 0) &&
                               current.e_lblk + current.e_len == next.e_lblk &&
                               current.e_pblk + current.e_len == next.e_pblk &&
                               current.e_len + next.e_len <= (unwritten ? EXT_UNINIT_MAX_LEN : EXT_INIT_MAX_LEN);
            if (!joins) {
                current = next;
                continue;
            }
            // The cursor stands on the second extent. That one is deleted, then the cursor goes
            // back to the first, which is lengthened. The loop continues with the same current, so
            // a chain of three or more also shrinks to one.
            if ((error = ext2fs_extent_delete(handle, 0)) || (error = ext2fs_extent_fix_parents(handle)) ||
                (error = ext2fs_extent_goto2(handle, 0, current.e_lblk)))
                return error;
            current.e_len += next.e_len;
            if ((error = ext2fs_extent_replace(handle, 0, &current)) || (error = ext2fs_extent_fix_parents(handle)))
                return error;
        }
        return 0;
    }

    // Zeros the partial blocks at either end of [from, to).
    int zeroBytes(ext2_ino_t ino, Inode &in, std::uint64_t from, std::uint64_t to)
    {
        // Clears [a, b), which must lie within one block. Holes and unwritten blocks already read
        // as zeros and are skipped.
        const auto zeroIn = [&](std::uint64_t a, std::uint64_t b) -> int {
            std::vector<Run> runs;
            if (const int error = mapRange(ino, in, a / m_blockSize, 1, runs))
                return error;
            if (runs.empty() || runs[0].physical == 0 || runs[0].unwritten)
                return 0;
            std::vector<unsigned char> block(m_blockSize);
            const std::uint64_t at = runs[0].physical * m_blockSize;
            if (const int error = m_channel.readDirect(at, m_blockSize, block.data()))
                return error;
            std::memset(block.data() + a % m_blockSize, 0, b - a);
            return m_channel.writeDirect(at, m_blockSize, block.data());
        };
        // For the range from 1000 to 9000 the first piece ends at 4096 and the last starts at
        // 8192. A range inside a single block ends at to, and the second step is skipped.
        const std::uint64_t firstEnd = std::min(to, (from / m_blockSize + 1) * m_blockSize);
        // A range that starts on a boundary but is shorter than a block needs clearing as well,
        // since no whole block of it can be freed.
        if (from % m_blockSize != 0 || firstEnd - from < m_blockSize)
            if (const int error = zeroIn(from, firstEnd))
                return error;
        if (to > firstEnd && to % m_blockSize != 0) {
            const std::uint64_t lastStart = to / m_blockSize * m_blockSize;
            if (const int error = zeroIn(std::max(lastStart, firstEnd), to))
                return error;
        }
        return 0;
    }

    int seek(ext2_ino_t ino, std::uint64_t offset, int whence, std::uint64_t &result)
    {
        Inode in;
        if (const int error = readInode(ino, in))
            return error;
        const std::uint64_t size = EXT2_I_SIZE(&in);
        if (offset >= size)
            return ENXIO;
        if (in.i_flags & EXT4_INLINE_DATA_FL) {
            // Inline data is one piece without holes: data starts right at the offset, and the
            // next hole is the end of the file.
            result = whence == SEEK_DATA ? offset : size;
            return 0;
        }
        const blk64_t lastBlock = (size - 1) / m_blockSize;
        blk64_t b = offset / m_blockSize;
        while (b <= lastBlock) {
            // Maps at most 2^20 blocks at a time, 4 GiB with blocks of 4096. A hit near the start
            // of a large, fragmented file thus doesn't need the list of all its runs.
            const blk64_t chunk = std::min<blk64_t>(lastBlock - b + 1, 1u << 20);
            std::vector<Run> runs;
            if (const int error = mapRange(ino, in, b, chunk, runs))
                return error;
            for (const Run &run : runs) {
                // Blocks reserved but not written count as a hole, as they read as zeros.
                const bool data = run.physical != 0 && !run.unwritten;
                if (data == (whence == SEEK_DATA)) {
                    // The run may begin before the offset, since mapping starts at a block
                    // boundary. The answer must not lie before the position asked about.
                    result = std::max<std::uint64_t>(offset, run.logical * m_blockSize);
                    if (result >= size)
                        return whence == SEEK_DATA ? ENXIO : (result = size, 0);
                    return 0;
                }
            }
            b += chunk;
        }
        if (whence == SEEK_DATA)
            return ENXIO;
        // No hole inside the file: its end counts as one, as lseek defines it.
        result = size;
        return 0;
    }

    struct DirEntry {
        std::string name;
        ext2_ino_t ino;
        int type;
        // The position from which reading goes on after this entry. The kernel hands it back as
        // the cookie, so the same folder has to give it the same meaning on the next call.
        off_t next;
    };

    // The entries of dir from cookie on, up to wanted of them.
    int readDirectory(ext2_ino_t dir, off_t cookie, std::size_t wanted, std::vector<DirEntry> &entries)
    {
        Inode in;
        if (const int error = readInode(dir, in))
            return error;
        if (!S_ISDIR(in.i_mode))
            return ENOTDIR;
        updateAtime(dir, in);
        if (in.i_flags & EXT4_INLINE_DATA_FL)
            return readInlineDirectory(dir, cookie, entries);
        const std::uint64_t size = EXT2_I_SIZE(&in);
        std::vector<unsigned char> block(m_blockSize);
        // Here a cookie is a byte position in the folder, taken from an earlier entry's end; 0
        // starts at the beginning.
        std::uint64_t position = static_cast<std::uint64_t>(cookie);
        while (position < size && entries.size() < wanted) {
            const blk64_t logical = position / m_blockSize;
            blk64_t physical = 0;
            if (const errcode_t error = ext2fs_bmap2(m_fs, dir, small(in), nullptr, 0, logical, nullptr, &physical))
                return fail(error, "reading a folder");
            if (physical == 0) {
                position = (logical + 1) * m_blockSize;
                continue;
            }
            if (const errcode_t error = ext2fs_read_dir_block4(m_fs, physical, block.data(), 0, dir))
                return fail(error, "reading a folder");
            unsigned offset = 0;
            // Records vary in length and can only be followed from the start of a block, so the
            // walk begins there and skips what lies before the position. If a removal has
            // meanwhile merged the record at that position into the one before, reading just
            // continues with the next one.
            const unsigned wantedOffset = static_cast<unsigned>(position % m_blockSize);
            while (offset < m_blockSize) {
                auto *entry = reinterpret_cast<ext2_dir_entry *>(block.data() + offset);
                unsigned recordLength = 0;
                // A length below 8 can't hold even the fixed part of an entry, and 0 would keep
                // the loop on the spot. Lengths reaching out of the block are refused before
                // anything there is touched.
                if (ext2fs_get_rec_len(m_fs, entry, &recordLength) || recordLength < 8 || offset + recordLength > m_blockSize)
                    return fail(EXT2_ET_DIR_CORRUPTED, "reading a folder");
                const unsigned next = offset + recordLength;
                // Inode 0 marks a record without a name: free space, or the checksum's tail at the
                // end of the block.
                if (offset >= wantedOffset && entry->inode != 0) {
                    const int nameLength = ext2fs_dirent_name_len(entry);
                    if (offset + 8 + nameLength <= m_blockSize && nameLength > 0) {
                        entries.push_back({std::string(entry->name, static_cast<std::size_t>(nameLength)), entry->inode,
                                           ext2fs_dirent_file_type(entry),
                                           static_cast<off_t>(logical * m_blockSize + next)});
                        if (entries.size() >= wanted)
                            return 0;
                    }
                }
                offset = next;
            }
            position = (logical + 1) * m_blockSize;
        }
        return 0;
    }

    int readInlineDirectory(ext2_ino_t dir, off_t cookie, std::vector<DirEntry> &entries)
    {
        // Entries inside the inode have no useful byte positions, so the cookie is a running
        // number: with cookie 2, the third entry is the first one returned. The number wanted
        // isn't limited, as an inode holds only a few; the caller stops when its buffer is full.
        struct Collect {
            std::vector<DirEntry> *entries;
            off_t index = 0;
            off_t from;
        } collect{&entries, 0, cookie};
        const errcode_t error = ext2fs_dir_iterate2(
            m_fs, dir, 0, nullptr,
            [](ext2_ino_t, int, ext2_dir_entry *entry, int, int, char *, void *p) -> int {
                auto *c = static_cast<Collect *>(p);
                ++c->index;
                if (c->index > c->from)
                    c->entries->push_back({std::string(entry->name, static_cast<std::size_t>(ext2fs_dirent_name_len(entry))),
                                           entry->inode, ext2fs_dirent_file_type(entry), c->index});
                return 0;
            },
            &collect);
        return fail(error, "reading a folder");
    }

    int readLink(ext2_ino_t ino, std::string &target)
    {
        Inode in;
        if (const int error = readInode(ino, in))
            return error;
        if (!S_ISLNK(in.i_mode))
            return EINVAL;
        updateAtime(ino, in);
        const std::uint64_t size = EXT2_I_SIZE(&in);
        // create doesn't make targets this long, and one would not fit into a block with its end.
        // Such a size can only mean a damaged inode.
        if (size >= m_blockSize)
            return fail(EXT2_ET_INODE_CORRUPTED, "reading a link");
        // A short target is stored in i_block in place of a block mapping. Reading it as a file
        // would take its letters for block numbers.
        if (ext2fs_is_fast_symlink(small(in))) {
            target.assign(reinterpret_cast<const char *>(in.i_block), size);
            return 0;
        }
        target.resize(size);
        ext2_file_t file;
        if (const errcode_t error = ext2fs_file_open2(m_fs, ino, small(in), 0, &file))
            return fail(error, "reading a link");
        unsigned got = 0;
        const errcode_t error = ext2fs_file_read(file, target.data(), static_cast<unsigned>(size), &got);
        ext2fs_file_close(file);
        target.resize(got);
        return fail(error, "reading a link");
    }

    // Extended attributes; ACLs in the kernel's xattr form, which
    // libext2fs turns into ext4's own.
    int getXattr(ext2_ino_t ino, const char *name, std::vector<unsigned char> &value)
    {
        ext2_xattr_handle *handle;
        if (const errcode_t error = ext2fs_xattrs_open(m_fs, ino, &handle))
            return fail(error, "reading attributes");
        errcode_t error = ext2fs_xattrs_read(handle);
        void *data = nullptr;
        size_t length = 0;
        if (!error)
            error = ext2fs_xattr_get(handle, name, &data, &length);
        // The library allocates the value, so it is copied and released here. An empty value is a
        // success and differs from ENODATA.
        if (!error) {
            value.assign(static_cast<unsigned char *>(data), static_cast<unsigned char *>(data) + length);
            ext2fs_free_mem(&data);
        }
        ext2fs_xattrs_close(&handle);
        if (error == EXT2_ET_EA_KEY_NOT_FOUND)
            return ENODATA;
        return fail(error, "reading attributes");
    }

    int setXattr(ext2_ino_t ino, const char *name, const void *value, std::size_t size, int flags = 0)
    {
        if (!writable())
            return EROFS;
        ext2_xattr_handle *handle;
        if (const errcode_t error = ext2fs_xattrs_open(m_fs, ino, &handle))
            return fail(error, "writing attributes");
        errcode_t error = ext2fs_xattrs_read(handle);
        // The library's setter simply overwrites. Whether the name exists is tested first, to keep
        // the promises of the two flags: creating must not replace, and replacing must not create.
        // The errnos assigned here pass through fail() unchanged.
        if (!error && (flags & (XATTR_CREATE | XATTR_REPLACE))) {
            void *data = nullptr;
            size_t length = 0;
            const errcode_t got = ext2fs_xattr_get(handle, name, &data, &length);
            if (got == 0)
                ext2fs_free_mem(&data);
            if ((flags & XATTR_CREATE) && got == 0)
                error = EEXIST;
            else if ((flags & XATTR_REPLACE) && got == EXT2_ET_EA_KEY_NOT_FOUND)
                error = ENODATA;
        }
        if (!error)
            error = ext2fs_xattr_set(handle, name, value, size);
        ext2fs_xattrs_close(&handle);
        m_dirty = true;
        return fail(error, "writing attributes");
    }

    int removeXattr(ext2_ino_t ino, const char *name)
    {
        if (!writable())
            return EROFS;
        ext2_xattr_handle *handle;
        if (const errcode_t error = ext2fs_xattrs_open(m_fs, ino, &handle))
            return fail(error, "removing attributes");
        errcode_t error = ext2fs_xattrs_read(handle);
        if (!error) {
            void *data = nullptr;
            size_t length = 0;
            // The value is fetched only to learn whether the name exists, so that removing a
            // missing attribute can answer ENODATA.
            error = ext2fs_xattr_get(handle, name, &data, &length);
            if (!error) {
                ext2fs_free_mem(&data);
                error = ext2fs_xattr_remove(handle, name);
            }
        }
        ext2fs_xattrs_close(&handle);
        m_dirty = true;
        if (error == EXT2_ET_EA_KEY_NOT_FOUND)
            return ENODATA;
        return fail(error, "removing attributes");
    }

    int listXattr(ext2_ino_t ino, bool privileged, std::string &names)
    {
        ext2_xattr_handle *handle;
        if (const errcode_t error = ext2fs_xattrs_open(m_fs, ino, &handle))
            return fail(error, "reading attributes");
        errcode_t error = ext2fs_xattrs_read(handle);
        struct Collect {
            std::string *names;
            bool privileged;
        } collect{&names, privileged};
        if (!error)
            error = ext2fs_xattrs_iterate(
                handle,
                [](char *name, char *, size_t, void *p) -> int {
                    auto *c = static_cast<Collect *>(p);
                    // Names in the trusted namespace are shown to privileged callers only, as on
                    // the kernel's own filesystems.
                    if (!c->privileged && std::strncmp(name, "trusted.", 8) == 0)
                        return 0;
                    // The form listxattr returns: names one after the other, each ended by a zero
                    // byte. names.size() is therefore exactly the length of the reply.
                    c->names->append(name);
                    c->names->push_back('\0');
                    return 0;
                },
                &collect);
        ext2fs_xattrs_close(&handle);
        return fail(error, "reading attributes");
    }

    // After the access ACL changed: the mode's bits follow it, and an ACL
    // that says no more than the mode is not kept.
    void aclSetMode(ext2_ino_t ino, const std::vector<unsigned char> &acl)
    {
        Inode in;
        if (readInode(ino, in) != 0)
            return;
        mode_t mode = in.i_mode;
        // Also changes mode, which takes its permission bits from the ACL. The result says whether
        // those bits express all of it.
        const bool equivalent = aclEquivalent(acl, mode);
        in.i_mode = static_cast<__u16>(mode);
        setCtime(in, now());
        writeInode(ino, in);
        // Done after the inode is written. Removing the attribute may change the inode itself, and
        // the copy held here would undo that.
        if (equivalent)
            removeXattr(ino, "system.posix_acl_access");
    }

    int statfs(struct statvfs &st)
    {
        st = {};
        st.f_bsize = m_blockSize;
        st.f_frsize = m_blockSize;
        const blk64_t blocks = ext2fs_blocks_count(m_fs->super);
        const blk64_t free = ext2fs_free_blocks_count(m_fs->super);
        const blk64_t reserved = ext2fs_r_blocks_count(m_fs->super);
        // Counts as size only what files can use. The comparison keeps a wrong or oversized
        // overhead from wrapping the unsigned result.
        st.f_blocks = blocks > m_overhead ? blocks - m_overhead : 0;
        st.f_bfree = free;
        // Free space includes the blocks reserved for root, available space doesn't: with 1000
        // free and 400 reserved, ordinary users see 600.
        st.f_bavail = free > reserved ? free - reserved : 0;
        st.f_files = m_fs->super->s_inodes_count;
        st.f_ffree = m_fs->super->s_free_inodes_count;
        st.f_favail = st.f_ffree;
        st.f_namemax = nameMax;
        return 0;
    }

    // Everything written so far into the image, and onto the host disk.
    int flush(bool durable)
    {
        // Three stages that must come in this order: libext2fs writes its metadata into the
        // channel, the channel writes what it holds to the image, and sync makes the host store
        // it. A volume opened read-only skips the first.
        if (m_dirty && (m_fs->flags & EXT2_FLAG_RW)) {
            m_dirty = false;
            ext2fs_mark_super_dirty(m_fs);
            if (const errcode_t error = ext2fs_flush2(m_fs, 0))
                return fail(error, "writing the volume out");
        }
        if (const int error = m_channel.flush())
            return error;
        if (durable)
            return m_channel.sync();
        return 0;
    }

    bool dirty() const { return m_dirty; }

    // Marks the volume in use on disk: a crash from here on is found, and
    // repaired, at the next opening.
    int markInUse()
    {
        // Clearing the valid bit is what shows, after a crash, that the volume wasn't closed. It
        // is synced before mounting, so it is on disk before the first change.
        m_fs->super->s_state &= ~EXT2_VALID_FS;
        m_fs->super->s_mnt_count++;
        m_fs->super->s_mtime = static_cast<__u32>(time(nullptr));
        m_dirty = true;
        return flush(true);
    }

    int markClean()
    {
        // After trouble the bit stays clear, so the next opening treats the volume like one that
        // wasn't closed properly.
        if (m_trouble.empty())
            m_fs->super->s_state |= EXT2_VALID_FS;
        // While mounted, only the primary superblock and descriptors are written, which saves time
        // on every flush. Dropping the flag makes the last flush refresh the backup copies as
        // well.
        m_fs->flags &= ~EXT2_FLAG_MASTER_SB_ONLY;
        m_dirty = true;
        return flush(true);
    }

    // As fstrim: the image's room for every free block goes back to the
    // host. Only after a clean close, with the bitmaps just written.
    void giveBackFreeBlocks()
    {
        ext2fs_block_bitmap map = m_fs->block_map;
        const blk64_t first = m_fs->super->s_first_data_block;
        const blk64_t last = ext2fs_blocks_count(m_fs->super) - 1;
        blk64_t at = first;
        while (at <= last) {
            blk64_t freeStart = 0;
            // Alternates between the next free and the next used block. A set bit is a used block,
            // and finding no further zero bit ends the walk.
            if (ext2fs_find_first_zero_block_bitmap2(map, at, last, &freeStart) != 0)
                break;
            blk64_t usedStart = 0;
            // When no used block follows, the free stretch runs to the end of the volume.
            blk64_t freeEnd = last + 1;
            if (ext2fs_find_first_set_block_bitmap2(map, freeStart, last, &usedStart) == 0)
                freeEnd = usedStart;
            // Shorter stretches aren't worth a hole in the image each. Blocks 100 to 115 are given
            // back, 100 to 114 are not.
            if (freeEnd - freeStart >= 16)
                m_channel.punch(freeStart * m_blockSize, (freeEnd - freeStart) * m_blockSize);
            at = freeEnd;
        }
    }

    // Use only while holding openMutex(), not lock(). Opening and closing handles thus don't have
    // to wait for filesystem work.
    std::unordered_map<ext2_ino_t, std::shared_ptr<OpenInode>> &openInodes() { return m_open; }
    std::mutex &openMutex() { return m_openMutex; }

private:
    static bool inGroup(fuse_req_t req, std::uint32_t gid)
    {
        if (fuse_req_ctx(req)->gid == gid)
            return true;
        gid_t groups[256];
        const int count = fuse_req_getgroups(req, 256, groups);
        // The call returns how many groups the caller has, which can be more than the array holds,
        // or a negative error. The first is cut to 256, and with the second the loop doesn't run.
        for (int i = 0; i < std::min(count, 256); ++i)
            if (groups[i] == gid)
                return true;
        return false;
    }

    void updateAtime(ext2_ino_t ino, Inode &in)
    {
        // A failure to store the access time is not passed on, since the read that caused it can
        // still be answered.
        if (!accessTimeDue(in))
            return;
        setAtime(in, now());
        writeInode(ino, in);
    }

    void touchDirectory(ext2_ino_t dir)
    {
        // Reads the folder's inode itself instead of taking the caller's copy, which may be out of
        // date once names were added or removed and the folder perhaps grew.
        Inode in;
        if (readInode(dir, in) != 0)
            return;
        const timespec t = now();
        setMtime(in, t);
        setCtime(in, t);
        writeInode(dir, in);
    }

    void adjustLinks(ext2_ino_t dir, int delta)
    {
        Inode in;
        if (readInode(dir, in) != 0)
            return;
        if (delta > 0) {
            // Only the sign of delta matters. With EXT2_LINK_MAX at 65000, 64998 becomes 64999 and
            // the next folder turns that into 1, which stands for too many to count. From then on
            // the value stays 1, whether folders come or go.
            if (in.i_links_count != 1 && in.i_links_count < EXT2_LINK_MAX - 1)
                ++in.i_links_count;
            else
                in.i_links_count = 1;
        } else if (in.i_links_count > 2) {
            --in.i_links_count;
        }
        writeInode(dir, in);
    }

    // Each folder of more than a block keeps its names in memory, so that
    // lookups, additions and removals don't read the whole folder each time
    // (libext2fs would: a folder of n files then takes n² to fill). Within a
    // bound; past it, the indexes start again.
    struct Named {
        ext2_ino_t ino;
        blk64_t block;  // where the entry is, in a folder without a hash tree
    };
    // The names of one folder as they are on disk. Whatever changes an entry has to change this as
    // well, because lookup trusts it completely, including for names that don't exist.
    struct DirIndex {
        std::unordered_map<std::string, Named> names;
        // Candidates, not promises: link() tries them from the back and drops a block that turns
        // out too full. removeName puts blocks back in.
        std::vector<blk64_t> roomy;  // blocks that may have room for a name
        // False for a folder with a hash tree. Its entries may move between blocks, so the block
        // noted with a name means nothing there, and changes go through libext2fs.
        bool linear = true;
    };
    // Compared with the names of all indexes together before a new one is built. A single large
    // folder may therefore go beyond it.
    static constexpr std::size_t indexedNamesLimit = 200000;

    int indexOf(ext2_ino_t dir, Inode &in, DirIndex *&index)
    {
        index = nullptr;
        const auto found = m_indexes.find(dir);
        if (found != m_indexes.end()) {
            index = &found->second;
            return 0;
        }
        const std::uint64_t size = EXT2_I_SIZE(&in);
        // A folder of one block is read quickly enough without an index, and inline entries have
        // no blocks.
        if ((in.i_flags & EXT4_INLINE_DATA_FL) || size < 2ull * m_blockSize)
            return 0;
        if (m_indexedNames > indexedNamesLimit) {
            // Drops every index at once, so no pointer to one may be held across a call that can
            // build another. They are rebuilt as folders are looked up again.
            m_indexes.clear();
            m_indexedNames = 0;
        }
        DirIndex built;
        built.linear = !(in.i_flags & EXT2_INDEX_FL);
        std::vector<unsigned char> block(m_blockSize);
        for (blk64_t logical = 0; logical * m_blockSize < size; ++logical) {
            blk64_t physical = 0;
            if (const errcode_t error = ext2fs_bmap2(m_fs, dir, small(in), nullptr, 0, logical, nullptr, &physical))
                return fail(error, "reading a folder");
            if (physical == 0)
                continue;
            if (const errcode_t error = ext2fs_read_dir_block4(m_fs, physical, block.data(), 0, dir))
                return fail(error, "reading a folder");
            unsigned offset = 0;
            unsigned slack = 0;
            while (offset < m_blockSize) {
                auto *entry = reinterpret_cast<ext2_dir_entry *>(block.data() + offset);
                unsigned recordLength = 0;
                if (ext2fs_get_rec_len(m_fs, entry, &recordLength) || recordLength < 8 || offset + recordLength > m_blockSize)
                    return fail(EXT2_ET_DIR_CORRUPTED, "reading a folder");
                const int nameLength = ext2fs_dirent_name_len(entry);
                if (entry->inode && nameLength > 0 && offset + 8 + nameLength <= m_blockSize) {
                    built.names[std::string(entry->name, static_cast<std::size_t>(nameLength))] = {entry->inode, logical};
                    // The room left in a record behind its own name. A name of 5 bytes needs 16
                    // bytes, so in a record of 40 there are 24 to spare. A free record counts in
                    // full.
                    slack = std::max(slack, recordLength - static_cast<unsigned>(EXT2_DIR_REC_LEN(nameLength)));
                } else {
                    slack = std::max(slack, recordLength);
                }
                offset += recordLength;
            }
            // 16 bytes hold an entry with a name of up to 8 characters. The checksum's tail of 12
            // bytes looks like a free record but stays below this.
            if (slack >= 16)
                built.roomy.push_back(logical);
        }
        m_indexedNames += built.names.size();
        // The pointer stays valid while other folders are added, because an unordered_map doesn't
        // move its elements when it grows.
        index = &m_indexes.emplace(dir, std::move(built)).first->second;
        return 0;
    }

    DirIndex *knownIndex(ext2_ino_t dir)
    {
        // Doesn't build an index, unlike indexOf. Changes only have to keep up an index that
        // exists; the lookups before them have normally made one for a large folder.
        const auto found = m_indexes.find(dir);
        return found == m_indexes.end() ? nullptr : &found->second;
    }

    // Walks the entries of the folder block at logical; visit returns
    // true to stop, having changed the block when it says so in changed.
    template <typename Visit>
    int editBlock(ext2_ino_t dir, Inode &in, blk64_t logical, bool &stopped, Visit visit)
    {
        stopped = false;
        blk64_t physical = 0;
        if (const errcode_t error = ext2fs_bmap2(m_fs, dir, small(in), nullptr, 0, logical, nullptr, &physical))
            return fail(error, "reading a folder");
        // A block that isn't there has no entries: a success with stopped left false, which
        // callers treat as not found.
        if (physical == 0)
            return 0;
        std::vector<unsigned char> block(m_blockSize);
        if (const errcode_t error = ext2fs_read_dir_block4(m_fs, physical, block.data(), 0, dir))
            return fail(error, "reading a folder");
        // The checksum's tail entry at a block's end is not a place for names.
        const unsigned limit =
            m_blockSize - (ext2fs_has_feature_metadata_csum(m_fs->super) ? sizeof(ext2_dir_entry_tail) : 0);
        unsigned offset = 0;
        ext2_dir_entry *previous = nullptr;
        while (offset < limit) {
            auto *entry = reinterpret_cast<ext2_dir_entry *>(block.data() + offset);
            unsigned recordLength = 0;
            if (ext2fs_get_rec_len(m_fs, entry, &recordLength) || recordLength < 8 || offset + recordLength > m_blockSize)
                return fail(EXT2_ET_DIR_CORRUPTED, "reading a folder");
            bool changed = false;
            // The visitor may change the entry and the one before it in the buffer. Nothing
            // reaches the volume unless it both stops the walk and sets changed, and then the
            // whole block is written at once.
            if (offset + recordLength <= limit && visit(previous, entry, recordLength, changed)) {
                stopped = true;
                if (changed) {
                    m_dirty = true;
                    if (const errcode_t error = ext2fs_write_dir_block4(m_fs, physical, block.data(), 0, dir))
                        return fail(error, "writing a folder");
                }
                return 0;
            }
            previous = entry;
            offset += recordLength;
        }
        return 0;
    }

    int insertInto(ext2_ino_t dir, Inode &in, blk64_t logical, const char *name, ext2_ino_t ino, mode_t mode, bool &done)
    {
        const unsigned length = static_cast<unsigned>(std::strlen(name));
        const unsigned need = EXT2_DIR_REC_LEN(length);
        const bool types = ext2fs_has_feature_filetype(m_fs->super);
        return editBlock(dir, in, logical, done,
                         [&](ext2_dir_entry *, ext2_dir_entry *entry, unsigned recordLength, bool &changed) {
                             // A record in use needs its own name's share; a free one offers its
                             // full length. The new name fits if the remainder holds it.
                             const unsigned used = entry->inode ? EXT2_DIR_REC_LEN(ext2fs_dirent_name_len(entry)) : 0;
                             if (recordLength < used + need)
                                 return false;
                             // Splits the record. An entry using 16 of 40 bytes is shortened to
                             // 16, and a new name gets the following 24, even if it needs only 12.
                             // The lengths must still add up to the old one, since they lead from
                             // one record to the next. A free record is taken over with its length
                             // unchanged.
                             if (used) {
                                 auto *next = reinterpret_cast<ext2_dir_entry *>(reinterpret_cast<char *>(entry) + used);
                                 ext2fs_set_rec_len(m_fs, recordLength - used, next);
                                 ext2fs_set_rec_len(m_fs, used, entry);
                                 entry = next;
                             }
                             entry->inode = ino;
                             ext2fs_dirent_set_name_len(entry, static_cast<int>(length));
                             // Without the filetype feature this byte isn't a type and has to stay
                             // 0.
                             ext2fs_dirent_set_file_type(entry, types ? fileTypeOf(mode) : 0);
                             std::memcpy(entry->name, name, length);
                             changed = true;
                             return true;
                         });
    }

    int link(ext2_ino_t dir, const char *name, ext2_ino_t ino, mode_t mode)
    {
        Inode in;
        if (const int error = readInode(dir, in))
            return error;
        DirIndex *index = knownIndex(dir);
        if (index && index->linear && !(in.i_flags & EXT2_INDEX_FL)) {
            // The caller has made sure that the name doesn't exist yet. Blocks are tried from the
            // back of the list, and one without room for this name is dropped, though a shorter
            // one might still fit. That way full blocks aren't read again for every new name.
            while (!index->roomy.empty()) {
                const blk64_t logical = index->roomy.back();
                bool done = false;
                if (const int error = insertInto(dir, in, logical, name, ino, mode, done))
                    return error;
                if (done) {
                    index->names[name] = {ino, logical};
                    ++m_indexedNames;
                    return 0;
                }
                index->roomy.pop_back();
            }
            if (const errcode_t error = ext2fs_expand_dir(m_fs, dir))
                return fail(error, "growing a folder");
            m_dirty = true;
            if (const int error = readInode(dir, in))
                return error;
            // The block just added is the folder's last. The size is read from the fresh inode
            // above, as the library has changed it.
            const blk64_t logical = EXT2_I_SIZE(&in) / m_blockSize - 1;
            bool done = false;
            if (const int error = insertInto(dir, in, logical, name, ino, mode, done))
                return error;
            if (!done)
                return fail(EXT2_ET_DIR_CORRUPTED, "adding a name");
            index->roomy.push_back(logical);
            index->names[name] = {ino, logical};
            ++m_indexedNames;
            return 0;
        }
        // Folders without an index, and those with a hash tree, leave the search for room to the
        // library.
        errcode_t error = ext2fs_link(m_fs, dir, name, ino, fileTypeOf(mode));
        if (error == EXT2_ET_DIR_NO_SPACE) {
            // A folder with a hash tree isn't grown this way: a block simply appended would be
            // outside the tree.
            if (in.i_flags & EXT2_INDEX_FL)
                return ENOSPC;
            error = ext2fs_expand_dir(m_fs, dir);
            if (!error)
                error = ext2fs_link(m_fs, dir, name, ino, fileTypeOf(mode));
        }
        m_dirty = true;
        if (!error && index) {
            // A hash tree moves entries between blocks as it splits them:
            // only the name is kept.
            index->names[name] = {ino, 0};
            ++m_indexedNames;
        }
        return fail(error, "adding a name");
    }

    int removeName(ext2_ino_t dir, const char *name, ext2_ino_t ino)
    {
        Inode in;
        if (const int error = readInode(dir, in))
            return error;
        DirIndex *index = knownIndex(dir);
        m_dirty = true;
        const std::size_t length = std::strlen(name);
        if (index && index->linear && !(in.i_flags & EXT2_INDEX_FL)) {
            const auto found = index->names.find(name);
            if (found == index->names.end())
                return ENOENT;
            // The index names the block, so just this one is read, however large the folder is.
            const blk64_t logical = found->second.block;
            bool done = false;
            const int error =
                editBlock(dir, in, logical, done, [&](ext2_dir_entry *previous, ext2_dir_entry *entry, unsigned recordLength, bool &changed) {
                    // The inode number is compared too, so that an index that disagrees with the
                    // disk leads to an error and not to the removal of another file's name.
                    if (entry->inode != ino || static_cast<std::size_t>(ext2fs_dirent_name_len(entry)) != length ||
                        std::memcmp(entry->name, name, length) != 0)
                        return false;
                    // The record before takes over the space: lengths 16 and 24 become 40, and the
                    // removed name is skipped from then on. The first record in a block has none
                    // before it and stays as a free one with inode 0.
                    if (previous) {
                        unsigned previousLength = 0;
                        ext2fs_get_rec_len(m_fs, previous, &previousLength);
                        ext2fs_set_rec_len(m_fs, previousLength + recordLength, previous);
                    } else {
                        entry->inode = 0;
                    }
                    changed = true;
                    return true;
                });
            if (error)
                return error;
            if (!done)
                return fail(EXT2_ET_DIR_CORRUPTED, "removing a name");
            index->names.erase(found);
            // The block has room again. It goes to the front of the list, where link() tries it
            // last, and only if it isn't there already.
            if (std::find(index->roomy.begin(), index->roomy.end(), logical) == index->roomy.end())
                index->roomy.insert(index->roomy.begin(), logical);
            return 0;
        }
        if (const errcode_t error = ext2fs_unlink(m_fs, dir, name, ino, 0))
            return fail(error, "removing a name");
        // The library has removed the entry, and the index must follow or lookup would keep
        // finding the name.
        if (index)
            index->names.erase(name);
        return 0;
    }

    // Points the existing entry name in dir at ino.
    int setEntry(ext2_ino_t dir, const char *name, ext2_ino_t ino, mode_t mode)
    {
        const std::size_t length = std::strlen(name);
        const int type = ext2fs_has_feature_filetype(m_fs->super) ? fileTypeOf(mode) : 0;
        Inode in;
        if (const int error = readInode(dir, in))
            return error;
        DirIndex *index = knownIndex(dir);
        m_dirty = true;
        if (index && index->linear && !(in.i_flags & EXT2_INDEX_FL)) {
            // rename and exchange looked the name up under the same lock, so a missing entry means
            // that index and disk disagree.
            const auto found = index->names.find(name);
            if (found == index->names.end())
                return fail(EXT2_ET_DIR_CORRUPTED, "replacing a name");
            bool done = false;
            const int error = editBlock(dir, in, found->second.block, done,
                                        [&](ext2_dir_entry *, ext2_dir_entry *entry, unsigned, bool &changed) {
                                            if (entry->inode == 0 ||
                                                static_cast<std::size_t>(ext2fs_dirent_name_len(entry)) != length ||
                                                std::memcmp(entry->name, name, length) != 0)
                                                return false;
                                            // Only the inode and the type change. The name and its
                                            // record stay in place, so neither a hash tree nor the
                                            // index's block number is affected.
                                            entry->inode = ino;
                                            ext2fs_dirent_set_file_type(entry, type);
                                            changed = true;
                                            return true;
                                        });
            if (error)
                return error;
            if (!done)
                return fail(EXT2_ET_DIR_CORRUPTED, "replacing a name");
            found->second.ino = ino;
            return 0;
        }
        // Carries the arguments through the library's C callback, which has a single pointer to
        // pass on.
        struct Change {
            const char *name;
            std::size_t length;
            ext2_ino_t ino;
            int type;
            bool done;
        } change{name, length, ino, type, false};
        const errcode_t error = ext2fs_dir_iterate2(
            m_fs, dir, 0, nullptr,
            [](ext2_ino_t, int, ext2_dir_entry *entry, int, int, char *, void *p) -> int {
                auto *c = static_cast<Change *>(p);
                if (entry->inode == 0 || static_cast<std::size_t>(ext2fs_dirent_name_len(entry)) != c->length ||
                    std::memcmp(entry->name, c->name, c->length) != 0)
                    return 0;
                entry->inode = c->ino;
                ext2fs_dirent_set_file_type(entry, c->type);
                c->done = true;
                // Has the block written back and ends the search, since a name occurs only once in
                // a folder.
                return DIRENT_CHANGED | DIRENT_ABORT;
            },
            &change);
        if (!error && !change.done)
            return fail(EXT2_ET_DIR_CORRUPTED, "replacing a name");
        if (!error && index)
            if (const auto found = index->names.find(name); found != index->names.end())
                found->second.ino = ino;
        return fail(error, "replacing a name");
    }

    void setDotDot(ext2_ino_t dir, ext2_ino_t parent)
    {
        ext2fs_dir_iterate2(
            m_fs, dir, 0, nullptr,
            [](ext2_ino_t, int, ext2_dir_entry *entry, int, int, char *, void *p) -> int {
                if (ext2fs_dirent_name_len(entry) == 2 && entry->name[0] == '.' && entry->name[1] == '.') {
                    entry->inode = *static_cast<ext2_ino_t *>(p);
                    return DIRENT_CHANGED | DIRENT_ABORT;
                }
                return 0;
            },
            &parent);
        // The parents' link counts aren't touched here; callers adjust them. The index also
        // contains "..", as it takes in every entry of the folder, so its copy is changed below.
        m_dirty = true;
        if (DirIndex *index = knownIndex(dir))
            if (const auto found = index->names.find(".."); found != index->names.end())
                found->second.ino = parent;
    }

    int exchange(ext2_ino_t fromDir, const char *fromName, ext2_ino_t from, Inode &fromIn, ext2_ino_t toDir,
                 const char *toName, ext2_ino_t to, Inode &toIn)
    {
        // Both names stay where they are and trade inodes, so no room is needed and no entry is
        // added or removed.
        if (const int error = setEntry(toDir, toName, from, fromIn.i_mode))
            return error;
        if (const int error = setEntry(fromDir, fromName, to, toIn.i_mode))
            return error;
        const bool fromIsDir = S_ISDIR(fromIn.i_mode), toIsDir = S_ISDIR(toIn.i_mode);
        // Within one folder the parents don't change. Between two, each moved folder gets a new
        // "..", and the link counts move only if one of the two isn't a folder: two folders
        // changing places cancel each other out.
        if (fromDir != toDir) {
            if (fromIsDir)
                setDotDot(from, toDir);
            if (toIsDir)
                setDotDot(to, fromDir);
            if (fromIsDir && !toIsDir) {
                adjustLinks(fromDir, -1);
                adjustLinks(toDir, +1);
            } else if (toIsDir && !fromIsDir) {
                adjustLinks(toDir, -1);
                adjustLinks(fromDir, +1);
            }
        }
        const timespec t = now();
        for (ext2_ino_t ino : {from, to}) {
            Inode in;
            if (readInode(ino, in) == 0) {
                setCtime(in, t);
                writeInode(ino, in);
            }
        }
        touchDirectory(fromDir);
        if (toDir != fromDir)
            touchDirectory(toDir);
        return 0;
    }

    // EINVAL when dir is folder or lies inside it.
    int checkNotInside(ext2_ino_t folder, ext2_ino_t dir)
    {
        ext2_ino_t at = dir;
        // Follows ".." upwards until it meets the folder or the root. The bound ends the walk on a
        // damaged tree whose parents form a circle, which is then reported as corruption.
        for (int depth = 0; depth < 65536; ++depth) {
            if (at == folder)
                return EINVAL;
            if (at == EXT2_ROOT_INO)
                return 0;
            ext2_ino_t up = 0;
            if (const errcode_t error = ext2fs_lookup(m_fs, at, "..", 2, nullptr, &up))
                return fail(error, "walking up a folder");
            if (up == at)
                return 0;
            at = up;
        }
        return fail(EXT2_ET_DIR_CORRUPTED, "walking up a folder");
    }

    int isEmptyDirectory(ext2_ino_t dir, bool &empty)
    {
        empty = true;
        const errcode_t error = ext2fs_dir_iterate2(
            m_fs, dir, 0, nullptr,
            [](ext2_ino_t, int, ext2_dir_entry *entry, int, int, char *, void *p) -> int {
                const int n = ext2fs_dirent_name_len(entry);
                // Free records and the two standing entries don't count. The first real name
                // settles the matter and stops the walk.
                if (entry->inode == 0 || (n == 1 && entry->name[0] == '.') ||
                    (n == 2 && entry->name[0] == '.' && entry->name[1] == '.'))
                    return 0;
                *static_cast<bool *>(p) = false;
                return DIRENT_ABORT;
            },
            &empty);
        return fail(error, "reading a folder");
    }

    // One name fewer for ino; a file nobody names and the kernel no
    // longer holds goes at once, one it holds when it lets go.
    void dropLink(ext2_ino_t ino, bool directory)
    {
        Inode in;
        if (readInode(ino, in) != 0)
            return;
        // A removed folder loses its entry in the parent and its own "." together, so its count
        // goes straight to 0 and not down by one.
        if (directory)
            in.i_links_count = 0;
        else if (in.i_links_count > 0)
            --in.i_links_count;
        setCtime(in, now());
        writeInode(ino, in);
        if (in.i_links_count == 0) {
            // The inode is listed first and freed only if the kernel has no lookups on it.
            // Otherwise the contents stay readable through open handles, and forget() frees it
            // later.
            m_orphans.insert(ino);
            if (!m_lookups.count(ino))
                freeOrphan(ino);
        }
    }

    void freeOrphan(ext2_ino_t ino)
    {
        m_orphans.erase(ino);
        Inode in;
        // Frees only what really has no name left, whatever the list says.
        if (readInode(ino, in) != 0 || in.i_links_count != 0)
            return;
        ext2fs_free_ext_attr(m_fs, ino, &in);
        // Short links and device nodes keep other things in i_block, which must not be freed as if
        // they were block numbers.
        if (ext2fs_inode_has_valid_blocks2(m_fs, small(in)))
            if (const errcode_t error = ext2fs_punch(m_fs, ino, small(in), nullptr, 0, ~0ULL)) {
                fail(error, "freeing a file");
                return;
            }
        // A deletion time with no links is how ext4 marks an inode as deleted on purpose. It is
        // stored before the number is released for reuse.
        in.i_dtime = static_cast<__u32>(time(nullptr));
        writeInode(ino, in);
        ext2fs_inode_alloc_stats2(m_fs, ino, -1, S_ISDIR(in.i_mode));
        m_dirty = true;
    }

    // An inode made for a name that could not be added.
    void discardNew(ext2_ino_t ino)
    {
        Inode in;
        if (readInode(ino, in) != 0)
            return;
        // freeOrphan refuses an inode that has links, and create has already given this one a
        // count.
        in.i_links_count = 0;
        writeInode(ino, in);
        m_orphans.insert(ino);
        freeOrphan(ino);
    }

    bool defaultAcl(ext2_ino_t dir, std::vector<unsigned char> &acl)
    {
        // The attribute starts with a version word of 4 bytes. One no longer than that has no
        // entries and is treated as if there were none.
        return getXattr(dir, "system.posix_acl_default", acl) == 0 && acl.size() > 4;
    }

    // The kernel's ACL xattr: a version word, then {tag, perm, id} entries.
    struct AclEntry {
        // Laid over the attribute's bytes, 8 for each entry: an attribute of 28 bytes holds (28 -
        // 4) / 8 = 3 entries.
        std::uint16_t tag, perm;
        std::uint32_t id;
    };
    static constexpr std::uint16_t aclUserObj = 1, aclGroupObj = 4, aclMask = 0x10, aclOther = 0x20;

    static std::vector<AclEntry *> aclEntries(std::vector<unsigned char> &acl)
    {
        std::vector<AclEntry *> entries;
        // The pointers lead into acl itself, so changes made through them are changes to the
        // attribute. They are lost if the vector is resized.
        for (std::size_t at = 4; at + sizeof(AclEntry) <= acl.size(); at += sizeof(AclEntry))
            entries.push_back(reinterpret_cast<AclEntry *>(acl.data() + at));
        return entries;
    }

    // As posix_acl_create: the inherited ACL limited by the mode asked
    // for; returns the new mode, and access left empty when the ACL says
    // no more than the mode.
    static mode_t aclCreate(const std::vector<unsigned char> &inherited, mode_t mode, std::vector<unsigned char> &access)
    {
        access = inherited;
        AclEntry *group = nullptr, *mask = nullptr;
        for (AclEntry *e : aclEntries(access)) {
            switch (e->tag) {
            case aclUserObj:
                // Entry and mode are both reduced to what the two have in common. Asked for 0666
                // with an inherited owner rwx, mask r-x and other r--, the owner gets 6, the mask
                // 4 and other 4, so the mode becomes 0644.
                e->perm &= (mode >> 6) & 7;
                mode = (mode & ~0700u) | (e->perm << 6);
                break;
            case aclGroupObj:
                group = e;
                break;
            case aclMask:
                mask = e;
                break;
            case aclOther:
                e->perm &= mode & 7;
                mode = (mode & ~07u) | e->perm;
                break;
            default:
                break;
            }
        }
        // With a mask, the group bits of the mode stand for the mask, and the owning group's own
        // entry stays as inherited. Without one, they are the group's entry.
        AclEntry *groupBits = mask ? mask : group;
        if (groupBits) {
            groupBits->perm &= (mode >> 3) & 7;
            mode = (mode & ~070u) | (groupBits->perm << 3);
        }
        // Without a mask there are only the three basic entries, and the mode already says what
        // they do.
        if (!mask)
            access.clear();
        return mode;
    }

    // As posix_acl_equiv_mode, setting mode's bits from the ACL.
    static bool aclEquivalent(const std::vector<unsigned char> &acl, mode_t &mode)
    {
        std::vector<unsigned char> copy = acl;
        bool extended = false;
        mode_t bits = 0;
        for (AclEntry *e : aclEntries(copy)) {
            switch (e->tag) {
            case aclUserObj:
                bits |= (e->perm & 7) << 6;
                break;
            case aclGroupObj:
                // A mask that was already seen keeps its place in the group bits. For owner 6,
                // group 5, mask 4 and other 0 the mode is 0640, and the result false, as the
                // group's 5 would be lost without the ACL.
                if (!extended)
                    bits = (bits & ~070u) | ((e->perm & 7) << 3);
                break;
            case aclMask:
                bits = (bits & ~070u) | ((e->perm & 7) << 3);
                extended = true;
                break;
            case aclOther:
                bits |= e->perm & 7;
                break;
            default:
                // Entries for particular users or groups can't be expressed in a mode.
                extended = true;
                break;
            }
        }
        mode = (mode & ~0777u) | bits;
        return !extended;
    }

    // As posix_acl_chmod: the ACL's owner, mask (or group) and other
    // entries follow a new mode.
    void aclChmod(ext2_ino_t ino, mode_t mode)
    {
        if (S_ISLNK(mode))
            return;
        std::vector<unsigned char> acl;
        // Most files have no ACL, and then the mode written by the caller is all there is.
        if (getXattr(ino, "system.posix_acl_access", acl) != 0 || acl.size() <= 4)
            return;
        AclEntry *group = nullptr, *mask = nullptr;
        for (AclEntry *e : aclEntries(acl)) {
            if (e->tag == aclUserObj)
                e->perm = (mode >> 6) & 7;
            else if (e->tag == aclGroupObj)
                group = e;
            else if (e->tag == aclMask)
                mask = e;
            else if (e->tag == aclOther)
                e->perm = mode & 7;
        }
        // The mask takes the new group bits if there is one, and the owning group's entry stays.
        // With an ACL that has a mask, chmod 0640 sets owner 6, mask 4 and other 0, which limits
        // the named entries too.
        if (AclEntry *g = mask ? mask : group)
            g->perm = (mode >> 3) & 7;
        setXattr(ino, "system.posix_acl_access", acl.data(), acl.size());
    }

    // What statfs leaves out of the volume's blocks, as ext4 does: the
    // groups' metadata and the journal.
    void computeOverhead()
    {
        blk64_t overhead = m_fs->super->s_first_data_block;
        // A value stored in the superblock is taken as it is and saves the walk over all groups.
        if (m_fs->super->s_overhead_clusters) {
            m_overhead = m_fs->super->s_overhead_clusters;
            return;
        }
        for (dgrp_t g = 0; g < m_fs->group_desc_count; ++g) {
            blk64_t super = 0, oldDesc = 0, newDesc = 0;
            blk_t used = 0;
            ext2fs_super_and_bgd_loc2(m_fs, g, &super, &oldDesc, &newDesc, &used);
            // For each group: its copies of superblock and descriptors, the two bitmaps and the
            // inode table.
            overhead += used + 2 + m_fs->inode_blocks_per_group;
        }
        if (m_fs->super->s_journal_inum) {
            Inode journal;
            if (ext2fs_read_inode_full(m_fs, m_fs->super->s_journal_inum, small(journal), sizeof journal) == 0)
                overhead += EXT2_I_SIZE(&journal) / m_blockSize;
        }
        m_overhead = overhead;
    }

    ext2_filsys m_fs;
    ImageChannel &m_channel;
    bool m_writable;
    // Guards the filesystem handle and the members below, apart from m_openMutex and m_open.
    // libext2fs does no locking of its own, so its calls have to come one at a time.
    std::mutex m_lock;
    unsigned m_blockSize = 4096;
    std::uint64_t m_maxBytes = 0;
    blk64_t m_overhead = 0;
    std::string m_trouble;
    // True if something may have changed since the last flush. The periodic flush does nothing
    // while it is false.
    bool m_dirty = false;
    __u32 m_generation = static_cast<__u32>(time(nullptr));
    // How many lookups the kernel holds on each inode; absent means none. This decides whether an
    // unlinked file may be freed at once.
    std::unordered_map<ext2_ino_t, std::uint64_t> m_lookups;
    // Inodes without a name that the kernel still holds. The list exists in memory only, so what
    // is on it must be freed before a clean close.
    std::unordered_set<ext2_ino_t> m_orphans;
    std::unordered_map<ext2_ino_t, DirIndex> m_indexes;
    // Names added to indexes since they were last cleared. Removals aren't subtracted, so it can
    // be higher than the true number, and the indexes then start again a little early.
    std::size_t m_indexedNames = 0;
    std::mutex m_openMutex;
    std::unordered_map<ext2_ino_t, std::shared_ptr<OpenInode>> m_open;
};

// Points at a local of runVolumeServer. The callbacks use it without a test, so it has to be set
// before the request loop starts and may be cleared only after the loop has ended.
Volume *volume = nullptr;
fuse_session *session = nullptr;

// The kernel keeps an inode's attributes for as long as we let it; what
// changes them behind its back (a write's blocks) must say so.
void invalidateAttributes(fuse_ino_t ino)
{
    // The negative offset limits this to the attributes; the kernel keeps the file's cached pages.
    if (session)
        fuse_lowlevel_notify_inval_inode(session, ino, -1, 0);
}

// The guard of an open file, or none when nobody has it open (and so
// nobody reads it outside the lock).
std::shared_ptr<OpenInode> openInode(ext2_ino_t ino)
{
    // Returns a shared owner, so the guard remains valid even if the last handle is closed while
    // the caller still holds it.
    std::lock_guard guard(volume->openMutex());
    const auto found = volume->openInodes().find(ino);
    return found == volume->openInodes().end() ? nullptr : found->second;
}

// Holds an open file's data guard alone, when there is one.
class ExclusiveData {
public:
    explicit ExclusiveData(ext2_ino_t ino) : m_inode(openInode(ino))
    {
        if (m_inode)
            m_inode->data.lock();
    }
    ~ExclusiveData()
    {
        if (m_inode)
            m_inode->data.unlock();
    }

private:
    std::shared_ptr<OpenInode> m_inode;
};

// The caller still holds the volume's lock, which entryFor and forget need, and which keeps the
// inode from being removed between the operation and the reply.
void replyEntry(fuse_req_t req, int error, ext2_ino_t ino)
{
    if (error) {
        fuse_reply_err(req, error);
        return;
    }
    fuse_entry_param entry;
    if (const int e = volume->entryFor(ino, entry)) {
        fuse_reply_err(req, e);
        return;
    }
    // The kernel didn't get the entry and won't send a forget for it, so the count that entryFor
    // added is taken back.
    if (fuse_reply_entry(req, &entry) != 0)
        volume->forget(ino, 1);
}

void opInit(void *, fuse_conn_info *conn)
{
    // The kernel then collects writes and sends them later, in pages. That makes small writes
    // cheap, and it is the reason for hasWriters and for the separate treatment of writepage in
    // opWrite.
    if (conn->capable & FUSE_CAP_WRITEBACK_CACHE)
        conn->want |= FUSE_CAP_WRITEBACK_CACHE;
    if (conn->capable & FUSE_CAP_POSIX_ACL)
        conn->want |= FUSE_CAP_POSIX_ACL;
    // Leaves the umask to create(), which must know the mode as it was asked for when a default
    // ACL applies.
    if (conn->capable & FUSE_CAP_DONT_MASK)
        conn->want |= FUSE_CAP_DONT_MASK;
    if (conn->capable & FUSE_CAP_READDIRPLUS)
        conn->want |= FUSE_CAP_READDIRPLUS;
    // Without this capability the kernel sends its own requests to clear set-id bits after a write
    // or a change of owner. The one case it leaves out is handled in truncateAtOpen.
    conn->want &= ~FUSE_CAP_HANDLE_KILLPRIV;
    conn->max_write = largestRequest;
    conn->max_readahead = largestRequest;
    conn->max_background = 64;
    conn->congestion_threshold = 48;
    // Times are kept to the nanosecond. A coarser value would make the kernel round what it
    // caches.
    conn->time_gran = 1;
}

void opLookup(fuse_req_t req, fuse_ino_t parent, const char *name)
{
    std::lock_guard guard(volume->lock());
    if (std::strlen(name) > nameMax) {
        fuse_reply_err(req, ENAMETOOLONG);
        return;
    }
    ext2_ino_t ino = 0;
    const int error = volume->lookup(toExt(parent), name, ino);
    if (error == ENOENT) {
        // Nobody else writes here: the kernel may remember the absence.
        fuse_entry_param entry{};
        // An entry with inode 0 and a timeout is FUSE's way to say that a name doesn't exist and
        // that this may be remembered.
        entry.entry_timeout = cacheTimeout;
        fuse_reply_entry(req, &entry);
        return;
    }
    replyEntry(req, error, ino);
}

void opForget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup)
{
    {
        std::lock_guard guard(volume->lock());
        volume->forget(toExt(ino), nlookup);
    }
    // A forget gets no answer, but the request itself still has to be released.
    fuse_reply_none(req);
}

void opForgetMulti(fuse_req_t req, size_t count, fuse_forget_data *forgets)
{
    {
        std::lock_guard guard(volume->lock());
        for (size_t i = 0; i < count; ++i)
            volume->forget(toExt(forgets[i].ino), forgets[i].nlookup);
    }
    fuse_reply_none(req);
}

void opGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info *)
{
    std::lock_guard guard(volume->lock());
    Inode in;
    if (const int error = volume->readInode(toExt(ino), in)) {
        fuse_reply_err(req, error);
        return;
    }
    const struct stat st = volume->statOf(toExt(ino), in);
    fuse_reply_attr(req, &st, cacheTimeout);
}

void opSetattr(fuse_req_t req, fuse_ino_t ino, struct stat *attr, int toSet, fuse_file_info *)
{
    // A truncation frees blocks that reads outside the lock may still map.
    std::optional<ExclusiveData> exclusive;
    // Taken before the volume's lock, and only when the size changes: waiting for running reads
    // would serve no purpose for a chmod. The guard is declared first, so it is also released
    // last.
    if (toSet & FUSE_SET_ATTR_SIZE)
        exclusive.emplace(toExt(ino));
    std::lock_guard guard(volume->lock());
    struct stat out {};
    if (const int error = volume->setAttributes(toExt(ino), *attr, toSet, out)) {
        fuse_reply_err(req, error);
        return;
    }
    fuse_reply_attr(req, &out, cacheTimeout);
}

void opReadlink(fuse_req_t req, fuse_ino_t ino)
{
    std::lock_guard guard(volume->lock());
    std::string target;
    if (const int error = volume->readLink(toExt(ino), target)) {
        fuse_reply_err(req, error);
        return;
    }
    fuse_reply_readlink(req, target.c_str());
}

void makeNode(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode, dev_t rdev, const char *target)
{
    std::lock_guard guard(volume->lock());
    ext2_ino_t ino = 0;
    const int error = volume->create(toExt(parent), name, mode, rdev, target, req, ino);
    replyEntry(req, error, ino);
}

void opMknod(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode, dev_t rdev)
{
    // Folders and links have requests of their own and need more than an inode. Made here, a
    // folder would lack its first block and a link its target.
    if (fileTypeOf(mode) == EXT2_FT_UNKNOWN || S_ISDIR(mode) || S_ISLNK(mode)) {
        fuse_reply_err(req, EINVAL);
        return;
    }
    makeNode(req, parent, name, mode, rdev, nullptr);
}

void opMkdir(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode)
{
    makeNode(req, parent, name, S_IFDIR | (mode & 07777), 0, nullptr);
}

void opSymlink(fuse_req_t req, const char *target, fuse_ino_t parent, const char *name)
{
    makeNode(req, parent, name, S_IFLNK | 0777, 0, target);
}

void opUnlink(fuse_req_t req, fuse_ino_t parent, const char *name)
{
    std::lock_guard guard(volume->lock());
    fuse_reply_err(req, volume->remove(toExt(parent), name, false));
}

void opRmdir(fuse_req_t req, fuse_ino_t parent, const char *name)
{
    std::lock_guard guard(volume->lock());
    fuse_reply_err(req, volume->remove(toExt(parent), name, true));
}

void opRename(fuse_req_t req, fuse_ino_t parent, const char *name, fuse_ino_t newParent, const char *newName,
              unsigned int flags)
{
    std::lock_guard guard(volume->lock());
    fuse_reply_err(req, volume->rename(toExt(parent), name, toExt(newParent), newName, flags));
}

void opLink(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newParent, const char *newName)
{
    std::lock_guard guard(volume->lock());
    const int error = volume->hardLink(toExt(ino), toExt(newParent), newName);
    // A further name for an inode the kernel already knows still counts as one more lookup.
    replyEntry(req, error, toExt(ino));
}

// What an open file carries between requests. Its address travels in fi->fh, and closeHandle is
// the one place that deletes it.
struct FileHandle {
    ext2_ino_t ino;
    std::shared_ptr<OpenInode> inode;
    bool writes;
    // A handle open for writing only reads what the kernel fills its cache
    // pages with around a write: no access.
    bool reads;
};

FileHandle *openHandle(ext2_ino_t ino, int flags)
{
    std::lock_guard guard(volume->openMutex());
    // operator[] makes an empty slot for an inode nobody has open. All handles of an inode share
    // the same OpenInode and with it the data guard.
    auto &slot = volume->openInodes()[ino];
    if (!slot)
        slot = std::make_shared<OpenInode>();
    ++slot->opens;
    const bool writes = (flags & O_ACCMODE) != O_RDONLY;
    if (writes)
        ++slot->writers;
    return new FileHandle{ino, slot, writes, (flags & O_ACCMODE) != O_WRONLY};
}

void closeHandle(FileHandle *handle)
{
    std::lock_guard guard(volume->openMutex());
    if (handle->writes)
        --handle->inode->writers;
    // The table gives up its share with the last handle. The object itself lives until the handle,
    // and any ExclusiveData that still holds it, are gone.
    if (--handle->inode->opens == 0)
        volume->openInodes().erase(handle->ino);
    delete handle;
}

bool hasWriters(ext2_ino_t ino)
{
    std::lock_guard guard(volume->openMutex());
    const auto found = volume->openInodes().find(ino);
    return found != volume->openInodes().end() && found->second->writers > 0;
}

void opOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi)
{
    const bool truncating = fi->flags & O_TRUNC;
    std::optional<ExclusiveData> exclusive;
    if (truncating)
        exclusive.emplace(toExt(ino));
    bool keepCache = true;
    {
        std::lock_guard guard(volume->lock());
        Inode in;
        if (const int error = volume->readInode(toExt(ino), in)) {
            fuse_reply_err(req, error);
            return;
        }
        // Refused at the open, so that a program learns of it before it writes into a cache that
        // can't be stored.
        if (((fi->flags & O_ACCMODE) != O_RDONLY || truncating) && !volume->writable()) {
            fuse_reply_err(req, EROFS);
            return;
        }
        if (truncating)
            if (const int error = volume->truncateAtOpen(toExt(ino), fuse_req_ctx(req)->uid == 0)) {
                fuse_reply_err(req, error);
                return;
            }
        // Reads the kernel answers from its cache never reach us: where a
        // read would move the access time, the first one must.
        keepCache = (fi->flags & O_ACCMODE) == O_WRONLY || !volume->accessTimeDue(in);
    }
    fi->keep_cache = keepCache;
    fi->fh = reinterpret_cast<uint64_t>(openHandle(toExt(ino), fi->flags));
    // The open didn't reach the kernel, so no release will follow, and the handle has to be closed
    // here.
    if (fuse_reply_open(req, fi) != 0)
        closeHandle(reinterpret_cast<FileHandle *>(fi->fh));
}

void opCreate(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode, fuse_file_info *fi)
{
    std::lock_guard guard(volume->lock());
    ext2_ino_t ino = 0;
    int error = volume->create(toExt(parent), name, S_IFREG | (mode & 07777), 0, nullptr, req, ino);
    fuse_entry_param entry;
    if (!error)
        error = volume->entryFor(ino, entry);
    if (error) {
        fuse_reply_err(req, error);
        return;
    }
    fi->keep_cache = 1;
    fi->fh = reinterpret_cast<uint64_t>(openHandle(ino, fi->flags));
    // Two things were handed out, a handle and a lookup, and both are taken back if the kernel
    // didn't receive the reply.
    if (fuse_reply_create(req, &entry, fi) != 0) {
        closeHandle(reinterpret_cast<FileHandle *>(fi->fh));
        volume->forget(ino, 1);
    }
}

void opRead(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info *fi)
{
    auto *handle = reinterpret_cast<FileHandle *>(fi->fh);
    // Held shared from before the plan until the data is in the buffer. Many reads can run side by
    // side, while a write, truncation or punch waits. Only the planning needs the volume's lock.
    std::shared_lock data(handle->inode->data);
    Volume::ReadPlan plan;
    {
        std::lock_guard guard(volume->lock());
        if (const int error = volume->planRead(toExt(ino), static_cast<std::uint64_t>(offset), size, handle->reads, plan)) {
            fuse_reply_err(req, error);
            return;
        }
    }
    // Each worker thread keeps its buffer and lets it grow to the largest read it has seen, so
    // reads don't allocate memory every time. It isn't cleared; only the first plan.length bytes
    // are sent, and executeRead fills all of those.
    thread_local std::vector<unsigned char> buffer;
    if (buffer.size() < plan.length)
        buffer.resize(plan.length);
    if (const int error = volume->executeRead(plan, buffer.data())) {
        fuse_reply_err(req, error);
        return;
    }
    fuse_reply_buf(req, reinterpret_cast<const char *>(buffer.data()), plan.length);
}

void opWrite(fuse_req_t req, fuse_ino_t ino, const char *data, size_t size, off_t offset, fuse_file_info *fi)
{
    if (offset < 0) {
        fuse_reply_err(req, EINVAL);
        return;
    }
    auto *handle = reinterpret_cast<FileHandle *>(fi->fh);
    // What reaches past the largest file ext4 holds: a write of the
    // kernel's own writes part of it, as ext4 would, and refuses the rest.
    // Pages the kernel's cache took can only be refused as a whole, with
    // an error that fsync and close then report: the part below the limit
    // is stored all the same.
    std::size_t length = size;
    int refused = 0;
    const std::uint64_t limit = volume->maxBytes();
    // With blocks of 4096 and huge_file the limit is 17592186040320. A write of 8192 bytes
    // starting 4096 below it stores 4096: a direct write is answered with that length, a page from
    // the kernel's cache with EFBIG.
    if (static_cast<std::uint64_t>(offset) + size > limit) {
        length = static_cast<std::uint64_t>(offset) >= limit ? 0 : limit - static_cast<std::uint64_t>(offset);
        if (length == 0 || fi->writepage)
            refused = EFBIG;
    }
    bool blocksChanged = false;
    int error = 0;
    {
        // Keeps reads out while data, mapping and size change. It comes before the volume's lock,
        // as elsewhere.
        std::unique_lock exclusive(handle->inode->data);
        std::lock_guard guard(volume->lock());
        error = volume->write(toExt(ino), static_cast<std::uint64_t>(offset), length,
                              reinterpret_cast<const unsigned char *>(data), blocksChanged);
    }
    // Before the reply, so a stat after an fsync sees the blocks.
    if (blocksChanged)
        invalidateAttributes(ino);
    // A real error goes before the limit's EFBIG. With a length of 0, write() does nothing and
    // reports success, so refused is what the caller sees.
    if (error || refused)
        fuse_reply_err(req, error ? error : refused);
    else
        fuse_reply_write(req, length);
}

void opFlush(fuse_req_t req, fuse_ino_t, fuse_file_info *)
{
    // Called at each close of a descriptor. The data has already arrived as writes; making it
    // durable is left to fsync and the periodic flush.
    fuse_reply_err(req, 0);
}

void opRelease(fuse_req_t req, fuse_ino_t, fuse_file_info *fi)
{
    closeHandle(reinterpret_cast<FileHandle *>(fi->fh));
    fuse_reply_err(req, 0);
}

void opFsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info *)
{
    std::lock_guard guard(volume->lock());
    // Writes out the whole volume, not just this file, because metadata isn't tracked by file. The
    // same function serves fsyncdir.
    fuse_reply_err(req, volume->flush(true));
}

void opOpendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi)
{
    std::lock_guard guard(volume->lock());
    Inode in;
    if (const int error = volume->readInode(toExt(ino), in)) {
        fuse_reply_err(req, error);
        return;
    }
    if (!S_ISDIR(in.i_mode)) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    // As for files: if the access time is due, the next listing has to come here and not out of
    // the kernel's cache.
    fi->keep_cache = !volume->accessTimeDue(in);
    fi->cache_readdir = 1;
    fuse_reply_open(req, fi);
}

void readdirCommon(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, bool plus)
{
    std::lock_guard guard(volume->lock());
    std::vector<Volume::DirEntry> entries;
    // Each entry takes at least 24 bytes in the reply (more with plus).
    const std::size_t wanted = std::max<std::size_t>(1, size / (plus ? 152 : 32) + 1);
    if (const int error = volume->readDirectory(toExt(ino), offset, wanted, entries)) {
        fuse_reply_err(req, error);
        return;
    }
    std::vector<char> buffer(size);
    std::size_t used = 0;
    for (const Volume::DirEntry &e : entries) {
        // The kernel takes no lookup for "." and "..", so they must not go through entryFor. They
        // get just an inode number and a type.
        const bool dots = e.name == "." || e.name == "..";
        std::size_t need;
        if (plus) {
            fuse_entry_param entry{};
            if (!dots) {
                // An entry whose inode can't be read is left out, and the rest of the folder stays
                // usable.
                if (volume->entryFor(e.ino, entry) != 0)
                    continue;
            } else {
                entry.attr.st_ino = toFuse(e.ino);
                entry.attr.st_mode = S_IFDIR;
            }
            need = fuse_add_direntry_plus(req, buffer.data() + used, size - used, e.name.c_str(), &entry, e.next);
            // When an entry doesn't fit, the library reports the size it would need and adds
            // nothing. The kernel never sees it, so its lookup is given back; the next call starts
            // with this entry, as its cookie wasn't handed out.
            if (need > size - used) {
                if (!dots)
                    volume->forget(e.ino, 1);
                break;
            }
        } else {
            struct stat st {};
            st.st_ino = toFuse(e.ino);
            st.st_mode = static_cast<mode_t>(DTTOIF(e.type == EXT2_FT_DIR       ? DT_DIR
                                                    : e.type == EXT2_FT_SYMLINK ? DT_LNK
                                                    : e.type == EXT2_FT_CHRDEV  ? DT_CHR
                                                    : e.type == EXT2_FT_BLKDEV  ? DT_BLK
                                                    : e.type == EXT2_FT_FIFO    ? DT_FIFO
                                                    : e.type == EXT2_FT_SOCK    ? DT_SOCK
                                                    : e.type == EXT2_FT_REG_FILE ? DT_REG
                                                                                 : DT_UNKNOWN));
            need = fuse_add_direntry(req, buffer.data() + used, size - used, e.name.c_str(), &st, e.next);
            if (need > size - used)
                break;
        }
        used += need;
    }
    // An empty reply tells the kernel that the folder is at its end.
    fuse_reply_buf(req, buffer.data(), used);
}

void opReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info *)
{
    readdirCommon(req, ino, size, offset, false);
}

void opReaddirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info *)
{
    readdirCommon(req, ino, size, offset, true);
}

void opReleasedir(fuse_req_t req, fuse_ino_t, fuse_file_info *)
{
    fuse_reply_err(req, 0);
}

void opStatfs(fuse_req_t req, fuse_ino_t)
{
    std::lock_guard guard(volume->lock());
    struct statvfs st {};
    volume->statfs(st);
    fuse_reply_statfs(req, &st);
}

// The namespaces ext4 stores; others are not supported there either.
int checkXattrName(const char *name)
{
    if (std::strlen(name) > 255)
        return ERANGE;
    static const char *prefixes[] = {"user.", "trusted.", "security.", nullptr};
    // A bare prefix such as "user." names no attribute and is invalid; with at least one more
    // character it is accepted.
    for (const char **p = prefixes; *p; ++p)
        if (std::strncmp(name, *p, std::strlen(*p)) == 0)
            return name[std::strlen(*p)] != '\0' ? 0 : EINVAL;
    if (std::strcmp(name, "system.posix_acl_access") == 0 || std::strcmp(name, "system.posix_acl_default") == 0)
        return 0;
    return EOPNOTSUPP;
}

void opSetxattr(fuse_req_t req, fuse_ino_t ino, const char *name, const char *value, size_t size, int flags)
{
    if (const int error = checkXattrName(name)) {
        fuse_reply_err(req, error);
        return;
    }
    std::lock_guard guard(volume->lock());
    int error = volume->setXattr(toExt(ino), name, value, size, flags);
    if (!error) {
        // Setting the access ACL changes the mode as well, and aclSetMode takes care of the change
        // time. Every other attribute only moves that time.
        if (std::strcmp(name, "system.posix_acl_access") == 0) {
            std::vector<unsigned char> acl(value, value + size);
            volume->aclSetMode(toExt(ino), acl);
        } else {
            Inode in;
            if (volume->readInode(toExt(ino), in) == 0) {
                setCtime(in, now());
                volume->writeInode(toExt(ino), in);
            }
        }
    }
    fuse_reply_err(req, error);
}

void opGetxattr(fuse_req_t req, fuse_ino_t ino, const char *name, size_t size)
{
    if (const int error = checkXattrName(name)) {
        // Reading an attribute in a namespace that can't be stored gives the same answer as a
        // missing one; only setting it is reported as unsupported.
        fuse_reply_err(req, error == EOPNOTSUPP ? ENODATA : error);
        return;
    }
    std::lock_guard guard(volume->lock());
    std::vector<unsigned char> value;
    if (const int error = volume->getXattr(toExt(ino), name, value)) {
        fuse_reply_err(req, error);
        return;
    }
    // Size 0 is a question for the length needed. A buffer that is too small gets ERANGE and no
    // shortened value, which the caller couldn't tell from a complete one.
    if (size == 0)
        fuse_reply_xattr(req, value.size());
    else if (size < value.size())
        fuse_reply_err(req, ERANGE);
    else
        fuse_reply_buf(req, reinterpret_cast<const char *>(value.data()), value.size());
}

void opListxattr(fuse_req_t req, fuse_ino_t ino, size_t size)
{
    std::lock_guard guard(volume->lock());
    std::string names;
    if (const int error = volume->listXattr(toExt(ino), fuse_req_ctx(req)->uid == 0, names)) {
        fuse_reply_err(req, error);
        return;
    }
    if (size == 0)
        fuse_reply_xattr(req, names.size());
    else if (size < names.size())
        fuse_reply_err(req, ERANGE);
    else
        fuse_reply_buf(req, names.data(), names.size());
}

void opRemovexattr(fuse_req_t req, fuse_ino_t ino, const char *name)
{
    if (const int error = checkXattrName(name)) {
        fuse_reply_err(req, error == EOPNOTSUPP ? ENODATA : error);
        return;
    }
    std::lock_guard guard(volume->lock());
    const int error = volume->removeXattr(toExt(ino), name);
    if (!error) {
        Inode in;
        if (volume->readInode(toExt(ino), in) == 0) {
            setCtime(in, now());
            volume->writeInode(toExt(ino), in);
        }
    }
    fuse_reply_err(req, error);
}

void opFallocate(fuse_req_t req, fuse_ino_t ino, int mode, off_t offset, off_t length, fuse_file_info *)
{
    if (offset < 0 || length <= 0) {
        fuse_reply_err(req, EINVAL);
        return;
    }
    // Punching and zeroing free blocks, so running reads must finish first. Taken before the
    // volume's lock, as that order requires.
    ExclusiveData exclusive(toExt(ino));
    std::lock_guard guard(volume->lock());
    fuse_reply_err(req, volume->fallocate(toExt(ino), mode, static_cast<std::uint64_t>(offset),
                                          static_cast<std::uint64_t>(length)));
}

void opLseek(fuse_req_t req, fuse_ino_t ino, off_t offset, int whence, fuse_file_info *)
{
    if (whence != SEEK_DATA && whence != SEEK_HOLE) {
        fuse_reply_err(req, EINVAL);
        return;
    }
    if (offset < 0) {
        fuse_reply_err(req, ENXIO);
        return;
    }
    // The kernel doesn't write its cache back before asking, so while the
    // file is open for writing we can't know where its data is: a hole
    // here may be data still in the kernel's cache. EINVAL, as kernels
    // without SEEK_DATA gave, makes cp, tar or qemu read it all instead.
    // (ENOSYS would make the kernel answer itself, but for every file of
    // the mount from then on.)
    if (hasWriters(toExt(ino))) {
        fuse_reply_err(req, EINVAL);
        return;
    }
    std::lock_guard guard(volume->lock());
    std::uint64_t result = 0;
    if (const int error = volume->seek(toExt(ino), static_cast<std::uint64_t>(offset), whence, result)) {
        fuse_reply_err(req, error);
        return;
    }
    fuse_reply_lseek(req, static_cast<off_t>(result));
}

// Filled in by name, so it doesn't depend on the order of the library's members. What isn't set
// stays null, which libfuse takes as not offered.
const fuse_lowlevel_ops operations = [] {
    fuse_lowlevel_ops ops{};
    ops.init = opInit;
    ops.lookup = opLookup;
    ops.forget = opForget;
    ops.forget_multi = opForgetMulti;
    ops.getattr = opGetattr;
    ops.setattr = opSetattr;
    ops.readlink = opReadlink;
    ops.mknod = opMknod;
    ops.mkdir = opMkdir;
    ops.unlink = opUnlink;
    ops.rmdir = opRmdir;
    ops.symlink = opSymlink;
    ops.rename = opRename;
    ops.link = opLink;
    ops.open = opOpen;
    ops.read = opRead;
    ops.write = opWrite;
    ops.flush = opFlush;
    ops.release = opRelease;
    ops.fsync = opFsync;
    ops.opendir = opOpendir;
    ops.readdir = opReaddir;
    ops.readdirplus = opReaddirplus;
    ops.releasedir = opReleasedir;
    ops.fsyncdir = [](fuse_req_t req, fuse_ino_t ino, int datasync, fuse_file_info *fi) { opFsync(req, ino, datasync, fi); };
    ops.statfs = opStatfs;
    ops.setxattr = opSetxattr;
    ops.getxattr = opGetxattr;
    ops.listxattr = opListxattr;
    ops.removexattr = opRemovexattr;
    ops.create = opCreate;
    ops.fallocate = opFallocate;
    ops.lseek = opLseek;
    return ops;
}();

std::string escapeOption(const std::string &value)
{
    std::string out;
    for (char c : value) {
        // Commas separate mount options and the backslash escapes them, so a source called a,b is
        // passed as a\,b. Unescaped, the part behind the comma would be read as an option of its
        // own.
        if (c == ',' || c == '\\')
            out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

} // namespace

int runVolumeServer(const std::vector<std::string> &args)
{
    // The arguments in order: mount point, name of the source to show, offset and size of the
    // payload in bytes, and "rw" for a writable mount. Any other last word gives a read-only one.
    if (args.size() != 5)
        throw ToolFailure(ExitCode::Usage, "The volume server is started by the supervisor only");
    // The volume key lives here for as long as the volume is mounted.
    prctl(PR_SET_DUMPABLE, 0);
    // A second barrier against the key ending up in a core file, beside the process being marked
    // as not dumpable.
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    // Libfuse may start a helper program for mounting, which has no business with the image.
    fcntl(imageFd, F_SETFD, FD_CLOEXEC);
    const std::string &mountPoint = args[0];
    const std::string &source = args[1];
    LuksContainer::Layout layout;
    layout.payloadOffset = std::stoull(args[2]);
    layout.payloadSize = std::stoull(args[3]);
    const bool writable = args[4] == "rw";

    SecretBuffer key(XtsCipher::keySize);
    key.resize(XtsCipher::keySize);
    std::size_t got = 0;
    // A pipe may deliver the key in pieces, so reading goes on until it is complete. An end before
    // that is an error, as a partial key would decrypt everything to noise.
    while (got < key.size()) {
        const ssize_t n = read(keyFd, key.data() + got, key.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw ToolFailure(ExitCode::Failure, "The volume server got no key");
        got += static_cast<std::size_t>(n);
    }
    close(keyFd);

    // Each object below is built on the one before it. As locals they are destroyed in reverse
    // order, so none outlives what it uses.
    XtsCipher cipher(key.data());
    BlockExport payload(imageFd, layout, cipher);
    ImageChannel channel(payload, channelCacheBytes);
    ext2_filsys fs = nullptr;
    // 64BITS lets the library open volumes with 64-bit block numbers. MASTER_SB_ONLY leaves the
    // backup superblocks alone until markClean drops it.
    int flags = EXT2_FLAG_64BITS | EXT2_FLAG_MASTER_SB_ONLY;
    if (writable)
        flags |= EXT2_FLAG_RW;
    if (const errcode_t error = ext2fs_open2("image", nullptr, flags, 0, 0, channel.manager(), &fs))
        throw ToolFailure(ExitCode::Damaged, std::string("Couldn't open the volume's filesystem: ") + error_message(error));
    // Allocation and freeing work on these bitmaps in memory, and so does giving back free blocks
    // at the end. They have to be loaded before anything changes.
    if (const errcode_t error = ext2fs_read_bitmaps(fs)) {
        ext2fs_close_free(&fs);
        throw ToolFailure(ExitCode::Damaged, std::string("Couldn't read the volume's filesystem: ") + error_message(error));
    }
    // What this server can't serve correctly is refused rather than
    // guessed at.
    if (ext2fs_has_feature_journal_needs_recovery(fs->super) || ext2fs_has_feature_encrypt(fs->super) ||
        ext2fs_has_feature_casefold(fs->super) || ext2fs_has_feature_ea_inode(fs->super) ||
        ext2fs_has_feature_bigalloc(fs->super)) {
        ext2fs_close_free(&fs);
        throw ToolFailure(ExitCode::Damaged, "The volume's filesystem uses features this server does not handle");
    }

    Volume served(fs, channel, writable);
    volume = &served;
    if (writable)
        if (const int error = served.markInUse())
            throw ToolFailure(ExitCode::Failure, std::string("Couldn't write to the volume: ") + std::strerror(error));

    // default_permissions leaves the checks of owner, mode and ACL to the kernel. The callbacks
    // don't repeat them, so the option must not be dropped.
    std::string options = "default_permissions,fsname=" + escapeOption(source) + ",subtype=latchkeep,nodev,nosuid";
    if (!writable)
        options += ",ro";
    const char *argv[] = {"latchkeep-image", "-o", options.c_str(), nullptr};
    fuse_args fuseArgs = FUSE_ARGS_INIT(3, const_cast<char **>(argv));
    session = fuse_session_new(&fuseArgs, &operations, sizeof operations, nullptr);
    fuse_opt_free_args(&fuseArgs);
    if (!session)
        throw ToolFailure(ExitCode::Failure, "Couldn't set up the volume's server");
    if (fuse_set_signal_handlers(session) != 0 || fuse_session_mount(session, mountPoint.c_str()) != 0) {
        fuse_session_destroy(session);
        // Cleared together with the session, since invalidateAttributes uses whatever this points
        // to.
        session = nullptr;
        throw ToolFailure(ExitCode::Failure, "Couldn't mount the volume on " + mountPoint);
    }

    // A periodic flush bounds what an unclean end can lose.
    std::mutex stopMutex;
    std::condition_variable stopped;
    bool stopping = false;
    std::thread flusher([&] {
        std::unique_lock wait(stopMutex);
        // wait_for returns true only once stopping is set; after each interval without that, the
        // body runs. The flush happens with stopMutex held, so the closing thread can't set the
        // flag in the middle of one.
        while (!stopped.wait_for(wait, flushInterval, [&] { return stopping; })) {
            std::lock_guard guard(served.lock());
            if (served.dirty())
                served.flush(true);
        }
    });

    fuse_loop_config *config = fuse_loop_cfg_create();
    // Up to 16 requests are handled at once. Volume::lock() puts their metadata work in line, and
    // they overlap mainly while reading data.
    fuse_loop_cfg_set_max_threads(config, 16);
    fuse_loop_cfg_set_clone_fd(config, 1);
    const int loop = fuse_session_loop_mt(session, config);
    fuse_loop_cfg_destroy(config);
    {
        std::lock_guard stop(stopMutex);
        stopping = true;
    }
    stopped.notify_all();
    // Waits for a flush that may still be running, so nobody else uses the volume during the steps
    // below.
    flusher.join();
    fuse_session_unmount(session);
    fuse_remove_signal_handlers(session);
    fuse_session_destroy(session);
    session = nullptr;

    // A signal ends the loop as an unmount does: either way the volume is
    // written out and closed below.
    int status = loop < 0 ? ExitCode::Failure : ExitCode::Ok;
    {
        std::lock_guard guard(served.lock());
        if (writable) {
            // The kernel holds no inodes any more, so unlinked files can go. This has to come
            // before markClean, which writes the bitmaps and declares the volume consistent.
            served.freeAllOrphans();
            // Free blocks are given back only after the bitmaps are stored and nothing has failed.
            // If a block wrongly counted as free were punched, its data would be gone.
            if (served.markClean() != 0 || channel.writeError())
                status = ExitCode::Failure;
            else if (served.trouble().empty())
                served.giveBackFreeBlocks();
        }
        // Overrides whatever was set above, so that the caller learns that the volume needs a
        // check even if it was written out without error.
        if (!served.trouble().empty())
            status = ExitCode::Damaged;
    }
    volume = nullptr;
    // Closing can write once more, so its result counts. An earlier, more telling status isn't
    // replaced.
    if (const errcode_t error = ext2fs_close_free(&fs); error && status == ExitCode::Ok)
        status = ExitCode::Failure;
    // After the filesystem is closed, so that its last writes are covered as well.
    if (channel.sync() != 0 && status == ExitCode::Ok)
        status = ExitCode::Failure;
    // The supervisor passes the last line of what we said on to the close.
    if (const int error = channel.writeError()) {
        std::fprintf(stdout, "Writing to the image failed (%s)\n", std::strerror(error));
        status = ExitCode::Failure;
    } else if (!served.trouble().empty()) {
        std::fprintf(stdout, "The volume reported trouble: %s\n", served.trouble().c_str());
    }
    // The text must be out before the process ends, because the reader on the other side takes its
    // last line as the reason.
    std::fflush(stdout);
    return status;
}
