#include "Commands.h"

#include "BlockExport.h"
#include "DeletedImage.h"
#include "Ext4Superblock.h"
#include "HostRoom.h"
#include "KernelHandover.h"
#include "LostFound.h"
#include "LuksContainer.h"
#include "Messages.h"
#include "MountDir.h"
#include "MountInfo.h"
#include "RuntimeDir.h"
#include "SecretBuffer.h"
#include "Subprocess.h"
#include "ToolFailure.h"
#include "VolumeServer.h"
#include "XtsCipher.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Descriptors that attach hands over.
constexpr int imageFd = 3;
constexpr int passphraseFd = 4;
constexpr int statusFd = 5;
// With -tied: a pidfd of the process that ran attach.
constexpr int callerFd = 6;

constexpr int mountTimeoutMs = 60000;
// A forced detach gives the file-system process this long to finish on its own before it is
// told to stop, and then time to write everything out before it is killed.
constexpr int forceGraceMs = 1000;
constexpr int stopGraceMs = 15000;

constexpr std::uint64_t MiB = 1024 * 1024;
constexpr std::uint64_t GiB = 1024 * MiB;
// A volume opened for work keeps at least this much room to work in: the
// larger of 1 GiB and a fifth of the volume.
constexpr std::uint64_t leastRoom = GiB;
constexpr double roomShare = 0.2;
// What each byte added to a volume costs ext4 in inode tables (one 256-byte
// inode per 8 KiB) and bitmaps, rounded up; its reserve grows in proportion
// on top of that.
constexpr double growthOverhead = 0.04;
// Smaller growths are not worth a full check of the filesystem.
constexpr std::uint64_t leastGrowth = 16 * MiB;

// What growing a volume leaves free on the host: a twentieth of that disk,
// between 256 MiB and 4 GiB, so that opening a vault never fills it.
std::uint64_t hostReserve(std::uint64_t hostCapacity)
{
    return std::clamp<std::uint64_t>(hostCapacity / 20, 256 * MiB, 4 * GiB);
}

// The bytes to add to a volume of size bytes with room bytes free, so that
// afterwards its room is max(leastRoom, roomShare of the new size).
std::uint64_t growthFor(const Ext4Superblock &volume)
{
    const double size = static_cast<double>(volume.sizeBytes());
    const double room = static_cast<double>(volume.roomBytes());
    const double reserve = static_cast<double>(volume.freeBlocks * volume.blockSize) - room;
    const double keep = 1.0 - growthOverhead - (size > 0 ? reserve / size : 0.0);
    const double forLeast = (static_cast<double>(leastRoom) - room) / keep;
    const double forShare = (roomShare * size - room) / (keep - roomShare);
    const double bytes = std::max({0.0, forLeast, forShare});
    return (static_cast<std::uint64_t>(std::ceil(bytes)) + MiB - 1) / MiB * MiB;
}

// A note for whoever comes after us (detach, the sweep of a dead
// attachment); best effort: without it they only know less.
void writeSmallFile(const std::string &path, const std::string &text)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
        (void)!write(fd, text.data(), text.size());
        close(fd);
    }
}

// Where the file open at fd is now: a folder above it may have been renamed
// while it was attached. fallback when that can't be told.
std::string currentPath(int fd, const std::string &fallback)
{
    char buffer[PATH_MAX];
    const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buffer, sizeof buffer - 1);
    if (n <= 0 || buffer[0] != '/')
        return fallback;
    const std::string path(buffer, static_cast<std::size_t>(n));
    return path.ends_with(" (deleted)") ? fallback : path;
}

void makeDirectory(const std::string &dir, mode_t mode)
{
    if (mkdir(dir.c_str(), mode) != 0 && errno != EEXIST)
        throwErrno("Couldn't create " + dir);
}

// "<parent>/<name>", "<parent>/<name> 2", ...: the first that we could
// create, so two volumes never share a directory.
std::string makeUniqueDirectory(const std::string &parent, const std::string &name)
{
    for (int n = 1; n < 10000; ++n) {
        std::string candidate = parent + "/" + name;
        if (n > 1)
            candidate.append(" ").append(std::to_string(n));
        if (mkdir(candidate.c_str(), 0700) == 0)
            return candidate;
        if (errno != EEXIST)
            throwErrno("Couldn't create " + candidate);
        // Left sealed by a volume whose processes died: the name is free.
        if (MountDir::reclaim(candidate))
            return candidate;
    }
    throw ToolFailure(ExitCode::Failure, "Couldn't find a free directory name for " + name + " in " + parent);
}

std::string tailOfFile(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    Subprocess::Result fake;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        fake.output.append(buffer, static_cast<std::size_t>(n));
    close(fd);
    if (fake.output.empty())
        return {};
    return Subprocess::describe(fake);
}

std::string ownExecutable()
{
    char buffer[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0)
        throwErrno("Couldn't find the latchkeep-image program");
    return std::string(buffer, static_cast<std::size_t>(n));
}

std::string tailOfFileRaw(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string text;
    char buffer[1024];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    close(fd);
    return text;
}

bool waitForExit(pid_t pid, int timeoutMs, int &status)
{
    for (int waited = 0;; waited += 10) {
        if (Subprocess::tryWait(pid, status))
            return true;
        if (waited >= timeoutMs)
            return false;
        usleep(10000);
    }
}

