// Serves the decrypted payload of an encrypted image as one regular file through the low-level
// FUSE API. Kernel requests arrive at the op handlers on the session's threads; reads and writes
// are clamped to the payload size and passed to read() and write(), which widen them to whole
// sectors, hold those in the sector lock and run the cipher. mount() starts the serving thread;
// unmount() flushes through the mount while that thread still answers, and only then joins it,
// destroys the session and syncs the image. The first write or sync failure stays in m_writeError,
// whatever later calls return.
#define FUSE_USE_VERSION 312
#include "BlockExport.h"

#include "Subprocess.h"
#include "ToolFailure.h"
#include "XtsCipher.h"

#include <fuse_lowlevel.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The root is inode 1 (FUSE_ROOT_ID), so the file takes the next number; the handlers tell the two
// apart by it alone.
constexpr fuse_ino_t diskInode = 2;
// Must stay the name that diskPathIn() appends: flush() opens the file by that path.
constexpr const char *diskName = "disk";
// Attributes never change behind the kernel's back: cache them for long.
constexpr double attrTimeout = 86400.0;
constexpr unsigned largestRequest = 1u << 20;

// Returns 0 or a positive errno. pread may deliver less than asked, so it loops: after 3000 of
// 4096 bytes, the next call asks for 1096 at offset + 3000.
int preadFull(int fd, unsigned char *buffer, std::size_t length, std::uint64_t offset)
{
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = pread(fd, buffer + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return EIO;  // the image is shorter than its header says
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

// As preadFull, for writing. After an error the first done bytes are already in the file, so a
// failed call can leave its range partly written.
int pwriteFull(int fd, const unsigned char *buffer, std::size_t length, std::uint64_t offset)
{
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = pwrite(fd, buffer + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

// One buffer per thread, which grows and never shrinks: it can be longer than size and still hold
// an earlier request's bytes, so callers go by their own length. A later, larger call on the same
// thread may move the data.
std::vector<unsigned char> &scratch(std::size_t size)
{
    thread_local std::vector<unsigned char> buffer;
    if (buffer.size() < size)
        buffer.resize(size);
    return buffer;
}

BlockExport *self(fuse_req_t req)
{
    return static_cast<BlockExport *>(fuse_req_userdata(req));
}

// Any inode but the root is described as the file, so callers check the number first. st_blocks
// counts units of 512 bytes: a payload of 1 MiB reports 2048, however sparse the image is.
struct stat attributesOf(fuse_ino_t ino, std::uint64_t size)
{
    struct stat st {};
    st.st_ino = ino;
    st.st_uid = getuid();
    st.st_gid = getgid();
    if (ino == FUSE_ROOT_ID) {
        st.st_mode = S_IFDIR | 0700;
        st.st_nlink = 2;
    } else {
        st.st_mode = S_IFREG | 0600;
        st.st_nlink = 1;
        st.st_size = static_cast<off_t>(size);
        st.st_blksize = 4096;
        st.st_blocks = static_cast<blkcnt_t>(size / 512);
    }
    return st;
}

void opInit(void *, fuse_conn_info *conn)
{
    // The writeback cache lets the kernel gather fuse2fs's small writes into
    // large ones; without it the volume is several times slower.
    if (conn->capable & FUSE_CAP_WRITEBACK_CACHE)
        conn->want |= FUSE_CAP_WRITEBACK_CACHE;
    conn->max_write = largestRequest;
    conn->max_readahead = largestRequest;
    conn->max_background = 64;
    conn->congestion_threshold = 48;
}

void opLookup(fuse_req_t req, fuse_ino_t parent, const char *name)
{
    if (parent != FUSE_ROOT_ID || std::strcmp(name, diskName) != 0) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    fuse_entry_param entry{};
    entry.ino = diskInode;
    entry.attr = attributesOf(diskInode, self(req)->size());
    entry.attr_timeout = attrTimeout;
    entry.entry_timeout = attrTimeout;
    fuse_reply_entry(req, &entry);
}

void opGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info *)
{
    if (ino != FUSE_ROOT_ID && ino != diskInode) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    const struct stat st = attributesOf(ino, self(req)->size());
    fuse_reply_attr(req, &st, attrTimeout);
}

void opSetattr(fuse_req_t req, fuse_ino_t ino, struct stat *attr, int toSet, fuse_file_info *)
{
    // The kernel sends times and modes with the writeback cache; they are
    // accepted and forgotten. The device's size is fixed.
    if (ino == diskInode && (toSet & FUSE_SET_ATTR_SIZE) &&
        static_cast<std::uint64_t>(attr->st_size) != self(req)->size()) {
        // Only a real change of size is refused; setting the size the file already has succeeds.
        fuse_reply_err(req, EPERM);
        return;
    }
    const struct stat st = attributesOf(ino, self(req)->size());
    fuse_reply_attr(req, &st, attrTimeout);
}

void opOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi)
{
    if (ino != diskInode) {
        fuse_reply_err(req, EISDIR);
        return;
    }
    // Pages cached by an earlier open stay valid, as the content changes only through this mount.
    // Without it, each open would invalidate them, including the one flush() makes.
    fi->keep_cache = 1;
    fuse_reply_open(req, fi);
}

void opRead(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info *)
{
    BlockExport *exp = self(req);
    const std::uint64_t off = static_cast<std::uint64_t>(offset);
    // An empty reply means end of file. The check also keeps the subtraction below from wrapping
    // around.
    if (off >= exp->size()) {
        fuse_reply_buf(req, nullptr, 0);
        return;
    }
    const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(size, exp->size() - off));
    std::vector<unsigned char> &buffer = scratch(length);
    const int error = exp->read(off, length, buffer.data());
    if (error)
        fuse_reply_err(req, error);
    else
        fuse_reply_buf(req, reinterpret_cast<const char *>(buffer.data()), length);
}

// A write that crosses the end is cut to what fits, and the reply carries that shorter count; one
// that starts at or past the end gets ENOSPC, as on a full device.
void opWrite(fuse_req_t req, fuse_ino_t, const char *data, size_t size, off_t offset, fuse_file_info *)
{
    BlockExport *exp = self(req);
    const std::uint64_t off = static_cast<std::uint64_t>(offset);
    if (off >= exp->size()) {
        fuse_reply_err(req, ENOSPC);
        return;
    }
    const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(size, exp->size() - off));
    const int error = exp->write(off, length, reinterpret_cast<const unsigned char *>(data));
    if (error)
        fuse_reply_err(req, error);
    else
        fuse_reply_write(req, length);
}

