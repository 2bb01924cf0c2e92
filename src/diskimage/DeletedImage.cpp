/*
 * Copies an image whose last name is gone out of its still open descriptor into a new file beside
 * where it was. The caller reads the key file's text while the image still has its name, and hands
 * it back when the volume ends. saveIfDeleted then checks the link count, picks a folder that
 * still opens, fills a NewFile through copyImage and links it under the first free name from
 * candidateName, and last does the same for the key file. Work in the folder goes through one
 * directory descriptor, and nothing takes its final name before its bytes are flushed.
 */
#include "DeletedImage.h"

#include "ToolFailure.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace DeletedImage {

namespace {

constexpr std::size_t keyFileLimit = 64 * 1024;
constexpr const char *keyFileSuffix = ".lkkeys";

// With no slash the name is relative, so "."; a slash at position 0 gives "/", since the part
// before it would be empty.
std::string directoryOf(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole string is the name.
std::string nameOf(const std::string &path) { return path.substr(path.rfind('/') + 1); }

// For "Taxes.latchkeep" this is ".Taxes.latchkeep.lkkeys": the extension stays in it.
std::string keyFileName(const std::string &imageName) { return "." + imageName + keyFileSuffix; }

// The name the image had last, as the kernel remembers it for a file
// without one ("<path> (deleted)").
std::string lastPath(int fd)
{
    char buffer[PATH_MAX];
    const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buffer, sizeof buffer - 1);
    if (n <= 0 || buffer[0] != '/')
        return {};
    // readlink writes no terminating zero, so the length has to come from n.
    std::string path(buffer, static_cast<std::size_t>(n));
    constexpr std::string_view deleted = " (deleted)";
    if (path.ends_with(deleted))
        path.resize(path.size() - deleted.size());
    return path;
}

// Missing, unreadable, too large and not a regular file all come back as an empty string, so
// callers need only one test before falling back.
std::string readSmallFile(int dirFd, const std::string &name)
{
    // O_NONBLOCK keeps the open from waiting for a writer if the name turns out to be a FIFO;
    // O_NOFOLLOW refuses a symbolic link in its place.
    const int fd = openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string text;
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) <= keyFileLimit) {
        char buffer[4096];
        ssize_t n;
        // The size is tested again here because the file may grow after fstat; the text can pass
        // the limit by one buffer at most.
        while ((n = read(fd, buffer, sizeof buffer)) > 0 && text.size() <= keyFileLimit)
            text.append(buffer, static_cast<std::size_t>(n));
        // A read that failed midway must not pass for a whole key file.
        if (n < 0)
            text.clear();
    }
    close(fd);
    return text;
}

// The first directory of these that can still be opened.
int openFolder(const std::vector<std::string> &candidates, std::string &opened)
{
    for (const std::string &dir : candidates) {
        if (dir.empty())
            continue;
        const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            opened = dir;
            return fd;
        }
    }
    return -1;
}

// A file of ours in a folder that takes its name only once it is complete:
// without a name until then where the file system allows, else under a
// hidden temporary one.
class NewFile {
public:
    explicit NewFile(int dirFd) : m_dirFd(dirFd)
    {
        // Without O_EXCL, a file made with O_TMPFILE may still be linked into the folder later,
        // which publish relies on.
        m_fd = openat(dirFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (m_fd >= 0)
            return;
        char name[] = ".LatchKeep-recovering-XXXXXX";
        // mkostemp works on paths: go through the folder's descriptor.
        const std::string dirPath = "/proc/self/fd/" + std::to_string(dirFd) + "/";
        std::string full = dirPath + name;
        // mkostemp writes the chosen letters over the X's, so it needs a writable buffer that ends
        // in a zero.
        std::vector<char> buffer(full.begin(), full.end());
        buffer.push_back('\0');
        m_fd = mkostemp(buffer.data(), O_CLOEXEC);
        if (m_fd < 0)
            throwErrno("Couldn't create a file to save it in");
        // Only the bare name is kept, as linkat and unlinkat take it relative to m_dirFd. Left
        // empty, it tells publish and the destructor that the file never had a temporary name.
        m_temporary = std::string(buffer.data()).substr(dirPath.size());
    }
    ~NewFile()
    {
        if (m_fd >= 0)
            close(m_fd);
        // Right after a publish too: linkat added a second name, so this removes just the
        // temporary one and the published file stays.
        if (!m_temporary.empty())
            unlinkat(m_dirFd, m_temporary.c_str(), 0);
    }
    NewFile(const NewFile &) = delete;
    NewFile &operator=(const NewFile &) = delete;

    int fd() const { return m_fd; }
    // Gives the file name, replacing nothing; false when name is taken.
    bool publish(const std::string &name)
    {
        // Flushed before it is linked, so that a crash can't leave the final name on a file with
        // missing bytes.
        if (fsync(m_fd) != 0)
            throwErrno("Couldn't write the saved copy to disk");
        // linkat fails with EEXIST where a rename would replace the file. A nameless file is
        // reached through its /proc link, which AT_SYMLINK_FOLLOW resolves to the file itself.
        const int linked =
            m_temporary.empty()
                ? linkat(AT_FDCWD, ("/proc/self/fd/" + std::to_string(m_fd)).c_str(), m_dirFd, name.c_str(),
                         AT_SYMLINK_FOLLOW)
                : linkat(m_dirFd, m_temporary.c_str(), m_dirFd, name.c_str(), 0);
        if (linked == 0)
            return true;
        if (errno == EEXIST)
            return false;
        throwErrno("Couldn't name the saved copy " + name);
    }

private:
    int m_dirFd;
    int m_fd = -1;
    std::string m_temporary;
};

void writeAll(int fd, const std::string &bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throwErrno("Couldn't write the saved key file");
        done += static_cast<std::size_t>(n);
    }
}

