/*
 * Picks, creates and checks the per-user runtime directory, and manages the folders in it and
 * ~/Vaults beside the user's own files. path() only chooses a name; ensure() makes it and refuses
 * what isn't ours, and makeAttachmentDir() goes through ensure() first. A lock taken by hold()
 * marks a folder as in use, and isAbandoned() tests for it by trying to take the same lock.
 * ensureVaultsDirectory() and removeVaultsDirectoryIfOurs() share a note file in the runtime
 * directory, so that a folder the user made is never removed.
 */
#include "RuntimeDir.h"

#include "Messages.h"
#include "MountInfo.h"
#include "ToolFailure.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace RuntimeDir {

namespace {

// A relative or empty HOME is passed over for the password database, since a relative path would
// change meaning with the working directory.
std::string homeDirectory()
{
    if (const char *home = std::getenv("HOME"); home && home[0] == '/')
        return home;
    if (const passwd *pw = getpwuid(getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/')
        return pw->pw_dir;
    throw ToolFailure(ExitCode::RuntimeDir, "Couldn't find the home directory");
}

} // namespace

// Only chooses a name and creates nothing, so the result may not exist yet.
std::string path()
{
    const char *xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg && xdg[0] == '/')
        return std::string(xdg) + "/latchkeep";
    // Anyone may make this one first, in /tmp: one that isn't ours (made to
    // keep us out) is passed over for a folder in the home, which nobody
    // else can take. The application's side chooses the same.
    const std::string shared = "/tmp/latchkeep-" + std::to_string(getuid());
    struct stat st {};
    // A failed lstat counts as usable only when the name is free (ENOENT); one that exists must be
    // a directory of ours. lstat doesn't follow a link, so a link to a folder we own is passed
    // over too.
    if (lstat(shared.c_str(), &st) != 0 ? errno == ENOENT : S_ISDIR(st.st_mode) && st.st_uid == getuid())
        return shared;
    return homeDirectory() + "/.cache/latchkeep-runtime";
}

std::string ensure()
{
    const std::string dir = path();
    int made = mkdir(dir.c_str(), 0700);
    // The one in the home may lack its ~/.cache.
    if (made != 0 && errno == ENOENT && mkdir(dir.substr(0, dir.rfind('/')).c_str(), 0700) == 0)
        made = mkdir(dir.c_str(), 0700);
    // EEXIST is no failure: the checks below decide whether what is already there can be used.
    if (made != 0 && errno != EEXIST)
        throwErrno("Couldn't create the runtime directory " + dir, ExitCode::RuntimeDir);
    // lstat, so that a link in the directory's place is seen as a link and fails the S_ISDIR test.
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0)
        throwErrno("Couldn't inspect the runtime directory " + dir, ExitCode::RuntimeDir);
    if (!S_ISDIR(st.st_mode))
        throw ToolFailure(ExitCode::RuntimeDir, "The runtime directory " + dir + " is not a directory");
    if (st.st_uid != getuid())
        throw ToolFailure(ExitCode::RuntimeDir,
                          "The runtime directory " + dir + " is owned by someone else (uid " +
                              std::to_string(st.st_uid) + ")");
    // The mask picks out the group and other bits: 0755 leaves 055 and is narrowed to 0700, while
    // 0700 leaves 0 and needs no chmod.
    if ((st.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0)
        throwErrno("Couldn't make the runtime directory " + dir + " private", ExitCode::RuntimeDir);
    return dir;
}

std::string makeAttachmentDir(const std::string &prefix)
{
    std::string tmpl = ensure() + "/" + prefix + "XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable, null-terminated copy.
    std::vector<char> buffer(tmpl.begin(), tmpl.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data()))
        throwErrno("Couldn't create a directory in " + path(), ExitCode::RuntimeDir);
    return buffer.data();
}