// Runs at each close of a descriptor. Nothing is buffered here: write() has handed its bytes to
// the image before the request is answered. An error of 0 is FUSE's plain success reply.
void opFlush(fuse_req_t req, fuse_ino_t, fuse_file_info *)
{
    fuse_reply_err(req, 0);
}

// Serves files and directories alike: the open handlers keep no state per handle, so there is
// nothing to free.
void opRelease(fuse_req_t req, fuse_ino_t, fuse_file_info *)
{
    fuse_reply_err(req, 0);
}

// Ignores the datasync flag. The kernel sends its dirty pages as write requests before this one,
// so syncing the image covers them.
void opFsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info *)
{
    fuse_reply_err(req, self(req)->sync());
}

// The offset is the index of the next entry to send: each entry is stored with i + 1, where a
// following call resumes. At offset 3 the loop doesn't run, and the empty reply ends the listing.
void opReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info *)
{
    if (ino != FUSE_ROOT_ID) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    struct Entry {
        const char *name;
        fuse_ino_t ino;
    };
    const Entry entries[] = {{".", FUSE_ROOT_ID}, {"..", FUSE_ROOT_ID}, {diskName, diskInode}};
    std::vector<char> buffer(size);
    std::size_t used = 0;
    for (off_t i = offset; i < 3; ++i) {
        struct stat st {};
        st.st_ino = entries[i].ino;
        st.st_mode = entries[i].ino == diskInode ? S_IFREG : S_IFDIR;
        const std::size_t need = fuse_add_direntry(req, buffer.data() + used, size - used, entries[i].name, &st, i + 1);
        // fuse_add_direntry returns the size it needs even when the entry doesn't fit, and then
        // writes nothing; the entry goes out with the next call.
        if (need > size - used)
            break;
        used += need;
    }
    fuse_reply_buf(req, buffer.data(), used);
}

