#include "Commands.h"

#include "Attachments.h"
#include "KernelHandover.h"
#include "LuksContainer.h"
#include "Messages.h"
#include "MountDir.h"
#include "MountInfo.h"
#include "Plist.h"
#include "RuntimeDir.h"
#include "SecretBuffer.h"
#include "Subprocess.h"
#include "ToolFailure.h"
#include "XtsCipher.h"

#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

std::string ownExecutable()
{
    char buffer[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0)
        throwErrno("Couldn't find the latchkeep-image program");
    return std::string(buffer, static_cast<std::size_t>(n));
}

std::string checkedMountPoint(const std::string &dir)
{
    // Left sealed by an earlier volume whose processes died.
    MountDir::reclaim(dir);
    char resolved[PATH_MAX];
    if (!realpath(dir.c_str(), resolved))
        throwErrno("The mount point " + dir + " is not usable", ExitCode::BadMountPoint);
    struct stat st {};
    if (stat(resolved, &st) != 0 || !S_ISDIR(st.st_mode))
        throw ToolFailure(ExitCode::BadMountPoint, "The mount point " + dir + " is not a directory");
    if (MountInfo::isMountPoint(resolved))
        throw ToolFailure(ExitCode::BadMountPoint, "The mount point " + dir + " already has a volume mounted on it");
    const int fd = open(resolved, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        throwErrno("The mount point " + dir + " is not usable", ExitCode::BadMountPoint);
    const bool empty = MountDir::isEmpty(fd);
    close(fd);
    if (!empty)
        throw ToolFailure(ExitCode::BadMountPoint, "The mount point " + dir + " is not an empty directory");
    return resolved;
}

} // namespace

int openImage(const std::string &path, bool forAttachment, bool *onlyReadable)
{
    int fd = open(path.c_str(), (forAttachment ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd < 0 && onlyReadable && (errno == EROFS || errno == EACCES)) {
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        *onlyReadable = fd >= 0;
    }
    if (fd < 0)
        throwErrno("Couldn't open the image " + path, ExitCode::ImageUnreadable);
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        throw ToolFailure(ExitCode::ImageUnreadable, "The image " + path + " is not a regular file");
    }
    // The lock travels with the descriptor into the supervisor and lasts as
    // long as the attachment. A loop device the engine set up on the image
    // holds it too.
    if (forAttachment && flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        if (errno == EWOULDBLOCK)
            throw ToolFailure(ExitCode::AlreadyAttached, "The image " + path + " is already attached");
        throwErrno("Couldn't lock the image " + path, ExitCode::ImageUnreadable);
    }
    // One set up by another program holds no lock, and two writers of one
    // volume would wreck it.
    char resolved[PATH_MAX];
    const std::string loop = forAttachment ? KernelHandover::loopDeviceOf(realpath(path.c_str(), resolved) ? resolved : path, st)
                                           : std::string();
    if (!loop.empty()) {
        close(fd);
        throw ToolFailure(ExitCode::AlreadyAttached,
                          "The image " + path + " is already attached: the kernel has it open as " + loop);
    }
    static const unsigned char luksMagic[6] = {'L', 'U', 'K', 'S', 0xBA, 0xBE};
    unsigned char magic[6] = {};
    if (pread(fd, magic, sizeof magic, 0) != static_cast<ssize_t>(sizeof magic) ||
        std::memcmp(magic, luksMagic, sizeof magic) != 0) {
        close(fd);
        throw ToolFailure(ExitCode::NotContainer, "The file " + path + " is not a LUKS container");
    }
    return fd;
}

namespace {

// What the supervisor reports with "ready", after the target.
struct Ready {
    bool writable = true;
    std::uint64_t roomNeeded = 0, roomAvailable = 0;
    std::uint64_t grownFrom = 0, grownTo = 0, roomAfterGrowth = 0;
    bool repaired = false;
    std::uint64_t rescued = 0;  // after a repair: the files in lost+found
    bool superblockRestored = false;
    bool imageReadOnly = false;  // the image itself can't be written where it lies