int hold(const std::string &dir)
{
    // The lock belongs to this open descriptor: the caller must keep it open for as long as the
    // directory is in use. LOCK_NB makes a directory held elsewhere give -1 at once instead of
    // waiting.
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Tests the lock by taking it, so for a moment this call is the holder. A directory that can't be
// opened also gives false, which leaves it alone.
bool isAbandoned(const std::string &dir)
{
    const int fd = hold(dir);
    if (fd < 0)
        return false;
    struct stat st {};
    const bool seen = fstat(fd, &st) == 0;
    close(fd);
    if (!seen)
        return false;
    // The lock is taken a moment after the directory is made: one that is
    // young and has nothing mounted may still be setting up.
    constexpr time_t settingUp = 60;
    // A mounted export settles it whatever the age. Otherwise the directory's last change counts:
    // 60 seconds ago is still setting up, 61 is abandoned.
    return MountInfo::isMountPoint(dir + "/" + Messages::exportDirName) || std::time(nullptr) - st.st_mtime > settingUp;
}

void removeTree(const std::string &dir)
{
    struct stat self {};
    // A link is not followed: given one, nothing is removed.
    if (lstat(dir.c_str(), &self) != 0 || !S_ISDIR(self.st_mode))
        return;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *entry = readdir(d)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            const std::string child = dir + "/" + name;
            struct stat st {};
            if (lstat(child.c_str(), &st) != 0)
                continue;
            if (S_ISDIR(st.st_mode)) {
                // Never descend into another filesystem: a volume that is
                // still mounted here holds the user's files.
                if (st.st_dev != self.st_dev)
                    continue;
                // Tried first because it settles empty folders at once. Only ENOTEMPTY leads to a
                // descent; a mount point fails with EBUSY and is left.
                if (rmdir(child.c_str()) != 0 && errno == ENOTEMPTY)
                    removeTree(child);
            } else {
                unlink(child.c_str());
            }
        }
        closedir(d);
    }
    // Fails when something inside was kept, so the folders above a surviving mount stay as well.
    rmdir(dir.c_str());
}

std::string vaultsDirectory() { return homeDirectory() + "/Vaults"; }

namespace {
// The device and inode of the ~/Vaults we made, as "<dev> <ino>".
std::string vaultsNote() { return path() + "/vaults-made"; }
// Device 2049 and inode 77 give "2049 77". The text is compared whole when the folder is to be
// removed, so writer and reader must both use this function.
std::string identity(const struct stat &st) { return std::to_string(st.st_dev) + " " + std::to_string(st.st_ino); }
} // namespace

std::string ensureVaultsDirectory()
{
    const std::string vaults = vaultsDirectory();
    // The note is written only when this mkdir made the folder; one found in place gets none and
    // so is kept later. If the note can't be written, the folder is still used and simply stays.
    if (mkdir(vaults.c_str(), 0700) == 0) {
        struct stat made {};
        if (lstat(vaults.c_str(), &made) == 0) {
            const int fd = open(vaultsNote().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (fd >= 0) {
                const std::string text = identity(made);
                // Half a note could not be relied on to name the folder, so it is dropped.
                if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
                    unlink(vaultsNote().c_str());
                close(fd);
            }
        }
    } else if (errno != EEXIST) {
        throwErrno("Couldn't create " + vaults);
    }
    char buffer[PATH_MAX];
    if (!realpath(vaults.c_str(), buffer))
        throwErrno("Couldn't open volumes in " + vaults);
    const std::string resolved = buffer;
    // Used in the messages alone, so that a refusal names both the link and the folder behind it.
    const std::string shown = resolved == vaults ? vaults : vaults + " (a link to " + resolved + ")";
    struct stat st {};
    if (stat(resolved.c_str(), &st) != 0)
        throwErrno("Couldn't open volumes in " + shown);
    if (!S_ISDIR(st.st_mode))
        throw ToolFailure(ExitCode::Failure, "Couldn't open volumes in " + shown + ": it isn't a folder");
    if (st.st_uid != getuid())
        throw ToolFailure(ExitCode::Failure, "Couldn't open volumes in " + shown +
                                                 ": it belongs to someone else (uid " + std::to_string(st.st_uid) +
                                                 "). Make ~/Vaults a folder of your own");
    // Tests write permission for group and others: 0755 passes, 0775 leaves 020 and is refused.
    // Unlike the runtime directory, this folder may be the user's own, so its mode isn't changed.
    if ((st.st_mode & 022) != 0)
        throw ToolFailure(ExitCode::Failure, "Couldn't open volumes in " + shown +
                                                 ": other users may write to it. Make ~/Vaults a folder only you can "
                                                 "write to");
    return resolved;
}

void removeVaultsDirectoryIfOurs()
{
    // Room for two 20-digit numbers and a space, 41 characters, with some to spare.
    char noted[64] = {};
    const int fd = open(vaultsNote().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return;
    const ssize_t n = read(fd, noted, sizeof noted - 1);
    close(fd);
    const std::string vaults = vaultsDirectory();
    struct stat st {};
    // Not the folder we made any more (replaced, or a link now): not ours.
    if (n <= 0 || lstat(vaults.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        identity(st) != std::string(noted, static_cast<std::size_t>(n))) {
        unlink(vaultsNote().c_str());
        return;
    }
    // Fails, and keeps the note, while anything is in it.
    if (rmdir(vaults.c_str()) == 0)
        unlink(vaultsNote().c_str());
}

} // namespace RuntimeDir