void opStatfs(fuse_req_t req, fuse_ino_t)
{
    struct statvfs st {};
    st.f_bsize = 4096;
    st.f_frsize = 4096;
    st.f_blocks = self(req)->size() / 4096;
    st.f_files = 1;
    st.f_namemax = 255;
    fuse_reply_statfs(req, &st);
}

// Operations left null, such as create, unlink and rename, are refused by libfuse itself, so the
// directory keeps its one file.
const fuse_lowlevel_ops operations = [] {
    fuse_lowlevel_ops ops{};
    ops.init = opInit;
    ops.lookup = opLookup;
    ops.getattr = opGetattr;
    ops.setattr = opSetattr;
    ops.open = opOpen;
    ops.read = opRead;
    ops.write = opWrite;
    ops.flush = opFlush;
    ops.release = opRelease;
    ops.fsync = opFsync;
    ops.opendir = [](fuse_req_t req, fuse_ino_t, fuse_file_info *fi) { fuse_reply_open(req, fi); };
    ops.readdir = opReaddir;
    ops.releasedir = opRelease;
    ops.statfs = opStatfs;
    return ops;
}();

} // namespace

// Both ends are inclusive: 0-7 and 8-15 don't overlap, 0-7 and 7-9 do. Overlapping ranges are let
// in together only if both are shared. Waiters aren't listed, so they get no order among
// themselves, and a thread that asks for sectors it already holds exclusively waits for itself.
void SectorRangeLock::lock(std::uint64_t first, std::uint64_t last, bool exclusive)
{
    std::unique_lock guard(m_mutex);
    m_released.wait(guard, [&] {
        for (const Range &r : m_active) {
            if (r.first <= last && first <= r.last && (exclusive || r.exclusive))
                return false;
        }
        return true;
    });
    m_active.push_back({first, last, exclusive});
}

// Takes the same three values as lock(). Several readers can hold identical ranges, so exactly one
// match is erased.
void SectorRangeLock::unlock(std::uint64_t first, std::uint64_t last, bool exclusive)
{
    {
        std::lock_guard guard(m_mutex);
        for (auto it = m_active.begin(); it != m_active.end(); ++it) {
            if (it->first == first && it->last == last && it->exclusive == exclusive) {
                m_active.erase(it);
                break;
            }
        }
    }
    // Wakes all waiters, as they wait for different ranges: a single wake-up could go to one that
    // is still blocked.
    m_released.notify_all();
}

// Borrows the descriptor and the cipher: neither is released here, and both must outlive the
// serving threads.
BlockExport::BlockExport(int imageFd, LuksContainer::Layout layout, const XtsCipher &cipher)
    : m_imageFd(imageFd), m_layout(layout), m_cipher(cipher)
{
    // Made here rather than in mount(), so endedFd() can be polled from the start. Its count of 0
    // keeps it unreadable until serve() adds 1.
    m_endedFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_endedFd < 0)
        throwErrno("Couldn't create an event descriptor");
}