    static Ready from(const std::vector<std::string> &status)
    {
        Ready ready;
        const auto number = [&](std::size_t i) { return i < status.size() ? std::stoull("0" + status[i]) : 0ULL; };
        ready.writable = status.size() < 3 || status[2] != "ro";
        ready.roomNeeded = number(3);
        ready.roomAvailable = number(4);
        ready.grownFrom = number(5);
        ready.grownTo = number(6);
        ready.roomAfterGrowth = number(7);
        ready.repaired = status.size() > 8 && status[8] == "repaired";
        ready.rescued = number(9);
        ready.superblockRestored = status.size() > 10 && status[10] == "superblock-restored";
        return ready;
    }
};

std::string mib(std::uint64_t bytes)
{
    return std::to_string((bytes + 1024 * 1024 - 1) / (1024 * 1024)) + " MiB";
}

void printPlist(const std::string &key, const std::string &value, const Ready &ready)
{
    plist_t root = plist_new_dict();
    plist_t entities = plist_new_array();
    plist_t entity = plist_new_dict();
    plist_dict_set_item(entity, key.c_str(), plist_new_string(value.c_str()));
    plist_dict_set_item(entity, "writable", plist_new_bool(ready.writable));
    if (ready.roomNeeded) {
        plist_dict_set_item(entity, "room-needed", plist_new_uint(ready.roomNeeded));
        plist_dict_set_item(entity, "room-available", plist_new_uint(ready.roomAvailable));
    }
    if (ready.grownTo) {
        plist_dict_set_item(entity, "grown-from", plist_new_uint(ready.grownFrom));
        plist_dict_set_item(entity, "grown-to", plist_new_uint(ready.grownTo));
        plist_dict_set_item(entity, "room", plist_new_uint(ready.roomAfterGrowth));
    }
    if (ready.repaired) {
        plist_dict_set_item(entity, "repaired", plist_new_bool(true));
        plist_dict_set_item(entity, "rescued", plist_new_uint(ready.rescued));
    }
    if (ready.superblockRestored)
        plist_dict_set_item(entity, "superblock-restored", plist_new_bool(true));
    if (ready.imageReadOnly)
        plist_dict_set_item(entity, "image-read-only", plist_new_bool(true));
    plist_array_append_item(entities, entity);
    plist_dict_set_item(root, "system-entities", entities);
    char *xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(root, &xml, &length);
    fwrite(xml, 1, length, stdout);
    fflush(stdout);
    Plist::freeXml(xml);
    plist_free(root);
}

// A pidfd of the process that ran us, for -tied. Checked after it is open:
// a caller that died first has left us to init or a subreaper.
int callerPidFd()
{
    const pid_t caller = getppid();
    const int fd = caller > 1 ? static_cast<int>(syscall(SYS_pidfd_open, caller, 0)) : -1;
    if (fd < 0 || getppid() != caller) {
        if (fd >= 0)
            close(fd);
        throw ToolFailure(ExitCode::Failure, "The process that asked for this attachment has already ended");
    }
    return fd;
}

// A Ctrl-C or SIGTERM while the volume is being set up stops it: passed on
// to the supervisor, which ends before it mounts anything and says so. Once
// the volume is up, it is taken down again rather than left to nobody.
volatile sig_atomic_t stopAsked = 0;
volatile sig_atomic_t supervisorPid = 0;

void askStop(int)
{
    stopAsked = 1;
    if (const pid_t pid = supervisorPid)
        kill(pid, SIGTERM);
}

void catchStops()
{
    struct sigaction action {};
    action.sa_handler = askStop;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaction(sig, &action, nullptr);
}

[[noreturn]] void stopped()
{
    throw ToolFailure(ExitCode::Stopped, "Stopped before the volume was mounted");
}

} // namespace

