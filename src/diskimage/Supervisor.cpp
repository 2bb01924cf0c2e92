#include "Commands.h"

#include "BlockExport.h"
#include "DeletedImage.h"
#include "Ext4Superblock.h"
#include "FilesystemProcess.h"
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
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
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

// While a close waits, how often the loop looks at the file-system process.
constexpr int closeTickMs = 200;
// A plain close says the volume isn't answering once its file-system
// process has got nowhere for this long: long enough that a loaded machine
// or a long flush is not taken for it (and the close goes on waiting).
constexpr auto stuckAfter = std::chrono::seconds(15);
// A forced close asks the process to stop after forceGrace (unmounted, it
// mostly ends by itself before), kills it once it then gets nowhere for
// forceStuck, or at forceDeadline in any case, and answers by forceAnswer
// whatever happened.
constexpr auto forceGrace = std::chrono::seconds(1);
constexpr auto forceStuck = std::chrono::seconds(2);
constexpr auto forceDeadline = std::chrono::seconds(7);
constexpr auto forceAnswer = std::chrono::seconds(9);
// How long a connection has to send its request.
constexpr auto requestTimeout = std::chrono::seconds(5);
// At the end: how long requests that came as the close finished are still
// read, to be answered with its outcome.
constexpr auto lateRequests = std::chrono::milliseconds(250);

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

    // Requests. Each connection is read as its bytes come, so that one that
    // says nothing holds up nobody.
    struct Client {
        int fd = -1;
        std::string wire;
        std::chrono::steady_clock::time_point deadline;
    };
    // Takes a waiting connection; false when there was none.
    bool acceptClient();
    // Reads what arrived; true once the client has said all it will, with
    // its request in request ("" for none that makes sense).
    bool readClient(Client &client, std::string &request);
    void handleRequest(int client, const std::string &request);

    // Closing. The close runs on a thread of its own (closeVolume), so that
    // the loop goes on answering while it waits for an unmount, the
    // file-system process or the disk: another close joins it, a forced one
    // takes it over, and whoever waits hears the truth as soon as it is
    // known. requested: asked for (a detach, a signal, the caller's end);
    // otherwise the volume went away by itself.
    void startClose(bool force, bool requested);
    // Makes the close under way a forced one, or starts one.
    void forceClose();
    void closeVolume();
    // Every tick of a close: ends a forced close's process on time, and
    // tells the waiting plain closes once the process is stopped or stuck.
    void watchClose();
    // After closeVolume: true when the supervisor's work is done.
    bool endClose();
    // Sends reply to the waiting closes (the plain ones only, or all) and
    // lets them go.
    void answerWaiters(const std::vector<std::string> &reply, bool plainOnly);
    std::string stoppedText() const;
    std::string stuckText() const;
    // Why a forced close may have lost something, "" when it didn't.
    std::string lossText() const;

    // Where the volume is mounted now: a folder above the mount point may
    // have been renamed, and the mount went along.
    void followMovedMount();
    // Unmounts the volume; false with the reason when it was refused.
    bool unmountVolume(bool force, std::string &error);
    void stopServer(bool force);
    // Everything after the volume is gone: export, image, runtime files.
    // closed: ended by a detach (or what stands for one); otherwise the
    // volume went away by itself, and what went wrong is kept for detach.
    std::string shutdown(bool closed = true);
    // shutdown's first half, up to the runtime files: returns what went
    // wrong.
    std::string closeDown(bool closed);
    // Its second half: the attachment's record, the answer to whoever
    // waits (reply), the socket and the runtime files.
    void finish(bool closed, const std::string &problem, const std::vector<std::string> &reply);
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

    FilesystemProcess m_process;  // m_server, as the loop watches it
    std::vector<Client> m_clients;
    struct Waiter {
        int fd;
        bool force;
    };
    std::vector<Waiter> m_waiters;
    // The close under way. While closeVolume runs, it alone touches the
    // volume (the server's status, the mounts, the export); the loop only
    // looks at the process and ends it.
    std::thread m_closer;
    int m_closedFd = -1;  // an eventfd that closeVolume signals when it is done
    bool m_closing = false;
    bool m_closeRequested = false;
    std::atomic<bool> m_forced{false};
    enum class Step { unmounting, server, image };
    std::atomic<Step> m_step{Step::unmounting};
    std::chrono::steady_clock::time_point m_forcedAt;
    bool m_terminated = false;  // the process was told to stop (SIGTERM)
    // Why the process was killed, if it was.
    enum class Kill { none, stopped, stuck, late };
    Kill m_killed = Kill::none;
    // What closeVolume found: the volume still open, with the refusal for
    // its waiters (busy, or the unmount failed); or what went wrong in
    // closing it.
    bool m_stillOpen = false;
    std::vector<std::string> m_refusal;
    std::string m_problem;
    bool m_openFiles = false;  // a forced close found files open, and unmounted lazily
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
    m_closedFd = eventfd(0, EFD_CLOEXEC);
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
    if (m_signalFd < 0 || m_closedFd < 0)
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
    m_process.watch(m_server, m_fuseDevice, imageFd);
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
    m_listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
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
    // Fixed now: the export goes during a close, on closeVolume's side.
    const int exportEnded = m_fuse2fs || m_mode == "nomount" ? m_export->endedFd() : -1;
    bool callerWatched = m_tied;
    for (;;) {
        std::vector<pollfd> fds{{m_signalFd, POLLIN, 0},
                                {m_listenFd, POLLIN, 0},
                                {m_closedFd, POLLIN, 0},
                                {m_closing ? -1 : exportEnded, POLLIN, 0},
                                {callerWatched ? callerFd : -1, POLLIN, 0}};
        for (const Client &client : m_clients)
            fds.push_back({client.fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), m_closing || !m_clients.empty() ? closeTickMs : -1) < 0 && errno != EINTR)
            break;
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info{};
            if (read(m_signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info) &&
                info.ssi_signo != SIGCHLD) {
                // Logout or shutdown: take the volume down as a forced detach would.
                forceClose();
            } else if (!m_closing) {
                // While a close runs, closeVolume reaps its own children.
                reapChildren(false);
                // Unmounted from outside (an eject in the file manager), or
                // the file-system process died.
                if (m_mode != "nomount" && !m_serverRunning)
                    startClose(false, false);
            }
        }
        if (fds[3].revents & POLLIN) {
            // The block export was unmounted under fuse2fs; nothing can be
            // written any more, so end the volume too.
            if (m_closing)
                forceClose();
            else
                startClose(true, false);
        }
        if (fds[4].revents & (POLLIN | POLLHUP)) {
            // The run this volume was made for has died: nobody is left to
            // finish or clear up its work, and its files must not stay
            // readable under the runtime directory.
            callerWatched = false;
            forceClose();
        }
        if (fds[1].revents & POLLIN)
            acceptClient();
        const auto now = std::chrono::steady_clock::now();
        std::erase_if(m_clients, [&](Client &client) {
            const auto ready = std::find_if(fds.begin() + 5, fds.end(), [&](const pollfd &p) { return p.fd == client.fd; });
            std::string request;
            if (ready != fds.end() && ready->revents != 0 && readClient(client, request)) {
                if (request.empty())
                    close(client.fd);
                else
                    handleRequest(client.fd, request);
                return true;
            }
            if (now < client.deadline)
                return false;
            close(client.fd);
            return true;
        });
        if (m_closing)
            watchClose();
        if ((fds[2].revents & POLLIN) && endClose())
            return;
    }
    if (m_closer.joinable())
        m_closer.join();
}