// A last resort that drops the unmount's error; callers who must know whether the image reached
// the disk call unmount() themselves.
BlockExport::~BlockExport()
{
    if (m_session) {
        std::string ignored;
        if (!ended())
            unmount(true, ignored);
    }
    // If the unmount was refused, this waits until serving ends some other way. The session must
    // outlive the loop that runs on it, so it is destroyed after the join.
    if (m_thread.joinable())
        m_thread.join();
    if (m_session)
        fuse_session_destroy(m_session);
    close(m_endedFd);
}

void BlockExport::mount(const std::string &dir)
{
    m_dir = dir;
    // No auto_unmount: its fusermount3 helper would outlive every detach.
    const char *argv[] = {"latchkeep-image", "-o", "fsname=latchkeep-image,subtype=latchkeep", nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char **>(argv));
    // The handlers get this object back through self(), so it must stay at its address while the
    // session lives.
    m_session = fuse_session_new(&args, &operations, sizeof operations, this);
    fuse_opt_free_args(&args);
    if (!m_session)
        throw ToolFailure(ExitCode::Failure, "Couldn't set up the block export");
    if (fuse_session_mount(m_session, dir.c_str()) != 0) {
        fuse_session_destroy(m_session);
        // Keeps the destructor from unmounting and destroying a session that is already gone.
        m_session = nullptr;
        throw ToolFailure(ExitCode::Failure, "Couldn't mount the block export on " + dir + " (is /dev/fuse available?)");
    }
    m_thread = std::thread([this] { serve(); });
}

void BlockExport::serve()
{
    fuse_loop_config *config = fuse_loop_cfg_create();
    fuse_loop_cfg_set_max_threads(config, 16);
    fuse_loop_cfg_set_clone_fd(config, 1);
    fuse_session_loop_mt(m_session, config);
    fuse_loop_cfg_destroy(config);
    // Set before the event is signalled, so whoever wakes on endedFd() finds ended() true. Nothing
    // here reads the counter, so the descriptor stays readable.
    m_ended = true;
    const std::uint64_t one = 1;
    (void)!::write(m_endedFd, &one, sizeof one);
}

// After a refused unmount the session and its thread still stand, and the call can be repeated.
// After a failed sync the session is gone: a further call returns true at once, and only
// writeError() still tells of the failure.
bool BlockExport::unmount(bool lazy, std::string &error)
{
    if (!m_session)
        return true;
    if (!ended()) {
        // Push the kernel's dirty pages of "disk" to us while we still serve:
        // an unmount after this has nothing left to lose.
        flush();
        std::vector<std::string> argv{"fusermount3", "-u"};
        if (lazy)
            argv.push_back("-z");
        argv.push_back(m_dir);
        const Subprocess::Result result = Subprocess::run(argv);
        // Someone else may have unmounted since the check above; fusermount3 then fails, but the
        // goal is reached.
        if (result.status != 0 && !ended()) {
            error = Subprocess::describe(result);
            return false;
        }
    }
    // Joining first makes sure the last write has reached the image before the sync below.
    if (m_thread.joinable())
        m_thread.join();
    fuse_session_destroy(m_session);
    m_session = nullptr;
    if (fdatasync(m_imageFd) != 0) {
        // The kernel reports a writeback error only once per open file, so a
        // later fsync may succeed: keep this one for writeError().
        const int failure = errno;
        // The exchange stores only over a 0, so the first errno stays: with ENOSPC recorded, a
        // later EIO changes nothing.
        int none = 0;
        m_writeError.compare_exchange_strong(none, failure);
        error = std::string("Couldn't write the image to disk: ") + std::strerror(failure);
        return false;
    }
    return true;
}