// Copies length bytes at offset, in the kernel where it can.
void copyRange(int from, int to, off_t offset, off_t length)
{
    // Both offsets are passed explicitly, so the descriptors' own positions neither matter nor
    // move. They advance together, and the buffered loop carries on from wherever copy_file_range
    // stopped.
    off_t in = offset, out = offset;
    while (length > 0) {
        const ssize_t n = copy_file_range(from, &in, to, &out, static_cast<std::size_t>(length), 0);
        if (n > 0) {
            length -= n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // These four errors mean the call isn't possible for this pair of files, not that the copy
        // failed; any other is final.
        if (n < 0 && errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
            throwErrno("Couldn't copy the image");
        // Not between these file systems: through our own buffer.
        std::vector<char> buffer(1 << 20);
        while (length > 0) {
            const ssize_t r = pread(from, buffer.data(), std::min<std::size_t>(buffer.size(), static_cast<std::size_t>(length)), in);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                throwErrno("Couldn't read the image");
            ssize_t w = 0;
            // pwrite may take less than it was given, so the rest of this block goes out before
            // the next is read.
            while (w < r) {
                const ssize_t k = pwrite(to, buffer.data() + w, static_cast<std::size_t>(r - w), out + w);
                if (k < 0 && errno == EINTR)
                    continue;
                if (k <= 0)
                    throwErrno("Couldn't copy the image");
                w += k;
            }
            in += r;
            out += r;
            length -= r;
        }
    }
}

// The image's bytes, holes kept as holes: it is sparse, and its room on the
// disk was given back already.
void copyImage(int from, int to)
{
    struct stat st {};
    if (fstat(from, &st) != 0)
        throwErrno("Couldn't inspect the image");
    // Sets the full size first: ranges never written then read as zeros, including a hole at the
    // end that the loop below doesn't visit.
    if (ftruncate(to, st.st_size) != 0)
        throwErrno("Couldn't make room for the saved copy");
    off_t at = 0;
    while (at < st.st_size) {
        const off_t data = lseek(from, at, SEEK_DATA);
        if (data < 0 && errno == ENXIO)
            break;  // only a hole to the end
        if (data < 0) {
            // No holes told: all of it.
            copyRange(from, to, at, st.st_size - at);
            break;
        }
        // The end of the file counts as a hole, so data that runs to the end still gets an upper
        // bound. With data at 0-4 MiB and 8-10 MiB of a 10 MiB image, the loop copies 4 MiB, jumps
        // to 8, copies 2 and ends.
        off_t hole = lseek(from, data, SEEK_HOLE);
        if (hole < 0)
            hole = st.st_size;
        copyRange(from, to, data, hole - data);
        at = hole;
    }
}

// "<stem> (recovered)<extension>", then " (recovered 2)"..., with the stem
// cut (at a character) as far as the key file's longer name needs to fit.
std::string candidateName(const std::string &original, int n)
{
    const std::size_t dot = original.rfind('.');
    // A dot in first place marks a hidden name, not an extension.
    const bool hasExtension = dot != std::string::npos && dot > 0;
    std::string stem = hasExtension ? original.substr(0, dot) : original;
    const std::string extension = hasExtension ? original.substr(dot) : std::string();
    const std::string mark = n == 1 ? " (recovered)" : " (recovered " + std::to_string(n) + ")";
    // The leading dot, the mark, the extension and the key file's suffix. For "Taxes.latchkeep"
    // and n = 1 that is 1 + 12 + 10 + 7 = 30, which leaves the stem 225 of 255 bytes.
    const std::size_t fixed = 1 + mark.size() + extension.size() + std::strlen(keyFileSuffix);
    const std::size_t room = NAME_MAX > fixed ? NAME_MAX - fixed : 0;
    if (stem.size() > room) {
        std::size_t cut = room;
        // stem[cut] is the first byte dropped. While it is a UTF-8 continuation byte the cut lies
        // inside a character, so it moves back: with a two-byte letter at 224 and 225, a cut at
        // 225 becomes 224 and the letter goes whole.
        while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80)
            --cut;
        stem.resize(cut);
    }
    return stem + mark + extension;
}

// Doesn't follow links, so a dangling symbolic link counts as a taken name.
bool exists(int dirFd, const std::string &name)
{
    struct stat st {};
    return fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

} // namespace

std::string readKeyFile(const std::string &imagePath)
{
    const int dirFd = open(directoryOf(imagePath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0)
        return {};
    std::string text = readSmallFile(dirFd, keyFileName(nameOf(imagePath)));
    close(dirFd);
    return text;
}

std::string saveIfDeleted(int fd, const std::string &attachedPath, const std::string &keyFile)
{
    struct stat st {};
    // A link count above zero means some name still leads to the bytes, be it a new one after a
    // rename or another hard link.
    if (fstat(fd, &st) != 0 || st.st_nlink > 0)
        return {};
    const std::string last = lastPath(fd);
    const std::string originalName = nameOf(last.empty() ? attachedPath : last);
    std::string dir;
    const char *home = std::getenv("HOME");
    // In order of preference: where the image was last, where it was attached, then the home
    // folder. Empty entries are skipped.
    const int dirFd = openFolder({last.empty() ? std::string() : directoryOf(last), directoryOf(attachedPath),
                                  home && home[0] == '/' ? std::string(home) : std::string()},
                                 dir);
    if (dirFd < 0)
        throw ToolFailure(ExitCode::Failure, "“" + originalName +
                                                 "” was deleted while it was open, and no folder is left to save it "
                                                 "in: its contents are lost");
    // Declared before the NewFile objects, so it is destroyed after them: their destructors may
    // still need dirFd to remove a temporary name.
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closeDir{dirFd};

    // The key file as it is now beside the last name (a change of password
    // meanwhile rewrote it), else as it was at the start.
    std::string key = readSmallFile(dirFd, keyFileName(originalName));
    if (key.empty())
        key = keyFile;

    const auto failed = [&](const ToolFailure &failure) {
        return ToolFailure(ExitCode::Failure, "“" + originalName + "” was deleted while it was open, and it couldn't be saved (" +
                                                  failure.what() + "): its contents are lost");
    };
    std::string saved;
    try {
        NewFile image(dirFd);
        copyImage(fd, image.fd());
        // The image is copied once; only the naming is retried.
        for (int n = 1; saved.empty(); ++n) {
            const std::string name = candidateName(originalName, n);
            if (n > 1000)
                throw ToolFailure(ExitCode::Failure, "no free name for the saved copy");
            // The key file's name must be free too, so that the pair can share one stem. The
            // image's own name is left to publish, whose link tests and takes it in one step.
            if (!exists(dirFd, keyFileName(name)) && image.publish(name))
                saved = name;
        }
    } catch (const ToolFailure &failure) {
        throw failed(failure);
    }

    bool keySaved = false;
    if (!key.empty()) {
        try {
            NewFile keys(dirFd);
            writeAll(keys.fd(), key);
            // False when that name was taken since the check above; the message then says the key
            // file wasn't kept, and the saved image stays.
            keySaved = keys.publish(keyFileName(saved));
        } catch (const ToolFailure &) {
            // The image is safe; its recovery key still opens it.
        }
    }
    // publish flushed the files' contents; their new names belong to the folder, which needs its
    // own flush.
    fsync(dirFd);
    // For the root folder dir is dropped, so the path reads "/name" and not "//name".
    const std::string where = (dir == "/" ? "" : dir) + "/" + saved;
    return "“" + originalName + "” was deleted while it was open; it was saved as “" + where + "”" +
           (keySaved ? " with its key file." : ", but its key file couldn't be kept: it opens with its recovery key.");
}

} // namespace DeletedImage