class Supervisor {
public:
    Supervisor(std::string dir, std::string image, std::string mode, std::string requested, const std::string &flags)
        : m_dir(std::move(dir)), m_image(std::move(image)), m_mode(std::move(mode)), m_requested(std::move(requested)),
          m_key(XtsCipher::keySize)
    {
        const auto has = [&](const std::string &word) { return ("," + flags + ",").find("," + word + ",") != std::string::npos; };
        m_writable = !has("ro");
        m_tied = has("tied");
        m_grow = has("grow");
        // Our server only when asked for, until it has passed everything
        // fuse2fs passes.
        m_fuse2fs = !has("server");
    }

    int run();

private:
    void start();
    // A stop asked for while the volume is being set up (attach passes on
    // its Ctrl-C or SIGTERM) ends the attachment before anything is mounted.
    void stopIfAsked() const;
    // A primary superblock found damaged is replaced with its first backup
    // before anything reads the filesystem; returns the superblock in
    // effect. Only a volume opened for work is repaired this way.
    Ext4Superblock restorePrimarySuperblock(unsigned char *raw, const Ext4Superblock &primary);
    // e2fsck as the kernel's mount would have needed it first (the volume server
    // replays no journal and repairs nothing). full: check it all, as after
    // a growth that ended half-way.
    void checkFilesystem(bool full);
    // What a repair rescued, given to the volume's owner (LostFound).
    void giveLostFoundToOwner();
    // Makes the volume bigger, before anything is mounted, when it has
    // little room left and the host has space for more.
    void growIfCramped(const Ext4Superblock &superblock);
    // Holds the room of the image on the host; read-only when it can't.
    void holdRoom();
    void mountVolume();
    // prepare: the volume is ready for the kernel to open; everything of
    // ours goes, but the room stays held (and recorded, for its release).
    void handOver();
    void listen();
    void markCreated();
    void loop();
    void handleClient(int client);
    // Where the volume is mounted now: a folder above the mount point may
    // have been renamed, and the mount went along.
    void followMovedMount();
    // Unmounts the volume; false with the reason when it was refused.
    bool unmountVolume(bool force, std::string &error);
    void stopServer(bool force);
    // Whether the file-system process is stopped (SIGSTOP, a debugger) and
    // so can't answer its volume's requests.
    bool serverStopped() const;
    // Waits for the file-system process to finish after an unmount; false
    // when it stopped instead.
    bool waitForServer();
    // Aborts the volume's FUSE connection where that can be done (fusectl
    // mounted, the connection ours), then kills the process.
    void endHungServer();
    std::string hungText() const;
    static std::string forcedText();
    // Everything after the volume is gone: export, image, runtime files.
    // closed: ended by a detach (or what stands for one); otherwise the
    // volume went away by itself, and what went wrong is kept for detach.
    std::string shutdown(bool closed = true);
    // Puts a note of why in the attachment's place; returns the directory
    // left to remove.
    std::string keepEndNote(const std::string &problem) const;
    void reapChildren(bool block);
    std::vector<std::string> readyMessage() const;
    // What attach and detach know the volume by: its mount point, or with
    // -nomount the decrypted device (also once the export is gone).
    std::string target() const
    {
        return m_mode == "nomount" ? BlockExport::diskPathIn(m_exportDir) : m_mode == "prepare" ? m_image : m_mountPoint;
    }

    std::string m_dir, m_image, m_mode, m_requested;
    SecretBuffer m_key;
    std::unique_ptr<XtsCipher> m_cipher;
    std::unique_ptr<BlockExport> m_export;
    LuksContainer::Layout m_layout;
    std::string m_exportDir;
    std::string m_mountPoint;
    MountDir m_mountDir;
    bool m_createdMountPoint = false;
    bool m_writable = true;
    bool m_tied = false;
    bool m_grow = false;
    // fuse2fs on the block export instead of our volume server.
    bool m_fuse2fs = false;
    bool m_held = false;
    // What attach reports besides the mount point.
    std::uint64_t m_roomNeeded = 0;     // read-only: what the host lacked room for
    std::uint64_t m_roomAvailable = 0;  // read-only: what the host had free
    std::uint64_t m_grownFrom = 0, m_grownTo = 0, m_roomAfterGrowth = 0;
    bool m_repaired = false;  // e2fsck had to answer yes to its questions
    bool m_superblockRestored = false;  // the primary superblock came back from its backup
    std::uint64_t m_rescued = 0;  // after a repair: the files in lost+found
    // The key file beside the image when it was attached, and where the
    // image was saved to should it be deleted while attached.
    std::string m_keyFile;
    std::string m_savedNote;
    pid_t m_server = -1;
    bool m_serverRunning = false;
    int m_serverStatus = 0;  // how the file-system process ended: exit code, or 128 + signal
    std::string m_fuseDevice;  // major:minor of the volume's FUSE mount
    int m_signalFd = -1;
    int m_listenFd = -1;
};