namespace {

// Combines the sector eight bytes at a time, so sectorSize must be a multiple of 8; memcpy lets
// the sector start at any address.
bool allZero(const unsigned char *sector)
{
    std::uint64_t any = 0;
    for (std::size_t i = 0; i < XtsCipher::sectorSize; i += sizeof any) {
        std::uint64_t word;
        std::memcpy(&word, sector + i, sizeof word);
        any |= word;
    }
    return any == 0;
}

// A sector never written (a hole of the sparse image, or room given back
// to the host) reads as zeros, as on a fresh disk: decrypted, it would be
// noise, which e2fsck takes for damaged inodes in the lazily initialised
// inode tables, clearing the good ones beside them. A written sector's
// ciphertext is all zeros with a chance of 2^-4096.
bool decryptWritten(const XtsCipher &cipher, unsigned char *data, std::size_t sectors, std::uint64_t first)
{
    // Decrypts each run of written sectors with one call. With first = 100 and the third of four
    // sectors zero, it decrypts two from 100, skips 102 and decrypts one from 103. The numbers
    // count from the start of the payload, as in write().
    for (std::size_t i = 0; i < sectors;) {
        if (allZero(data + i * XtsCipher::sectorSize)) {
            ++i;
            continue;
        }
        std::size_t end = i + 1;
        while (end < sectors && !allZero(data + end * XtsCipher::sectorSize))
            ++end;
        if (!cipher.decrypt(data + i * XtsCipher::sectorSize, end - i, first + i))
            return false;
        i = end;
    }
    return true;
}

} // namespace

// The range must lie within the payload; opRead clamps it. With 512-byte sectors, offset 700 and
// length 1000 give sectors 1 to 3, a span of 1536 and a head of 188. An aligned request is
// decrypted in place in out, so after an error out may hold ciphertext.
int BlockExport::read(std::uint64_t offset, std::size_t length, unsigned char *out)
{
    if (length == 0)
        return 0;
    const std::uint64_t first = offset / XtsCipher::sectorSize;
    const std::uint64_t last = (offset + length - 1) / XtsCipher::sectorSize;
    const std::size_t sectors = static_cast<std::size_t>(last - first + 1);
    const std::size_t span = sectors * XtsCipher::sectorSize;
    const std::size_t head = static_cast<std::size_t>(offset - first * XtsCipher::sectorSize);
    const bool aligned = head == 0 && span == length;
    // Separate from scratch(), whose buffer opRead passes in as out.
    thread_local std::vector<unsigned char> staging;
    unsigned char *buffer = out;
    if (!aligned) {
        if (staging.size() < span)
            staging.resize(span);
        buffer = staging.data();
    }
    m_locks.lock(first, last, false);
    int error = preadFull(m_imageFd, buffer, span, m_layout.payloadOffset + first * XtsCipher::sectorSize);
    // The lock covers only the file read; decryption works on this thread's own copy.
    m_locks.unlock(first, last, false);
    if (!error && !decryptWritten(m_cipher, buffer, sectors, first))
        error = EIO;
    if (!error && !aligned)
        std::memcpy(out, buffer + head, length);
    return error;
}

