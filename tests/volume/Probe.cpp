/*
 * Runs file system calls against one folder, reached through its descriptor, and writes what came
 * of them as lines of text. A result travels from the system call through an Outcome to record(),
 * which writes the number or the name of the error, or to note() when there is more to tell. On
 * the way long names are shortened, data is digested, clock times become "recent" and inodes are
 * numbered in order of appearance, so that runs on two volumes can be compared. That numbering,
 * the descriptors open for writing and the starting time are the state kept between calls.
 */
#include "Probe.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// The old times touches() sets before an operation: any other value after
// it is a change the operation made.
constexpr timespec oldAtime{1000000000, 111111111};
// Differs from oldAtime in its nanoseconds, so that one time stored in place of the other shows as
// a change.
constexpr timespec oldMtime{1000000000, 222222222};

bool operator==(const timespec &a, const timespec &b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }
bool operator>(const timespec &a, const timespec &b)
{
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

std::string octal(mode_t mode)
{
    char text[16];
    // 07777 drops the file type, which typeLetter() gives, and keeps the set-id and sticky bits:
    // 0100644 becomes "0644".
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

std::string hex(const unsigned char *bytes, std::size_t size)
{
    std::string out;
    char two[3];
    for (std::size_t i = 0; i < size; ++i) {
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        out += two;
    }
    return out;
}

std::string digest(const std::string &bytes)
{
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), sum, &size, EVP_sha256(), nullptr);
    return hex(sum, 8);
}

std::string escaped(const std::string &text)
{
    std::string out;
    // Unsigned, or a byte from 0x80 up could be negative and print with leading f's.
    for (const unsigned char c : text) {
        // The backslash is escaped too: the four characters \x01 in a name come out as \x5cx01 and
        // can't be taken for the byte 0x01.
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            char code[5];
            std::snprintf(code, sizeof code, "\\x%02x", c);
            out += code;
        }
    }
    return out;
}

char typeLetter(mode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFREG: return 'f';
    case S_IFDIR: return 'd';
    case S_IFLNK: return 'l';
    case S_IFIFO: return 'p';
    case S_IFSOCK: return 's';
    case S_IFCHR: return 'c';
    case S_IFBLK: return 'b';
    default: return '?';
    }
}

char direntLetter(unsigned char type)
{
    // The same letters as typeLetter(), so a listing can be held against a stat. A file system
    // that gives no type yields '?'.
    switch (type) {
    case DT_REG: return 'f';
    case DT_DIR: return 'd';
    case DT_LNK: return 'l';
    case DT_FIFO: return 'p';
    case DT_SOCK: return 's';
    case DT_CHR: return 'c';
    case DT_BLK: return 'b';
    default: return '?';
    }
}

std::string givenTime(const timespec &t)
{
    // These two are markers in the nanoseconds field, with the seconds ignored, so they must be
    // caught before the value is printed as a time.
    if (t.tv_nsec == UTIME_NOW)
        return "now";
    if (t.tv_nsec == UTIME_OMIT)
        return "omit";
    char text[48];
    std::snprintf(text, sizeof text, "%lld.%09ld", static_cast<long long>(t.tv_sec), t.tv_nsec);
    return text;
}

std::string flagsText(int flags)
{
    std::string out;
    const std::pair<int, const char *> known[] = {
        {O_WRONLY, "WRONLY"}, {O_RDWR, "RDWR"},   {O_CREAT, "CREAT"},       {O_EXCL, "EXCL"},
        {O_TRUNC, "TRUNC"},   {O_APPEND, "APPEND"}, {O_NOFOLLOW, "NOFOLLOW"}, {O_DIRECTORY, "DIRECTORY"},
        {O_NONBLOCK, "NONBLOCK"}};
    // O_RDONLY is 0 and has no bit to test: it is written only when nothing else was found, and
    // O_RDONLY | O_TRUNC reads as "TRUNC".
    for (const auto &[bit, name] : known)
        if (flags & bit)
            out += std::string(out.empty() ? "" : "|") + name;
    return out.empty() ? "RDONLY" : out;
}

} // namespace

Probe::Probe(int dirFd, int outFd) : m_dir(dirFd), m_out(outFd)
{
    clock_gettime(CLOCK_REALTIME, &m_start);
}