int Supervisor::run()
{
    // Inherited without close-on-exec; libfuse starts fusermount3 as a
    // helper, which must hold neither the image's lock nor attach's pipe.
    for (int fd : {imageFd, passphraseFd, statusFd})
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    if (m_tied)
        fcntl(callerFd, F_SETFD, FD_CLOEXEC);
    sigset_t signals;
    sigemptyset(&signals);
    for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP})
        sigaddset(&signals, sig);
    // Blocked before any thread starts, so every thread inherits the mask
    // and the signals arrive only through the signalfd.
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    m_signalFd = signalfd(-1, &signals, SFD_CLOEXEC);
    // Held for as long as we live: should we be killed before the volume
    // is recorded (during a check, a growth, the mount), a sweep can still
    // tell that what is mounted here is nobody's, and take it down.
    RuntimeDir::hold(m_dir);
    try {
        start();
    } catch (const std::exception &error) {
        const auto *failure = dynamic_cast<const ToolFailure *>(&error);
        const int code = failure ? failure->code() : ExitCode::Failure;
        shutdown();
        Messages::send(statusFd, {"error", std::to_string(code), error.what()});
        close(statusFd);
        return code;
    }
    if (m_mode == "prepare") {
        try {
            handOver();
        } catch (const std::exception &error) {
            const auto *failure = dynamic_cast<const ToolFailure *>(&error);
            shutdown();
            Messages::send(statusFd, {"error", std::to_string(failure ? failure->code() : ExitCode::Failure), error.what()});
            close(statusFd);
            return ExitCode::Failure;
        }
        Messages::send(statusFd, readyMessage());
        close(statusFd);
        return ExitCode::Ok;
    }
    const bool told = Messages::send(statusFd, readyMessage());
    close(statusFd);
    if (!told) {
        // attach was killed while we set up: nobody knows where the volume
        // is, so it must not stay mounted.
        stopServer(true);
        shutdown();
        return ExitCode::Failure;
    }
    loop();
    return ExitCode::Ok;
}

void Supervisor::start()
{
    if (m_signalFd < 0)
        throwErrno("Couldn't watch signals");
    SecretBuffer passphrase(4096);
    readPassphraseLine(passphraseFd, passphrase);
    close(passphraseFd);

    // A pipeline's own volume is its caller's to look after.
    if (!m_tied)
        m_keyFile = DeletedImage::readKeyFile(m_image);
    m_key.resize(XtsCipher::keySize);
    const LuksContainer::Layout layout = LuksContainer::unlock(imageFd, passphrase, m_key);
    passphrase.wipe();
    stopIfAsked();
    m_cipher = std::make_unique<XtsCipher>(m_key.data());
    m_layout = layout;
    m_export = std::make_unique<BlockExport>(imageFd, layout, *m_cipher);

    unsigned char raw[Ext4Superblock::size];
    if (m_export->read(Ext4Superblock::offset, sizeof raw, raw) != 0)
        throwErrno("Couldn't read the image", ExitCode::ImageUnreadable);
    const Ext4Superblock superblock = restorePrimarySuperblock(raw, Ext4Superblock::parse(raw));
    if (m_mode != "nomount" && !superblock.valid)
        throw ToolFailure(ExitCode::NotContainer, "The image holds no ext4 filesystem");
    // A file cut short (a copy or download that stopped) lacks the end of
    // its volume. Mounted, its missing blocks would read as errors or, once
    // a growth had filled the gap, as garbage that looks like the files.
    if (m_mode != "nomount" && superblock.sizeBytes() > layout.payloadSize)
        throw ToolFailure(ExitCode::Damaged,
                          "The image is incomplete: its volume takes " +
                              std::to_string((superblock.sizeBytes() + MiB - 1) / MiB) + " MiB, but the file holds " +
                              std::to_string(layout.payloadSize / MiB) +
                              " MiB of it. It was probably cut off while it was copied or saved; open a complete "
                              "copy instead");

    m_exportDir = m_dir + "/" + Messages::exportDirName;
    makeDirectory(m_exportDir, 0700);
    m_export->mount(m_exportDir);
    writeSmallFile(m_dir + "/" + Messages::imageFileName, m_image);

    if (m_mode != "nomount") {
        // Held first, so that a repair or a growth below writes into room
        // the host has set aside. A pipeline's own volume holds nothing: its
        // caller checks what it wrote, and detach reports any write the host
        // refused.
        if (m_writable && !m_tied)
            holdRoom();
        // An image that can't be written where it lies (a read-only disk)
        // can't be repaired either; it is mounted read-only as it is, so
        // that its files can still be copied off.
        const bool imageWritable = (fcntl(imageFd, F_GETFL) & O_ACCMODE) == O_RDWR;
        if (superblock.needsCheck && imageWritable)
            checkFilesystem(false);
        // Whatever checked the volume last, here or elsewhere, made
        // lost+found its own.
        if (imageWritable)
            giveLostFoundToOwner();
        if (m_writable && m_grow)
            growIfCramped(superblock);
        stopIfAsked();
        if (m_mode == "prepare")
            return;
        mountVolume();
    }
    // The socket first: a recorded target always has someone to answer.
    listen();
    const std::string recorded = target();
    const std::string targetFile = m_dir + "/" + Messages::targetFileName;
    const int fd = open((targetFile + ".new").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || write(fd, recorded.data(), recorded.size()) != static_cast<ssize_t>(recorded.size()) || close(fd) != 0 ||
        rename((targetFile + ".new").c_str(), targetFile.c_str()) != 0)
        throwErrno("Couldn't record the attachment in " + m_dir);
}

void Supervisor::stopIfAsked() const
{
    sigset_t pending;
    if (sigpending(&pending) == 0 &&
        (sigismember(&pending, SIGTERM) || sigismember(&pending, SIGINT) || sigismember(&pending, SIGHUP)))
        throw ToolFailure(ExitCode::Stopped, "Stopped before the volume was mounted");
}