bool Supervisor::acceptClient()
{
    const int client = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client < 0)
        return false;
    ucred peer{};
    socklen_t length = sizeof peer;
    if (getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || (peer.uid != getuid() && peer.uid != 0))
        close(client);
    else
        m_clients.push_back({client, {}, std::chrono::steady_clock::now() + requestTimeout});
    return true;
}

bool Supervisor::readClient(Client &client, std::string &request)
{
    char buffer[256];
    for (;;) {
        const ssize_t n = read(client.fd, buffer, sizeof buffer);
        if (n > 0 && client.wire.size() < 4096) {
            client.wire.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return false;
        break;
    }
    // The whole request is there once the client has shut its side.
    const std::size_t end = client.wire.find('\0');
    if (end != std::string::npos && end + 1 == client.wire.size())
        request = client.wire.substr(0, end);
    if (request != "detach" && request != "force")
        request.clear();
    return true;
}

void Supervisor::handleRequest(int client, const std::string &request)
{
    const bool force = request == "force";
    if (m_closing) {
        m_waiters.push_back({client, force});
        if (force)
            forceClose();
        // Told at once should the process be known to be stuck.
        watchClose();
        return;
    }
    // A file-system process that doesn't run can't write the volume out: a
    // plain detach says so instead of waiting for it for ever, and leaves
    // the volume as it is.
    if (!force && m_process.stopped()) {
        Messages::send(client, {"hung", stoppedText()});
        close(client);
        return;
    }
    m_waiters.push_back({client, force});
    startClose(force, true);
}

void Supervisor::startClose(bool force, bool requested)
{
    m_closing = true;
    m_closeRequested = requested;
    m_forced = force;
    m_forcedAt = std::chrono::steady_clock::now();
    m_terminated = false;
    m_killed = Kill::none;
    m_stillOpen = false;
    m_openFiles = false;
    m_refusal.clear();
    m_step = Step::unmounting;
    m_process.restart();
    m_closer = std::thread([this] { closeVolume(); });
}

void Supervisor::forceClose()
{
    if (!m_closing) {
        startClose(true, true);
        return;
    }
    if (m_forced)
        return;
    m_forcedAt = std::chrono::steady_clock::now();
    m_forced = true;
}

void Supervisor::closeVolume()
{
    std::string error;
    if (!unmountVolume(false, error)) {
        if (!m_forced) {
            m_refusal = {error.find("busy") != std::string::npos ? "busy" : "error", error};
            m_stillOpen = true;
            const std::uint64_t one = 1;
            (void)!write(m_closedFd, &one, sizeof one);
            return;
        }
        // Files are open: unmounted lazily, the volume lives on for them
        // until the process is told to stop.
        m_openFiles = m_mode != "nomount";
        unmountVolume(true, error);
    }
    m_step = Step::server;
    if (m_server > 0 && m_serverRunning) {
        // However long it takes: the loop ends a forced close's process on
        // time, and tells the plain ones when it is stuck.
        const int status = Subprocess::wait(m_server);
        if (status != -1)
            m_serverStatus = status;
        m_serverRunning = false;
    }
    m_step = Step::image;
    m_problem = closeDown(m_closeRequested);
    const std::uint64_t one = 1;
    (void)!write(m_closedFd, &one, sizeof one);
}

void Supervisor::watchClose()
{
    const auto now = std::chrono::steady_clock::now();
    m_process.moved();
    const bool stopped = m_process.stopped();
    if (m_forced) {
        const auto since = now - m_forcedAt;
        const auto kill = [&](Kill why) {
            // The connection first, so that nobody waits on the process any
            // more whatever it does; a stopped process dies of SIGKILL all
            // the same, and its end closes the connection where fusectl
            // could not.
            m_process.abortConnection();
            m_process.signal(SIGKILL);
            m_killed = why;
        };
        if (m_killed == Kill::none && !m_process.ended()) {
            if (stopped)
                kill(Kill::stopped);
            else if (since >= forceDeadline)
                kill(Kill::late);
            else if (m_terminated && m_process.stillFor() >= forceStuck)
                kill(Kill::stuck);
            else if (since >= forceGrace && !m_terminated) {
                // Unmounted lazily, it lives on for files still open: ask it
                // to write everything out and stop.
                m_process.signal(SIGTERM);
                m_terminated = true;
            }
        }
        // Ended or not, whoever forced it hears within the time promised.
        if (since >= forceAnswer)
            answerWaiters({"hung", stuckText()}, false);
    }
    if (stopped)
        answerWaiters({"hung", stoppedText()}, true);
    else if (m_step != Step::image && !m_process.ended() && m_process.stillFor() >= stuckAfter)
        answerWaiters({"hung", stuckText()}, true);
}

bool Supervisor::endClose()
{
    std::uint64_t count = 0;
    (void)!read(m_closedFd, &count, sizeof count);
    m_closer.join();
    m_closing = false;
    if (m_stillOpen) {
        answerWaiters(m_refusal, true);
        // Forced (a detach -force, a signal) while the plain close gave up:
        // the force goes on.
        if (m_forced)
            startClose(true, true);
        return false;
    }
    std::string problem = m_problem;
    const std::string lost = lossText();
    if (m_killed != Kill::none && problem.find("did not close cleanly") != std::string::npos)
        problem.clear();
    if (!lost.empty())
        m_savedNote = m_savedNote.empty() ? lost : lost + ". " + m_savedNote;
    const std::string told = problem.empty() || m_savedNote.empty() ? problem + m_savedNote : problem + ". " + m_savedNote;
    // Success only when the file-system process wrote everything out and
    // closed the filesystem itself: the caller may delete the originals next.
    std::vector<std::string> reply;
    if (!problem.empty())
        reply = {"error", m_closeRequested ? told : "the volume had already closed by itself. " + told};
    else if (m_savedNote.empty())
        reply = {"ok"};
    else
        reply = {"ok", m_savedNote};
    finish(m_closeRequested, problem, reply);
    return true;
}

void Supervisor::answerWaiters(const std::vector<std::string> &reply, bool plainOnly)
{
    std::erase_if(m_waiters, [&](const Waiter &waiter) {
        if (plainOnly && waiter.force)
            return false;
        Messages::send(waiter.fd, reply);
        close(waiter.fd);
        return true;
    });
}

std::string Supervisor::stoppedText() const
{
    return "the volume isn't answering: its file-system process (pid " + std::to_string(m_server) +
           ") is stopped, so it can't write the volume out. Let it go on (kill -CONT " + std::to_string(m_server) +
           "), or close the volume by force (latchkeep-cli close --force), which loses what it had not written yet";
}

std::string Supervisor::stuckText() const
{
    const std::string pid = std::to_string(m_server);
    if (m_step == Step::image)
        return "the volume isn't answering: its file-system process has ended, but the disk that holds the image (" +
               currentPath(imageFd, m_image) +
               ") has not taken what it wrote yet. The close ends by itself once the disk does";
    if (m_process.ended())
        return "the volume isn't answering: its file-system process has ended, but the unmount of the volume has not "
               "finished. The close ends by itself once it does";
    if (m_killed != Kill::none)
        return "the volume isn't answering: its file-system process (pid " + pid +
               ") could not be ended, as it is held up in the kernel (waiting on a disk or another file system). "
               "The close ends by itself once it is let go";
    return "the volume isn't answering: its file-system process (pid " + pid + ") has got nowhere for " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(m_process.stillFor()).count()) +
           " s while it should be writing the volume out. Wait and try again, or close the volume by force "
           "(latchkeep-cli close --force), which loses what it had not written yet";
}