void Probe::note(const std::string &line)
{
    std::string text = line;
    // Done before the closing newline is added, so that one note stays one line.
    std::replace(text.begin(), text.end(), '\n', ' ');
    text.push_back('\n');
    (void)!::write(m_out, text.data(), text.size());
}

long Probe::record(const std::string &what, Outcome result)
{
    // The error was saved in result when the call was made, so writing the line can't disturb it.
    note(what + " -> " + (result.value < 0 ? errnoName(result.error) : std::to_string(result.value)));
    return result.value;
}

std::string Probe::errnoName(int error)
{
    const char *name = strerrorname_np(error);
    return name ? name : "errno " + std::to_string(error);
}

std::string Probe::shown(const std::string &name)
{
    // A name of 255 times 'a' becomes "<255 bytes 'aaaaaaaa'...>". The cut may fall inside a
    // character of several bytes, which escaped() turns into plain codes anyway.
    if (name.size() > 24)
        return "<" + std::to_string(name.size()) + " bytes '" + escaped(name.substr(0, 8)) + "'...>";
    return "'" + escaped(name) + "'";
}

std::string Probe::summary(const std::string &bytes)
{
    // True for empty data as well, which is therefore shown as '' and never reaches the test for
    // zeros.
    const bool printable = std::all_of(bytes.begin(), bytes.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
    if (bytes.size() <= 40 && printable)
        return "'" + bytes + "'";
    const bool zeros = std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; });
    return std::to_string(bytes.size()) + " bytes " + (zeros ? "of zeros" : "sha256 " + digest(bytes));
}

std::string Probe::timeText(const timespec &t) const
{
    // Times taken from the clock differ between the two volumes; times a
    // row set itself are years away from now, and shown to the nanosecond.
    const long long distance = static_cast<long long>(t.tv_sec) - static_cast<long long>(m_start.tv_sec);
    // Two days either way are taken as the clock's; the times touches() sets, in 2001, fall far
    // outside.
    if (distance > -2 * 86400 && distance < 2 * 86400)
        return "recent";
    return givenTime(t);
}

std::string Probe::inodeLabel(ino_t inode)
{
    // size() is read before the insertion, so the first inode is #1. One already known keeps its
    // number: two hard links show the same label, and so does an inode number that was freed and
    // used again.
    const auto [it, added] = m_inodes.emplace(inode, static_cast<int>(m_inodes.size()) + 1);
    (void)added;
    return "#" + std::to_string(it->second);
}

// Not const, since a new inode gets its number here: the order of calls decides the labels, and
// runs to be compared must make them alike.
std::string Probe::statText(const struct stat &st, bool withBlocks)
{
    std::string text = std::string(1, typeLetter(st.st_mode)) + " " + octal(st.st_mode) + " " +
                       std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " links " +
                       std::to_string(st.st_nlink) + " size " + std::to_string(st.st_size) + " inode " +
                       inodeLabel(st.st_ino);
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
        text += " device " + std::to_string(major(st.st_rdev)) + "," + std::to_string(minor(st.st_rdev));
    if (withBlocks)
        text += " blocks " + std::to_string(st.st_blocks);
    text += " a " + timeText(st.st_atim) + " m " + timeText(st.st_mtim) + " c " + timeText(st.st_ctim);
    return text;
}

long Probe::creat(const std::string &name, mode_t mode)
{
    const Outcome made = outcome(::openat(m_dir, name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, mode));
    if (made.value >= 0)
        ::close(static_cast<int>(made.value));
    // A fixed 0 stands for success, since the descriptor's number says nothing about the volume.
    return record("creat " + shown(name) + " " + octal(mode), {made.value < 0 ? -1 : 0, made.error});
}

long Probe::open(const std::string &name, int flags, mode_t mode)
{
    const Outcome opened = outcome(::openat(m_dir, name.c_str(), flags | O_CLOEXEC, mode));
    // The descriptor's number is left out here too, though it is returned: the caller owns it and
    // gives it back through close().
    note("open " + shown(name) + " " + flagsText(flags) + " -> " +
         (opened.value < 0 ? errnoName(opened.error) : std::string("fd")));
    struct stat st {};
    // Remembered by inode, so that writersMark() finds a writer through any other descriptor of
    // the file.
    if (opened.value >= 0 && (flags & O_ACCMODE) != O_RDONLY && ::fstat(static_cast<int>(opened.value), &st) == 0)
        m_writers[static_cast<int>(opened.value)] = st.st_ino;
    return opened.value;
}