Ext4Superblock Supervisor::restorePrimarySuperblock(unsigned char *raw, const Ext4Superblock &primary)
{
    if (m_mode == "nomount")
        return primary;
    unsigned char backup[Ext4Superblock::size];
    if (m_export->read(Ext4Superblock::firstBackupOffset, sizeof backup, backup) != 0)
        return primary;
    const auto fixed = Ext4Superblock::primaryFromBackup(raw, backup, m_layout.payloadSize);
    if (!fixed)
        return primary;
    const bool imageWritable = (fcntl(imageFd, F_GETFL) & O_ACCMODE) == O_RDWR;
    if (m_tied || !m_writable || !imageWritable)
        throw ToolFailure(ExitCode::Damaged,
                          "The volume's main superblock is damaged; a backup copy of it is intact, and an opening "
                          "for work of the item where it can be written restores it");
    // Before the export is mounted: nothing has read the filesystem through
    // it yet, so no cache holds the damaged copy.
    if (m_export->write(Ext4Superblock::offset, fixed->size(), fixed->data()) != 0)
        throwErrno("Couldn't restore the volume's superblock");
    std::memcpy(raw, fixed->data(), fixed->size());
    m_superblockRestored = true;
    return Ext4Superblock::parse(raw);
}

void Supervisor::checkFilesystem(bool full)
{
    std::vector<std::string> preen{"e2fsck", "-p", m_export->diskPath()};
    if (full)
        preen.insert(preen.begin() + 1, "-f");
    Subprocess::Result check = Subprocess::run(preen);
    // e2fsck's status: 4 means it left errors it would only fix when asked.
    const auto leftErrors = [&] { return check.status >= 0 && (check.status & 4) != 0; };
    // A volume whose server died mid-write often has what preening won't
    // decide alone (an entry for an inode never written out). Refusing it
    // would keep every file out of reach, so an opening for work answers
    // yes, as a user at the terminal would; what a write in flight left is
    // lost either way. A pipeline's volume is never repaired this far: its
    // caller checks what it reads.
    if (leftErrors() && !m_tied) {
        check = Subprocess::run({"e2fsck", "-f", "-y", m_export->diskPath()});
        m_repaired = check.status >= 0 && (check.status & ~3) == 0;
    }
    if (leftErrors() && m_tied)
        throw ToolFailure(ExitCode::Damaged,
                          "The volume's filesystem was not closed properly and needs a repair that only an "
                          "opening for work makes: open the item once, close it, then try again");
    if (check.status < 0 || (check.status & ~3) != 0)
        throw ToolFailure(ExitCode::Damaged,
                          "The volume's filesystem is damaged and could not be repaired automatically: " +
                              Subprocess::describe(check));
}

void Supervisor::giveLostFoundToOwner()
{
    const std::string disk = m_export->diskPath();
    try {
        const std::string counted =
            Subprocess::inChild([&] { return std::to_string(LostFound::giveToOwner(disk).files); });
        if (m_repaired)
            m_rescued = std::stoull("0" + counted);
    } catch (const ToolFailure &) {
        // The volume itself is sound (e2fsck said so); only what it rescued
        // stays out of the owner's reach.
    }
}

void Supervisor::growIfCramped(const Ext4Superblock &seen)
{
    unsigned char raw[Ext4Superblock::size];
    // e2fsck may just have changed the counts.
    const Ext4Superblock superblock =
        m_export->read(Ext4Superblock::offset, sizeof raw, raw) == 0 ? Ext4Superblock::parse(raw) : seen;
    const std::uint64_t size = superblock.sizeBytes();
    const std::uint64_t room = superblock.roomBytes();
    if (!superblock.valid || superblock.blockSize == 0 ||
        room >= std::max(leastRoom, static_cast<std::uint64_t>(roomShare * static_cast<double>(size))))
        return;

    // Never more than the host can hold beside the room the volume has
    // already, and never so much that the host is left without a reserve.
    struct stat st {};
    if (fstat(imageFd, &st) != 0)
        return;
    const std::uint64_t fileSize = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t unheld =
        m_held ? 0 : HostRoom::totalLength(HostRoom::holes(imageFd, m_layout.payloadOffset, fileSize));
    const std::uint64_t hostFree = HostRoom::available(imageFd);
    const std::uint64_t keep = hostReserve(HostRoom::capacity(imageFd)) + unheld;
    const std::uint64_t affordable = hostFree > keep ? (hostFree - keep) / MiB * MiB : 0;
    const std::uint64_t growth = std::min(growthFor(superblock), affordable);
    if (growth < leastGrowth)
        return;

    // resize2fs wants a filesystem that was just checked in full. The check
    // only reads: one that may repair would also give the volume a
    // lost+found it was made without, and touch its top folder's times.
    // Anything it finds leaves the volume as it is.
    const Subprocess::Result check = Subprocess::run({"e2fsck", "-f", "-n", m_export->diskPath()});
    if (check.status != 0)
        return;
    const std::uint64_t target = size + growth;
    const std::uint64_t payloadEnd = m_layout.payloadOffset + target;
    std::string error;
    if (!m_export->unmount(false, error))
        throw ToolFailure(ExitCode::Failure, "Couldn't make room in the volume: " + error);
    // An attempt that ended half-way may have made the file large enough.
    bool extended = true;
    if (payloadEnd > fileSize) {
        if (ftruncate(imageFd, static_cast<off_t>(payloadEnd)) != 0)
            throwErrno("Couldn't make room in the volume");
        // The new end is held like the rest; should the host have filled up
        // meanwhile, the volume keeps its size (the end was never written).
        int holdError = 0;
        if (m_held && HostRoom::reserve(imageFd, {{fileSize, payloadEnd - fileSize}}, holdError) != HostRoom::Hold::held)
            extended = ftruncate(imageFd, static_cast<off_t>(fileSize)) != 0;
    }
    LuksContainer::Layout grown = m_layout;
    if (extended)
        grown.payloadSize = std::max<std::uint64_t>(target, m_layout.payloadSize);
    m_export = std::make_unique<BlockExport>(imageFd, grown, *m_cipher);
    m_export->mount(m_exportDir);
    m_layout = grown;
    if (!extended)
        return;

    // -f: the check above stands for the one resize2fs would ask for.
    const Subprocess::Result resized =
        Subprocess::run({"resize2fs", "-f", m_export->diskPath(), std::to_string(target / superblock.blockSize)});
    if (resized.status != 0) {
        // The filesystem may be half-way: make sure it is sound before it
        // is mounted, as it was before, repairing it as after an unclean
        // end should it need that.
        try {
            checkFilesystem(true);
        } catch (const ToolFailure &failure) {
            throw ToolFailure(failure.code(), "Couldn't make room in the volume (" + Subprocess::describe(resized) +
                                                  "). " + failure.what());
        }
        giveLostFoundToOwner();
        return;
    }
    if (m_export->read(Ext4Superblock::offset, sizeof raw, raw) == 0) {
        const Ext4Superblock after = Ext4Superblock::parse(raw);
        m_grownFrom = size;
        m_grownTo = after.sizeBytes();
        m_roomAfterGrowth = after.roomBytes();
    }
}