std::string Supervisor::lossText() const
{
    switch (m_killed) {
    case Kill::stopped:
        return "The volume was closed by force while its file-system process was stopped: changes made in the "
               "seconds before it stopped may be lost, and the volume is checked when it is next opened";
    case Kill::stuck:
        return "The volume was closed by force while its file-system process was not answering: changes made in "
               "the seconds before may be lost, and the volume is checked when it is next opened";
    case Kill::late:
        return "The volume was closed by force before its file-system process had written everything out: "
               "changes made in its last seconds may be lost, and the volume is checked when it is next opened";
    case Kill::none:
        break;
    }
    if (m_openFiles)
        return "The volume was closed while programs still had files open on it: their later reads and writes "
               "there fail, and what they wrote in its last moments may be lost";
    return {};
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
    const std::string problem = closeDown(closed);
    finish(closed, problem, {});
    return problem;
}

std::string Supervisor::closeDown(bool closed)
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
    return problem;
}

void Supervisor::finish(bool closed, const std::string &problem, const std::vector<std::string> &reply)
{
    // The note is in place before the socket goes: a detach that finds
    // nobody answering reads it at once. Without one the record goes
    // first: a detach from now on finds nothing attached, rather than an
    // attachment whose supervisor is gone without a word.
    const std::string told = problem.empty() || m_savedNote.empty() ? problem + m_savedNote : problem + ". " + m_savedNote;
    const std::string leftover = !closed && !told.empty() ? keepEndNote(told) : m_dir;
    if (leftover == m_dir)
        unlink((m_dir + "/" + Messages::targetFileName).c_str());
    answerWaiters(reply, false);
    if (m_listenFd >= 0) {
        // Whoever found the attachment before its record went hears the
        // same, rather than a closed socket.
        const auto until = std::chrono::steady_clock::now() + lateRequests;
        while (acceptClient() || !m_clients.empty()) {
            std::vector<pollfd> fds;
            for (const Client &client : m_clients)
                fds.push_back({client.fd, POLLIN, 0});
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0 || poll(fds.data(), fds.size(), static_cast<int>(left.count())) <= 0)
                break;
            std::erase_if(m_clients, [&](Client &client) {
                std::string request;
                if (!readClient(client, request))
                    return false;
                if (!request.empty() && !reply.empty())
                    Messages::send(client.fd, reply);
                close(client.fd);
                return true;
            });
        }
        for (const Client &client : m_clients)
            close(client.fd);
        m_clients.clear();
        close(m_listenFd);
        m_listenFd = -1;
    }
    RuntimeDir::removeTree(leftover);
    // fusermount3's auto-unmount helper leaves once the export is closed;
    // detach reports success only after every helper has gone.
    reapChildren(true);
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