long Probe::close(int fd)
{
    // Forgotten first, because the next open may get the same number.
    m_writers.erase(fd);
    return record("close", outcome(::close(fd)));
}

std::string Probe::writersMark(int fd) const
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return {};
    // Any descriptor in the map counts, not only fd: the file may be read through one and written
    // through another.
    for (const auto &[writer, inode] : m_writers)
        if (inode == st.st_ino)
            return " " + std::string(openForWriting);
    return {};
}

long Probe::mkdir(const std::string &name, mode_t mode)
{
    return record("mkdir " + shown(name) + " " + octal(mode), outcome(::mkdirat(m_dir, name.c_str(), mode)));
}

long Probe::mknod(const std::string &name, mode_t mode, dev_t device)
{
    return record("mknod " + shown(name) + " " + typeLetter(mode) + " " + octal(mode),
                  outcome(::mknodat(m_dir, name.c_str(), mode, device)));
}

long Probe::link(const std::string &from, const std::string &to, int flags)
{
    // Without AT_SYMLINK_FOLLOW a symbolic link is linked itself and not what it points to.
    return record("link " + shown(from) + " " + shown(to) + (flags & AT_SYMLINK_FOLLOW ? " following" : ""),
                  outcome(::linkat(m_dir, from.c_str(), m_dir, to.c_str(), flags)));
}

long Probe::symlink(const std::string &target, const std::string &name)
{
    return record("symlink " + shown(target) + " " + shown(name), outcome(::symlinkat(target.c_str(), m_dir, name.c_str())));
}

long Probe::rename(const std::string &from, const std::string &to, unsigned flags)
{
    std::string how;
    if (flags & RENAME_NOREPLACE)
        how += " noreplace";
    if (flags & RENAME_EXCHANGE)
        how += " exchange";
    // renameat2, because plain renameat has no flags; bits other than the two above are passed on
    // but not shown.
    return record("rename " + shown(from) + " " + shown(to) + how,
                  outcome(::renameat2(m_dir, from.c_str(), m_dir, to.c_str(), flags)));
}

long Probe::unlink(const std::string &name)
{
    return record("unlink " + shown(name), outcome(::unlinkat(m_dir, name.c_str(), 0)));
}

long Probe::rmdir(const std::string &name)
{
    return record("rmdir " + shown(name), outcome(::unlinkat(m_dir, name.c_str(), AT_REMOVEDIR)));
}

long Probe::chmod(const std::string &name, mode_t mode)
{
    return record("chmod " + shown(name) + " " + octal(mode), outcome(::fchmodat(m_dir, name.c_str(), mode, 0)));
}

long Probe::chown(const std::string &name, uid_t uid, gid_t gid)
{
    // As a signed int the ID that means "leave it" reads -1 and not 4294967295.
    return record("chown " + shown(name) + " " + std::to_string(static_cast<int>(uid)) + ":" +
                      std::to_string(static_cast<int>(gid)),
                  outcome(::fchownat(m_dir, name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW)));
}

long Probe::truncate(const std::string &name, off_t length)
{
    // Linux has no truncate relative to a folder descriptor, so the file is opened first. The
    // right to write is thus checked by the open, and its refusal is what gets recorded.
    const Outcome opened = outcome(::openat(m_dir, name.c_str(), O_WRONLY | O_CLOEXEC));
    Outcome cut = opened;
    if (opened.value >= 0) {
        cut = outcome(::ftruncate(static_cast<int>(opened.value), length));
        ::close(static_cast<int>(opened.value));
    }
    return record("truncate " + shown(name) + " " + std::to_string(length), cut);
}

long Probe::utimens(const std::string &name, timespec atime, timespec mtime, int flags)
{
    const timespec times[2] = {atime, mtime};
    return record("utimens " + shown(name) + " " + givenTime(atime) + " " + givenTime(mtime),
                  outcome(::utimensat(m_dir, name.c_str(), times, flags)));
}

long Probe::readlink(const std::string &name)
{
    char target[8192];
    // The target comes without a closing zero, so its end is known only from the returned length.
    const Outcome read = outcome(::readlinkat(m_dir, name.c_str(), target, sizeof target));
    if (read.value < 0)
        return record("readlink " + shown(name), read);
    note("readlink " + shown(name) + " -> " + shown(std::string(target, static_cast<std::size_t>(read.value))));
    return read.value;
}