void Supervisor::holdRoom()
{
    // What e2fsck or resize2fs wrote must be in the image before its holes
    // are taken stock of: a failed hold hands back exactly those holes.
    if (const int error = m_export->flush())
        throw ToolFailure(ExitCode::Failure, std::string("Couldn't write the image: ") + std::strerror(error));
    struct stat st {};
    if (fstat(imageFd, &st) != 0)
        throwErrno("Couldn't inspect the image", ExitCode::ImageUnreadable);
    const std::uint64_t fileSize = static_cast<std::uint64_t>(st.st_size);
    const std::vector<HostRoom::Range> holes = HostRoom::holes(imageFd, m_layout.payloadOffset, fileSize);
    std::uint64_t needed = HostRoom::totalLength(holes);
    // A file system that doesn't report its holes can't have them held by
    // range; what the file lacks on disk is still what it may take.
    const std::uint64_t unallocated =
        fileSize > static_cast<std::uint64_t>(st.st_blocks) * 512 ? fileSize - static_cast<std::uint64_t>(st.st_blocks) * 512 : 0;
    // (The header's unused keyslots may be holes of their own.)
    const bool unreported = holes.empty() && unallocated > m_layout.payloadOffset + MiB;
    if (unreported)
        needed = unallocated;
    int error = 0;
    switch (unreported  ? HostRoom::Hold::unsupported
            : needed == 0 ? HostRoom::Hold::held
                          : HostRoom::reserve(imageFd, holes, error)) {
    case HostRoom::Hold::held:
        m_held = true;
        return;
    case HostRoom::Hold::unsupported:
        // This file system can't set room aside (no fallocate): the volume
        // stays writable when the room is there now, and a write the host
        // refuses later still fails its detach.
        if (HostRoom::available(imageFd) >= needed)
            return;
        break;
    case HostRoom::Hold::tooLittle:
        break;
    }
    // Its data stays readable; what can't be stored is refused right away
    // instead of being accepted and lost.
    m_writable = false;
    m_roomNeeded = needed;
    m_roomAvailable = HostRoom::available(imageFd);
}

std::vector<std::string> Supervisor::readyMessage() const
{
    return {"ready",
            target(),
            m_writable ? "rw" : "ro",
            std::to_string(m_roomNeeded),
            std::to_string(m_roomAvailable),
            std::to_string(m_grownFrom),
            std::to_string(m_grownTo),
            std::to_string(m_roomAfterGrowth),
            m_repaired ? "repaired" : "",
            std::to_string(m_rescued),
            m_superblockRestored ? "superblock-restored" : ""};
}