int runAttach(const AttachOptions &options)
{
    catchStops();
    SecretBuffer passphrase(4096);
    readPassphraseLine(STDIN_FILENO, passphrase);

    std::string mode = options.prepare   ? "prepare"
                       : options.nomount ? "nomount"
                       : options.nobrowse ? "nobrowse"
                                          : "browse";
    std::string mountPoint;
    if (options.mountPoint) {
        mountPoint = checkedMountPoint(*options.mountPoint);
        mode = "at";
    }
    char resolvedImage[PATH_MAX];
    const std::string imagePath = realpath(options.imagePath.c_str(), resolvedImage) ? resolvedImage : options.imagePath;
    // A supervisor that was killed leaves its directory (and maybe a dead
    // mount) behind; clear those before they block a new attachment.
    runSweep();
    const int callerFd = options.tied ? callerPidFd() : -1;
    bool onlyReadable = false;
    const int imageFd = openImage(imagePath, true, options.nomount || options.readOnly ? nullptr : &onlyReadable);
    // An image that can only be read needs no preparing: the kernel opens
    // it read-only as it is.
    if (options.prepare && onlyReadable) {
        close(imageFd);
        Ready ready;
        ready.writable = false;
        ready.imageReadOnly = true;
        std::fprintf(stderr, "latchkeep-image: the image can't be written where it lies; it opens read-only\n");
        if (options.plist)
            printPlist("image-path", imagePath, ready);
        return ExitCode::Ok;
    }
    const std::string attachmentDir = RuntimeDir::makeAttachmentDir("att-");

    // The passphrase reaches the supervisor through a pipe: never argv, the
    // environment or a file. It fits in the pipe's buffer, so this write
    // completes before the reader starts.
    int passPipe[2], statusPipe[2];
    if (pipe2(passPipe, O_CLOEXEC) != 0 || pipe2(statusPipe, O_CLOEXEC) != 0)
        throwErrno("Couldn't create a pipe");
    const bool sent = write(passPipe[1], passphrase.data(), passphrase.size()) == static_cast<ssize_t>(passphrase.size()) &&
                      write(passPipe[1], "\n", 1) == 1;
    close(passPipe[1]);
    passphrase.wipe();
    if (!sent) {
        RuntimeDir::removeTree(attachmentDir);
        throwErrno("Couldn't start the volume's supervisor");
    }

    const std::string logPath = attachmentDir + "/" + Messages::logFileName;
    const int logFd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    Subprocess::Spawn spawn;
    std::string flags = options.readOnly || onlyReadable ? "ro" : "rw";
    if (options.tied)
        flags += ",tied";
    if (options.grow && !onlyReadable)
        flags += ",grow";
    if (options.server)
        flags += ",server";
    spawn.argv = {ownExecutable(), supervisorCommand, attachmentDir, imagePath, mode, mountPoint, flags};
    spawn.stdoutFd = logFd;
    spawn.newSession = true;
    spawn.keepFds = {imageFd, passPipe[0], statusPipe[1]};
    if (callerFd >= 0)
        spawn.keepFds.push_back(callerFd);
    pid_t supervisor;
    try {
        if (stopAsked)
            stopped();
        supervisor = Subprocess::start(spawn);
    } catch (...) {
        RuntimeDir::removeTree(attachmentDir);
        throw;
    }
    supervisorPid = supervisor;
    if (stopAsked)
        kill(supervisor, SIGTERM);
    close(logFd);
    close(imageFd);
    close(passPipe[0]);
    close(statusPipe[1]);
    if (callerFd >= 0)
        close(callerFd);

    const std::vector<std::string> status = Messages::receiveAll(statusPipe[0]);
    close(statusPipe[0]);
    // From here on a stop is for us to act on, or too late to count.
    supervisorPid = 0;
    if (stopAsked && status.size() >= 2 && status[0] == "ready") {
        // Asked too late to stop before the mount: the volume goes again,
        // as with a forced detach, rather than stay with nobody to close it.
        kill(supervisor, SIGTERM);
        Subprocess::wait(supervisor);
        stopped();
    }
    if (status.size() >= 2 && status[0] == "ready") {
        const std::string &target = status[1];
        // A prepared image is handed on to the kernel only once its
        // supervisor, and with it the image's lock, has gone.
        if (options.prepare)
            Subprocess::wait(supervisor);
        const bool present = options.prepare   ? true
                             : options.nomount ? access(target.c_str(), F_OK) == 0
                                               : MountInfo::isMountPoint(target);
        if (!present)
            throw ToolFailure(ExitCode::Failure, "The volume was mounted on " + target + " but is gone again");
        Ready ready = Ready::from(status);
        ready.imageReadOnly = onlyReadable;
        if (onlyReadable)
            std::fprintf(stderr, "latchkeep-image: mounted read-only: the image can't be written where it lies\n");
        if (ready.roomNeeded)
            std::fprintf(stderr,
                         "latchkeep-image: mounted read-only: the volume may still take %s on the disk that holds "
                         "the image, which has %s free\n",
                         mib(ready.roomNeeded).c_str(), mib(ready.roomAvailable).c_str());
        if (ready.grownTo)
            std::fprintf(stderr, "latchkeep-image: the volume had little room left and was grown from %s to %s\n",
                         mib(ready.grownFrom).c_str(), mib(ready.grownTo).c_str());
        if (ready.repaired)
            std::fprintf(stderr,
                         "latchkeep-image: the volume had not been closed properly, and its filesystem needed a full "
                         "repair; lost+found holds %llu rescued files\n",
                         static_cast<unsigned long long>(ready.rescued));
        if (ready.superblockRestored)
            std::fprintf(stderr, "latchkeep-image: the volume's main superblock was damaged and was restored from its "
                                 "backup copy\n");
        if (options.plist)
            printPlist(options.prepare ? "image-path" : options.nomount ? "dev-entry" : "mount-point", target, ready);
        return ExitCode::Ok;
    }
    // The supervisor undid its work before it ended; wait for that, so that
    // nothing of this attach is left running when we return.
    Subprocess::wait(supervisor);
    if (status.size() == 3 && status[0] == "error") {
        RuntimeDir::removeTree(attachmentDir);
        throw ToolFailure(std::stoi(status[1]), status[2]);
    }
    // Killed before it could tell (out of memory, say): what it had set up
    // is still mounted and holds its room, and nobody else knows where.
    Attachments::cleanUpStale(attachmentDir);
    throw ToolFailure(ExitCode::Failure, "The volume's supervisor ended unexpectedly");
}