long Probe::access(const std::string &name, int mode)
{
    // Without flags the real user and group IDs are asked about, not the effective ones that the
    // other calls go by.
    return record("access " + shown(name) + " " + std::to_string(mode), outcome(::faccessat(m_dir, name.c_str(), mode, 0)));
}

namespace {

// The xattr calls have no *at form: the row's folder is reached through
// its descriptor's link in /proc, which the kernel follows as it walks.
std::string pathOf(int dir, const std::string &name) { return "/proc/self/fd/" + std::to_string(dir) + "/" + name; }

} // namespace

long Probe::setxattr(const std::string &name, const std::string &key, const std::string &value, int flags)
{
    std::string how = flags == XATTR_CREATE ? " create" : flags == XATTR_REPLACE ? " replace" : "";
    return record("setxattr " + shown(name) + " " + shown(key) + " " + summary(value) + how,
                  outcome(::lsetxattr(pathOf(m_dir, name).c_str(), key.c_str(), value.data(), value.size(), flags)));
}

long Probe::getxattr(const std::string &name, const std::string &key, std::size_t size)
{
    std::string value(size, '\0');
    // Size 0 asks only for the length, which the test below records as a plain number.
    const Outcome got = outcome(::lgetxattr(pathOf(m_dir, name).c_str(), key.c_str(), size ? value.data() : nullptr, size));
    const std::string what = "getxattr " + shown(name) + " " + shown(key) + " " + std::to_string(size);
    if (got.value < 0 || size == 0)
        return record(what, got);
    value.resize(static_cast<std::size_t>(got.value));
    note(what + " -> " + (key.starts_with("system.posix_acl_") ? aclText(value) : summary(value)));
    return got.value;
}

long Probe::removexattr(const std::string &name, const std::string &key)
{
    return record("removexattr " + shown(name) + " " + shown(key),
                  outcome(::lremovexattr(pathOf(m_dir, name).c_str(), key.c_str())));
}

long Probe::bindSocket(const std::string &name)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // bind takes no folder descriptor and sun_path is short, so the name is given relative to the
    // working directory. That stays changed for the whole process; the other methods go by m_dir.
    if (name.size() >= sizeof address.sun_path || ::fchdir(m_dir) != 0)
        return record("bind " + shown(name), {-1, ENAMETOOLONG});
    // The address was zeroed and the name is shorter than sun_path, so a closing zero remains
    // after it.
    std::memcpy(address.sun_path, name.data(), name.size());
    const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const long bound = record("bind " + shown(name),
                              outcome(::bind(server, reinterpret_cast<sockaddr *>(&address), sizeof address)));
    // The entry alone doesn't prove that it leads to the socket; connecting does. A stream
    // connection completes while it waits in the backlog, so no accept is needed.
    if (bound == 0) {
        ::listen(server, 1);
        const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        record("connect " + shown(name), outcome(::connect(client, reinterpret_cast<sockaddr *>(&address), sizeof address)));
        ::close(client);
    }
    ::close(server);
    return bound;
}

long Probe::pwrite(int fd, const std::string &data, off_t offset)
{
    return record("pwrite " + summary(data) + " at " + std::to_string(offset),
                  outcome(::pwrite(fd, data.data(), data.size(), offset)));
}

long Probe::pread(int fd, std::size_t size, off_t offset)
{
    std::string data(size, '\0');
    const Outcome got = outcome(::pread(fd, data.data(), size, offset));
    const std::string what = "pread " + std::to_string(size) + " at " + std::to_string(offset);
    if (got.value < 0)
        return record(what, got);
    data.resize(static_cast<std::size_t>(got.value));
    note(what + " -> " + summary(data));
    return got.value;
}

long Probe::ftruncate(int fd, off_t length)
{
    return record("ftruncate " + std::to_string(length), outcome(::ftruncate(fd, length)));
}

long Probe::fallocate(int fd, int mode, off_t offset, off_t length)
{
    std::string how;
    if (mode & FALLOC_FL_KEEP_SIZE)
        how += " keep-size";
    if (mode & FALLOC_FL_PUNCH_HOLE)
        how += " punch-hole";
    if (mode & FALLOC_FL_ZERO_RANGE)
        how += " zero-range";
    return record("fallocate" + how + " " + std::to_string(offset) + "+" + std::to_string(length),
                  outcome(::fallocate(fd, mode, offset, length)));
}