void Supervisor::mountVolume()
{
    unsigned char raw[Ext4Superblock::size];
    if (m_export->read(Ext4Superblock::offset, sizeof raw, raw) != 0)
        throwErrno("Couldn't read the image", ExitCode::ImageUnreadable);
    const std::string name = volumeDirectoryName(Ext4Superblock::parse(raw).label);
    if (m_mode == "at") {
        m_mountPoint = m_requested;
    } else if (m_mode == "nobrowse") {
        const std::string parent = m_dir + "/" + Messages::privateMountsDirName;
        makeDirectory(parent, 0700);
        m_mountPoint = makeUniqueDirectory(parent, name);
        m_createdMountPoint = true;
        markCreated();
    } else {
        m_mountPoint = makeUniqueDirectory(RuntimeDir::ensureVaultsDirectory(), name);
        m_createdMountPoint = true;
        markCreated();
    }

    // Held from before the mount: once covered, the directory underneath
    // can only be reached through this descriptor.
    m_mountDir.open(m_mountPoint);
    const std::string logPath = m_dir + "/" + Messages::logFileName;
    const int logFd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    Subprocess::Spawn spawn;
    spawn.stdoutFd = logFd;
    spawn.dieWithParent = true;
    int keyPipe[2] = {-1, -1};
    if (m_fuse2fs) {
        // -s: fuse2fs runs every request under one big lock anyway, so more
        // threads only add lock and wake-up traffic to each request cp waits on.
        spawn.argv = {"fuse2fs", m_export->diskPath(), m_mountPoint, "-f", "-s"};
        if (!m_writable) {
            spawn.argv.push_back("-o");
            spawn.argv.push_back("ro");
        }
    } else {
        // The server writes the image itself: whatever e2fsck or a growth
        // left in the export's cache goes to the image first, and the
        // export ends, so that the volume never has two writers.
        std::string error;
        if (!m_export->unmount(false, error))
            throw ToolFailure(ExitCode::Failure, "Couldn't write the volume's checks out: " + error);
        if (const int writeError = m_export->writeError())
            throw ToolFailure(ExitCode::Failure, std::string("Couldn't write the image: ") + std::strerror(writeError));
        // The key goes through a pipe (it fits the pipe's buffer); the
        // mount table knows the volume by the export's device name, as it
        // knew fuse2fs's, so moved mounts and dead ones are still found.
        if (pipe2(keyPipe, O_CLOEXEC) != 0 ||
            write(keyPipe[1], m_key.data(), m_key.size()) != static_cast<ssize_t>(m_key.size()))
            throwErrno("Couldn't start the volume's server");
        close(keyPipe[1]);
        spawn.argv = {ownExecutable(),
                      volumeServerCommand,
                      m_mountPoint,
                      m_export->diskPath(),
                      std::to_string(m_layout.payloadOffset),
                      std::to_string(m_layout.payloadSize),
                      m_writable ? "rw" : "ro"};
        spawn.keepFds = {imageFd, keyPipe[0]};
    }
    try {
        m_server = Subprocess::start(spawn);
    } catch (...) {
        if (keyPipe[0] >= 0)
            close(keyPipe[0]);
        throw;
    }
    m_serverRunning = true;
    if (keyPipe[0] >= 0)
        close(keyPipe[0]);
    if (logFd >= 0)
        close(logFd);

    int status = 0;
    const bool mounted = MountInfo::waitFor(m_mountPoint, true, mountTimeoutMs, [&] {
        if (Subprocess::tryWait(m_server, status)) {
            m_serverRunning = false;
            return false;
        }
        return true;
    });
    if (!mounted) {
        const std::string detail = tailOfFile(logPath);
        throw ToolFailure(ExitCode::Failure,
                          "Couldn't mount the volume on " + m_mountPoint + (detail.empty() ? "" : ": " + detail));
    }
    m_fuseDevice = MountInfo::deviceOf(m_mountPoint);
    m_mountDir.seal();
}

void Supervisor::handOver()
{
    std::string error;
    if (!m_export->unmount(false, error) && !m_export->unmount(true, error))
        throw ToolFailure(ExitCode::Failure, "Couldn't close the volume's check: " + error);
    if (const int writeError = m_export->writeError())
        throw ToolFailure(ExitCode::Failure, std::string("Writing to the image failed: ") + std::strerror(writeError));
    m_export.reset();
    m_cipher.reset();
    m_key.wipe();
    if (fsync(imageFd) != 0)
        throwErrno("Couldn't write the image to disk");
    if (m_held)
        KernelHandover::record(imageFd, currentPath(imageFd, m_image));
    RuntimeDir::removeTree(m_dir);
    reapChildren(true);
}

void Supervisor::markCreated()
{
    const int fd = open((m_dir + "/" + Messages::createdMarkerName).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0)
        close(fd);
}

void Supervisor::listen()
{
    // Bound by a relative name: the runtime path may be longer than a socket
    // address holds.
    if (chdir(m_dir.c_str()) != 0)
        throwErrno("Couldn't enter " + m_dir);
    m_listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, Messages::controlSocketName, sizeof address.sun_path - 1);
    if (m_listenFd < 0 || bind(m_listenFd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(m_listenFd, 4) != 0)
        throwErrno("Couldn't open the control socket in " + m_dir);
    // Out of the runtime directory again; should that fail, staying there
    // keeps nothing from working.
    if (chdir("/") != 0)
        return;
}

void Supervisor::loop()
{
    for (;;) {
        pollfd fds[4] = {{m_signalFd, POLLIN, 0},
                         {m_listenFd, POLLIN, 0},
                         {m_fuse2fs || m_mode == "nomount" ? m_export->endedFd() : -1, POLLIN, 0},
                         {m_tied ? callerFd : -1, POLLIN, 0}};
        if (poll(fds, 4, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info{};
            if (read(m_signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info) &&
                info.ssi_signo != SIGCHLD) {
                // Logout or shutdown: take the volume down as a forced detach would.
                stopServer(true);
                shutdown();
                return;
            }
            reapChildren(false);
            if (m_mode != "nomount" && !m_serverRunning) {
                // Unmounted from outside (an eject in the file manager), or
                // the file-system process died.
                shutdown(false);
                return;
            }
        }
        if (fds[2].revents & POLLIN) {
            // The block export was unmounted under fuse2fs; nothing can be
            // written any more, so end the volume too.
            stopServer(true);
            shutdown(false);
            return;
        }
        if (fds[3].revents & (POLLIN | POLLHUP)) {
            // The run this volume was made for has died: nobody is left to
            // finish or clear up its work, and its files must not stay
            // readable under the runtime directory.
            stopServer(true);
            shutdown();
            return;
        }
        if (fds[1].revents & POLLIN) {
            const int client = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                handleClient(client);
                if (m_listenFd < 0)
                    return;
            }
        }
    }
}