// Encryption works on whole sectors, so a partly covered one is read back, decrypted and merged
// first. With 512-byte sectors, offset 700 and length 1000 read back sectors 1 and 3, while sector
// 2 is simply replaced. The work is done in staging because the caller's data is const and
// encryption happens in place.
int BlockExport::write(std::uint64_t offset, std::size_t length, const unsigned char *in)
{
    if (length == 0)
        return 0;
    const std::uint64_t first = offset / XtsCipher::sectorSize;
    const std::uint64_t last = (offset + length - 1) / XtsCipher::sectorSize;
    const std::size_t sectors = static_cast<std::size_t>(last - first + 1);
    const std::size_t span = sectors * XtsCipher::sectorSize;
    const std::size_t head = static_cast<std::size_t>(offset - first * XtsCipher::sectorSize);
    const bool headPartial = head != 0;
    const bool tailPartial = (offset + length) % XtsCipher::sectorSize != 0;
    const std::uint64_t base = m_layout.payloadOffset;
    thread_local std::vector<unsigned char> staging;
    if (staging.size() < span)
        staging.resize(span);
    unsigned char *buffer = staging.data();

    m_locks.lock(first, last, true);
    int error = 0;
    if (headPartial) {
        error = preadFull(m_imageFd, buffer, XtsCipher::sectorSize, base + first * XtsCipher::sectorSize);
        if (!error && !decryptWritten(m_cipher, buffer, 1, first))
            error = EIO;
    }
    // When both ends fall in one sector (offset 100, length 50), the head step has already loaded
    // it. With offset 0 and length 50 only the tail is partial, and it is read here.
    if (!error && tailPartial && !(headPartial && sectors == 1)) {
        unsigned char *tail = buffer + span - XtsCipher::sectorSize;
        error = preadFull(m_imageFd, tail, XtsCipher::sectorSize, base + last * XtsCipher::sectorSize);
        if (!error && !decryptWritten(m_cipher, tail, 1, last))
            error = EIO;
    }
    if (!error) {
        std::memcpy(buffer + head, in, length);
        if (!m_cipher.encrypt(buffer, sectors, first))
            error = EIO;
    }
    if (!error)
        error = pwriteFull(m_imageFd, buffer, span, base + first * XtsCipher::sectorSize);
    m_locks.unlock(first, last, true);
    // Recorded as well as returned: with the writeback cache, the program's own write may have
    // succeeded long before this one fails.
    if (error) {
        int none = 0;
        m_writeError.compare_exchange_strong(none, error);
    }
    return error;
}

int BlockExport::flush()
{
    // The fsync is a request to our own server. Made from this process, a
    // SIGKILL landing while a serving thread holds it would leave the call
    // waiting for an answer nobody can give any more: unkillable, with the
    // mount and every sync() on the machine stuck behind it. A child makes
    // the call instead; should we die, our end of the connection closes and
    // its fsync fails at once. Between fork and exit it makes only
    // async-signal-safe calls, the serving threads being left behind.
    const std::string path = diskPath();
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return errno;
    const pid_t child = fork();
    if (child < 0) {
        const int error = errno;
        close(report[0]);
        close(report[1]);
        return error;
    }
    if (child == 0) {
        // Our copies of the connection's descriptors would keep it alive,
        // and the request waiting, after the server died: keep only the pipe.
        Subprocess::closeAllBut(report[1]);
        // What failed (0 nothing, 1 the open, 2 the fsync) and its errno.
        int outcome[2] = {0, 0};
        // Read-only is enough: fsync writes out the file's dirty pages whichever descriptor wrote
        // them. The path was built before the fork, as allocating memory isn't async-signal-safe.
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            outcome[0] = 1, outcome[1] = errno;
        else if (fsync(fd) != 0)
            outcome[0] = 2, outcome[1] = errno;
        (void)!::write(report[1], outcome, sizeof outcome);
        // Skips the exit handlers and static destructors, which belong to the parent.
        _exit(0);
    }
    // With our write end still open, the read below would never see the end of the pipe if the
    // child died without reporting.
    close(report[1]);
    int outcome[2] = {0, EIO};
    ssize_t got;
    while ((got = ::read(report[0], outcome, sizeof outcome)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    if (got != static_cast<ssize_t>(sizeof outcome))
        outcome[0] = 2, outcome[1] = EIO;  // the child died before it could tell
    Subprocess::wait(child);
    // Only a failed fsync counts as lost data. A failed open says nothing about the writes, so it
    // is returned but not recorded.
    if (outcome[0] == 2) {
        int none = 0;
        m_writeError.compare_exchange_strong(none, outcome[1]);
    }
    return outcome[0] == 0 ? 0 : outcome[1];
}

// Also the far end of flush(): the child's fsync makes the kernel send the dirty pages to opWrite,
// then an fsync request that opFsync answers from here.
int BlockExport::sync()
{
    if (fdatasync(m_imageFd) == 0)
        return 0;
    const int error = errno;
    int none = 0;
    m_writeError.compare_exchange_strong(none, error);
    return error;
}