long Probe::fsync(int fd) { return record("fsync", outcome(::fsync(fd))); }

long Probe::fdatasync(int fd) { return record("fdatasync", outcome(::fdatasync(fd))); }

long Probe::lseek(int fd, off_t offset, int whence)
{
    const char *how = whence == SEEK_DATA ? "data" : whence == SEEK_HOLE ? "hole" : whence == SEEK_END ? "end" : "set";
    const std::string mark = whence == SEEK_DATA || whence == SEEK_HOLE ? writersMark(fd) : std::string();
    return record("lseek " + std::string(how) + " " + std::to_string(offset) + mark, outcome(::lseek(fd, offset, whence)));
}

void Probe::fstat(int fd, bool withBlocks)
{
    struct stat st {};
    const Outcome got = outcome(::fstat(fd, &st));
    if (got.value < 0)
        record("fstat", got);
    else
        note("fstat: " + statText(st, withBlocks));
}

void Probe::stat(const std::string &name, bool withBlocks)
{
    struct stat st {};
    const Outcome got = outcome(::fstatat(m_dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW));
    if (got.value < 0)
        record("stat " + shown(name), got);
    else
        note("stat " + shown(name) + ": " + statText(st, withBlocks));
}

bool Probe::rawStat(const std::string &name, struct stat &st)
{
    return ::fstatat(m_dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

void Probe::list(const std::string &name)
{
    const Outcome opened = outcome(::openat(m_dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // fdopendir takes the descriptor over, so closedir closes both.
    DIR *listing = opened.value >= 0 ? ::fdopendir(static_cast<int>(opened.value)) : nullptr;
    if (!listing) {
        record("list " + shown(name), opened);
        return;
    }
    // By the whole name, shown shortened.
    std::vector<std::pair<std::string, char>> entries;
    // readdir returns null at the end and on an error alike; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    while (const dirent *entry = ::readdir(listing))
        entries.emplace_back(entry->d_name, direntLetter(entry->d_type));
    const int error = errno;
    ::closedir(listing);
    std::sort(entries.begin(), entries.end());
    std::string text = "list " + shown(name) + ":";
    if (entries.size() > 16) {
        std::string all;
        // A zero byte can't occur in a name, so it keeps the entries apart: a letter moved from
        // one name to the next changes the digest.
        for (const auto &[entryName, type] : entries)
            all += entryName + type + '\0';
        text += " " + std::to_string(entries.size()) + " entries sha256 " + digest(all);
    } else {
        for (const auto &[entryName, type] : entries)
            text += " " + shown(entryName) + "(" + type + ")";
    }
    if (error)
        text += " then " + errnoName(error);
    note(text);
}

void Probe::content(const std::string &name)
{
    const Outcome opened = outcome(::openat(m_dir, name.c_str(), O_RDONLY | O_CLOEXEC));
    if (opened.value < 0) {
        record("content " + shown(name), opened);
        return;
    }
    // A file as large as ext4 allows is mostly holes: its start is enough.
    constexpr std::size_t readAtMost = 64 * 1024 * 1024;
    const int fd = static_cast<int>(opened.value);
    std::string data;
    char buffer[65536];
    Outcome got{0, 0};
    // The size is checked before the read, so data can pass the limit by less than one buffer. A
    // read error keeps what came before it, and the line below shows both.
    while (data.size() < readAtMost && (got = outcome(::read(fd, buffer, sizeof buffer))).value > 0)
        data.append(buffer, static_cast<std::size_t>(got.value));
    ::close(fd);
    note("content " + shown(name) + ": " + (data.size() >= readAtMost ? "its first " : "") + summary(data) +
         (got.value < 0 ? " then " + errnoName(got.error) : ""));
}

void Probe::xattrs(const std::string &name)
{
    const std::string path = pathOf(m_dir, name);
    // 65536 bytes is the most Linux returns for a list or a single value, so one call is enough.
    std::string names(65536, '\0');
    const Outcome listed = outcome(::llistxattr(path.c_str(), names.data(), names.size()));
    if (listed.value < 0) {
        record("xattrs " + shown(name), listed);
        return;
    }
    names.resize(static_cast<std::size_t>(listed.value));
    std::vector<std::string> keys;
    // The names come end to end, each closed by a zero: in "user.a\0user.b\0" the first ends at 6,
    // the second starts at 7, and at 14 the list is done.
    for (std::size_t at = 0; at < names.size();) {
        const std::size_t end = names.find('\0', at);
        keys.push_back(names.substr(at, end - at));
        at = end == std::string::npos ? names.size() : end + 1;
    }
    std::sort(keys.begin(), keys.end());
    std::string text = "xattrs " + shown(name) + ":";
    for (const std::string &key : keys) {
        std::string value(65536, '\0');
        const Outcome got = outcome(::lgetxattr(path.c_str(), key.c_str(), value.data(), value.size()));
        if (got.value < 0) {
            text += " " + shown(key) + "=" + errnoName(got.error);
            continue;
        }
        value.resize(static_cast<std::size_t>(got.value));
        text += " " + shown(key) + "=" + (key.starts_with("system.posix_acl_") ? aclText(value) : summary(value));
    }
    note(text);
}

void Probe::holes(const std::string &name, bool settled)
{
    const Outcome opened = outcome(::openat(m_dir, name.c_str(), O_RDONLY | O_CLOEXEC));
    if (opened.value < 0) {
        record("holes " + shown(name), opened);
        return;
    }
    const int fd = static_cast<int>(opened.value);
    // fsync has to come first: pages not yet written aren't dropped from the cache by the advice
    // after it.
    if (settled) {
        ::fsync(fd);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    }
    struct stat st {};
    ::fstat(fd, &st);
    std::string text = "holes " + shown(name) + (settled ? " as stored" : "") + writersMark(fd) + ": size " +
                       std::to_string(st.st_size) + " data";
    off_t at = 0;
    // Each pass finds the next data and the hole after it. With 4096 bytes at 0 and 4096 at
    // 1048576 on 4096-byte blocks it writes "0-4096 1048576-1052672 end": the end of the file
    // counts as a hole, and the search from there gives ENXIO. An empty file writes only "end".
    for (int ranges = 0; ranges < 64; ++ranges) {
        const Outcome data = outcome(::lseek(fd, at, SEEK_DATA));
        if (data.value < 0) {
            text += data.error == ENXIO ? " end" : " " + errnoName(data.error);
            break;
        }
        const Outcome hole = outcome(::lseek(fd, data.value, SEEK_HOLE));
        if (hole.value < 0) {
            text += " " + std::to_string(data.value) + "-" + errnoName(hole.error);
            break;
        }
        text += " " + std::to_string(data.value) + "-" + std::to_string(hole.value);
        at = hole.value;
    }
    ::close(fd);
    note(text);
}

void Probe::statfs()
{
    // The counts themselves can differ from volume to volume, so only their order is written.
    struct statvfs st {};
    const Outcome got = outcome(::fstatvfs(m_dir, &st));
    if (got.value < 0)
        record("statfs", got);
    else
        note("statfs: block " + std::to_string(st.f_bsize) + " fragment " + std::to_string(st.f_frsize) +
             " name max " + std::to_string(st.f_namemax) + " free <= total " +
             (st.f_bfree <= st.f_blocks ? "yes" : "no") + " available <= free " + (st.f_bavail <= st.f_bfree ? "yes" : "no"));
}

unsigned long long Probe::freeBlocks()
{
    struct statvfs st {};
    // Counts the blocks an ordinary user may still take; 0 also stands for a failed call.
    return ::fstatvfs(m_dir, &st) == 0 ? st.f_bavail : 0;
}

void Probe::touches(const std::string &what, const std::vector<std::string> &names, const std::function<void()> &op)
{
    const timespec old[2] = {oldAtime, oldMtime};
    std::vector<bool> existed;
    std::vector<timespec> ctimes;
    timespec latest{0, 0};
    for (const std::string &name : names) {
        struct stat st {};
        // Setting the old times moves the ctime itself, so it is read afterwards. A missing name
        // fails here with st still zeroed, and gets its place in both vectors all the same, so
        // that their indexes match names.
        const bool exists = ::utimensat(m_dir, name.c_str(), old, AT_SYMLINK_NOFOLLOW) == 0 && rawStat(name, st);
        existed.push_back(exists);
        ctimes.push_back(st.st_ctim);
        if (exists && st.st_ctim > latest)
            latest = st.st_ctim;
    }
    // Until the coarse clock the kernel stamps with has passed every ctime.
    for (int waited = 0; waited < 3000; ++waited) {
        // The coarse clock moves in steps of milliseconds; an operation within the same step could
        // leave an equal ctime, and its change would go unseen. The wait gives up after some three
        // seconds.
        timespec now{};
        clock_gettime(CLOCK_REALTIME_COARSE, &now);
        if (now > latest)
            break;
        usleep(1000);
    }
    op();
    std::string text = what + " changes";
    for (std::size_t i = 0; i < names.size(); ++i) {
        struct stat st {};
        const bool exists = rawStat(names[i], st);
        // One letter for each of atime, mtime and ctime, "-" where unchanged: a write that leaves
        // the access time alone reads "-mc".
        std::string marks;
        if (!existed[i])
            marks = exists ? "new" : "absent";
        else if (!exists)
            marks = "gone";
        else
            marks = std::string(st.st_atim == oldAtime ? "-" : "a") + (st.st_mtim == oldMtime ? "-" : "m") +
                    (st.st_ctim == ctimes[i] ? "-" : "c");
        text += " " + shown(names[i]) + ":" + marks;
    }
    note(text);
}

namespace {

// The letter alone isn't enough: 'u' and 'g' each stand for two tags, told apart by whether an ID
// is given.
struct AclTag {
    char letter;
    unsigned short tag;
    bool named;
};
constexpr AclTag aclTags[] = {{'u', 0x01, false}, {'u', 0x02, true}, {'g', 0x04, false},
                              {'g', 0x08, true},  {'m', 0x10, false}, {'o', 0x20, false}};
constexpr unsigned aclUndefinedId = 0xffffffffu;

void put(std::string &out, unsigned value, int bytes)
{
    // Lowest byte first, whatever the machine's own order: 0x0102 in two bytes is 02 01.
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

unsigned get(const std::string &in, std::size_t at, int bytes)
{
    unsigned value = 0;
    for (int i = 0; i < bytes; ++i)
        value |= static_cast<unsigned>(static_cast<unsigned char>(in[at + i])) << (8 * i);
    return value;
}

} // namespace

// text has to be well formed and in the kernel's order (owner, named users, group, named groups,
// mask, others): the entries are written as they come, and the kernel refuses another order.
std::string aclBytes(const std::string &text)
{
    std::string out;
    put(out, 2, 4);  // the version of the extended attribute's layout
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find(',', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string entry = text.substr(at, end - at);  // "u:1001:rw-"
        // Searched from 2, past the letter and its colon: in "u:1001:rw-" it is at 6 and the ID is
        // "1001"; in "u::rw-" it is at 2 and the ID is empty.
        const std::size_t colon = entry.find(':', 2);
        const std::string id = entry.substr(2, colon - 2);
        const std::string perms = entry.substr(colon + 1);
        for (const AclTag &tag : aclTags) {
            if (tag.letter == entry[0] && tag.named == !id.empty()) {
                put(out, tag.tag, 2);
                // "rw-" gives 4 | 2 = 6; with its tag and ID an entry takes 8 bytes.
                put(out, (perms[0] == 'r' ? 4 : 0) | (perms[1] == 'w' ? 2 : 0) | (perms[2] == 'x' ? 1 : 0), 2);
                put(out, id.empty() ? aclUndefinedId : static_cast<unsigned>(std::stoul(id)), 4);
            }
        }
        at = end + 1;
    }
    return out;
}

std::string aclText(const std::string &bytes)
{
    // Four bytes of header and whole entries of eight, so 28 for three entries; anything else is
    // shown by its length only.
    if (bytes.size() < 4 || (bytes.size() - 4) % 8 != 0)
        return "acl of " + std::to_string(bytes.size()) + " bytes";
    std::string text;
    for (std::size_t at = 4; at < bytes.size(); at += 8) {
        const unsigned tag = get(bytes, at, 2), perm = get(bytes, at + 2, 2), id = get(bytes, at + 4, 4);
        // Stays for a tag missing from the table, so that the entry is still shown with its
        // rights.
        std::string entry = "?:";
        for (const AclTag &known : aclTags)
            if (known.tag == tag)
                entry = std::string(1, known.letter) + ":" + (known.named ? std::to_string(id) : "");
        // For the owner "u:" and ":rw-" join to "u::rw-", the form aclBytes() reads.
        entry += std::string(":") + (perm & 4 ? 'r' : '-') + (perm & 2 ? 'w' : '-') + (perm & 1 ? 'x' : '-');
        text += (text.empty() ? "" : ",") + entry;
    }
    return text;
}