void Supervisor::handleClient(int client)
{
    ucred peer{};
    socklen_t length = sizeof peer;
    if (getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || (peer.uid != getuid() && peer.uid != 0)) {
        close(client);
        return;
    }
    timeval timeout{5, 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    const std::vector<std::string> request = Messages::receiveAll(client);
    if (request.size() != 1 || (request[0] != "detach" && request[0] != "force")) {
        close(client);
        return;
    }
    const bool force = request[0] == "force";
    std::string lost;
    if (m_mode != "nomount" && m_serverRunning && serverStopped()) {
        // A file-system process that doesn't run can't write the volume out:
        // a plain detach says so instead of waiting for it for ever, and a
        // forced one ends it (its connection first, so that nobody waits on
        // it any more), at the cost of what it had not written yet.
        if (!force) {
            Messages::send(client, {"hung", hungText()});
            close(client);
            return;
        }
        endHungServer();
        lost = forcedText();
    }
    std::string error;
    if (!unmountVolume(force, error)) {
        Messages::send(client, {error.find("busy") != std::string::npos ? "busy" : "error", error});
        close(client);
        return;
    }
    if (!force && !waitForServer()) {
        // Stopped while it wrote the volume out: the volume is unmounted
        // but not closed; a forced detach finishes it.
        Messages::send(client, {"hung", hungText()});
        close(client);
        return;
    }
    if (force && m_serverRunning && serverStopped()) {
        endHungServer();
        lost = forcedText();
    }
    stopServer(force);
    // Success only when the file-system process wrote everything out and closed the
    // filesystem itself: the caller may delete the originals next.
    std::string problem = shutdown();
    if (!lost.empty() && problem.find("did not close cleanly") != std::string::npos)
        problem.clear();
    if (!lost.empty())
        m_savedNote = m_savedNote.empty() ? lost : lost + ". " + m_savedNote;
    if (problem.empty())
        Messages::send(client, m_savedNote.empty() ? std::vector<std::string>{"ok"}
                                                   : std::vector<std::string>{"ok", m_savedNote});
    else
        Messages::send(client, {"error", m_savedNote.empty() ? problem : problem + ". " + m_savedNote});
    close(client);
}

void Supervisor::followMovedMount()
{
    if (m_mode == "nomount" || !m_export || !m_serverRunning || m_mountPoint.empty() ||
        MountInfo::isMountPoint(m_mountPoint))
        return;
    const std::vector<std::string> points = MountInfo::mountPointsOf(m_export->diskPath());
    if (points.size() != 1)
        return;
    m_mountPoint = points.front();
    m_mountDir.moved(m_mountPoint);
    writeSmallFile(m_dir + "/" + Messages::targetFileName, m_mountPoint);
}

bool Supervisor::unmountVolume(bool force, std::string &error)
{
    followMovedMount();
    if (m_mode == "nomount") {
        if (m_export->unmount(force, error))
            return true;
        return false;
    }
    if (!m_serverRunning || !MountInfo::isMountPoint(m_mountPoint))
        return true;
    std::vector<std::string> argv{"fusermount3", "-u"};
    if (force)
        argv.push_back("-z");
    argv.push_back(m_mountPoint);
    const Subprocess::Result result = Subprocess::run(argv);
    if (result.status != 0 && MountInfo::isMountPoint(m_mountPoint)) {
        error = Subprocess::describe(result);
        return false;
    }
    return true;
}

bool Supervisor::serverStopped() const
{
    if (m_server <= 0)
        return false;
    const std::string stat = tailOfFileRaw("/proc/" + std::to_string(m_server) + "/stat");
    const std::size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && (stat[close + 2] == 'T' || stat[close + 2] == 't');
}

bool Supervisor::waitForServer()
{
    for (;;) {
        int status = 0;
        if (Subprocess::tryWait(m_server, status)) {
            m_serverStatus = status;
            m_serverRunning = false;
            return true;
        }
        if (serverStopped())
            return false;
        usleep(10000);
    }
}

void Supervisor::endHungServer()
{
    // The connection's number is the minor of its mount's device; its
    // control files belong to whoever mounted it.
    const std::size_t colon = m_fuseDevice.find(':');
    if (colon != std::string::npos && m_fuseDevice.substr(0, colon) == "0" &&
        MountInfo::isMountedAt("/sys/fs/fuse/connections", "fusectl")) {
        const std::string dir = "/sys/fs/fuse/connections/" + m_fuseDevice.substr(colon + 1);
        struct stat st {};
        if (stat(dir.c_str(), &st) == 0 && st.st_uid == getuid()) {
            const int fd = open((dir + "/abort").c_str(), O_WRONLY | O_CLOEXEC);
            if (fd >= 0) {
                (void)!write(fd, "1", 1);
                close(fd);
            }
        }
    }
    // A stopped process dies of SIGKILL all the same, and its end closes
    // the connection where fusectl could not.
    kill(m_server, SIGKILL);
    m_serverStatus = Subprocess::wait(m_server);
    m_serverRunning = false;
}

std::string Supervisor::hungText() const
{
    return "the volume isn't answering: its file-system process (pid " + std::to_string(m_server) +
           ") is stopped, so it can't write the volume out. Let it go on (kill -CONT " + std::to_string(m_server) +
           "), or close the volume by force (latchkeep-cli close --force), which loses what it had not written yet";
}

std::string Supervisor::forcedText()
{
    return "The volume was closed by force while its file-system process was stopped: changes made in the seconds "
           "before it stopped may be lost, and the volume is checked when it is next opened";
}

void Supervisor::stopServer(bool force)
{
    if (m_server < 0 || !m_serverRunning)
        return;
    int status = 0;
    if (force) {
        followMovedMount();
        if (MountInfo::isMountPoint(m_mountPoint))
            Subprocess::run({"fusermount3", "-u", "-z", m_mountPoint});
        // With files still open a lazily unmounted volume lives on; ask it
        // to write everything out and stop, and only then insist.
        if (!waitForExit(m_server, forceGraceMs, status)) {
            kill(m_server, SIGTERM);
            if (!waitForExit(m_server, stopGraceMs, status)) {
                kill(m_server, SIGKILL);
                status = Subprocess::wait(m_server);
            }
        }
    } else {
        status = Subprocess::wait(m_server);
    }
    // -1: reaped already by the SIGCHLD handler, which kept the status.
    if (status != -1)
        m_serverStatus = status;
    m_serverRunning = false;
}

std::string Supervisor::shutdown(bool closed)
{
    std::string problem;
    if (m_serverRunning) {
        stopServer(true);
    } else if (!m_mountPoint.empty() && MountInfo::isMountPoint(m_mountPoint)) {
        // The file-system process died and left its mount behind.
        Subprocess::run({"fusermount3", "-u", "-z", m_mountPoint});
    }
    if (m_export) {
        std::string error;
        if (!m_export->unmount(false, error) && !m_export->unmount(true, error))
            problem = error;
        if (const int writeError = m_export->writeError())
            problem = std::string("Writing to the image failed (") + std::strerror(writeError) +
                      "): the volume's last changes may be missing";
        m_export.reset();
    }
    m_cipher.reset();
    m_key.wipe();
    if (fsync(imageFd) != 0 && problem.empty())
        problem = std::string("Couldn't write the image to disk: ") + std::strerror(errno);
    if (m_held) {
        struct stat st {};
        if (fstat(imageFd, &st) == 0)
            HostRoom::giveBack(imageFd, m_layout.payloadOffset, static_cast<std::uint64_t>(st.st_size));
    }
    if (!m_tied) {
        try {
            m_savedNote = DeletedImage::saveIfDeleted(imageFd, m_image, m_keyFile);
        } catch (const ToolFailure &failure) {
            problem = failure.what();
        }
    }
    try {
        syncParentDirectory(currentPath(imageFd, m_image));
    } catch (const ToolFailure &failure) {
        if (problem.empty())
            problem = failure.what();
    }
    if (!m_mountPoint.empty() && !MountInfo::isMountPoint(m_mountPoint)) {
        // A directory of the caller's stays sealed when the volume vanished
        // on its own: the caller has an item to show again and repairs it.
        if (closed || m_createdMountPoint)
            m_mountDir.unseal();
        if (m_createdMountPoint && rmdir(m_mountPoint.c_str()) == 0)
            RuntimeDir::removeVaultsDirectoryIfOurs();
    }
    if (problem.empty() && m_serverStatus != 0) {
        const std::string said = tailOfFile(m_dir + "/" + Messages::logFileName);
        problem = "The filesystem did not close cleanly" + (said.empty() ? std::string() : " (" + said + ")") +
                  ": its last changes may be missing, and it is checked at the next attach";
    }
    // The note is in place before the socket goes: a detach that finds
    // nobody answering reads it at once.
    const std::string told = problem.empty() || m_savedNote.empty() ? problem + m_savedNote : problem + ". " + m_savedNote;
    const std::string leftover = !closed && !told.empty() ? keepEndNote(told) : m_dir;
    if (m_listenFd >= 0) {
        close(m_listenFd);
        m_listenFd = -1;
    }
    RuntimeDir::removeTree(leftover);
    // fusermount3's auto-unmount helper leaves once the export is closed;
    // detach reports success only after every helper has gone.
    reapChildren(true);
    return problem;
}

std::string Supervisor::keepEndNote(const std::string &problem) const
{
    // Nobody asked for this end, so nobody has heard why: the next detach
    // of the volume finds the reason where the attachment was recorded.
    // Written beside it, and swapped in in one step: a detach meanwhile
    // finds the attachment or the note, never nothing.
    std::string note;
    try {
        note = RuntimeDir::makeAttachmentDir("end-");
    } catch (const ToolFailure &) {
        return m_dir;
    }
    writeSmallFile(note + "/" + Messages::endNoteName, problem);
    writeSmallFile(note + "/" + Messages::targetFileName, target());
    if (renameat2(AT_FDCWD, note.c_str(), AT_FDCWD, m_dir.c_str(), RENAME_EXCHANGE) == 0)
        return note;
    // A file system that can't swap: the attachment goes first.
    RuntimeDir::removeTree(m_dir);
    if (rename(note.c_str(), m_dir.c_str()) != 0)
        return note;
    return {};
}

void Supervisor::reapChildren(bool block)
{
    for (;;) {
        int raw = 0;
        const pid_t pid = waitpid(-1, &raw, block ? 0 : WNOHANG);
        if (pid < 0 && errno == EINTR)
            continue;
        if (pid <= 0)
            return;
        if (pid == m_server) {
            m_serverRunning = false;
            m_serverStatus = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        }
    }
}

} // namespace

int runSupervisor(const std::vector<std::string> &args)
{
    if (args.size() != 5)
        throw ToolFailure(ExitCode::Usage, "The supervisor is started by attach only");
    // The volume key lives here for as long as the volume is open: keep it
    // out of core dumps and away from other processes of the same user.
    prctl(PR_SET_DUMPABLE, 0);
    Supervisor supervisor(args[0], args[1], args[2], args[3], args[4]);
    return supervisor.run();
}
