#include "Commands.h"

#include "BlockExport.h"
#include "Ext4Superblock.h"
#include "FolderFill.h"
#include "KeyCopies.h"
#include "LuksContainer.h"
#include "Messages.h"
#include "RuntimeDir.h"
#include "SecretBuffer.h"
#include "Subprocess.h"
#include "ToolFailure.h"
#include "XtsCipher.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Until the image is complete, a failure removes the file we created: a
// half-made container must never pass for an item.
class NewImage {
public:
    explicit NewImage(const std::string &path) : m_path(path)
    {
        m_fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (m_fd < 0) {
            if (errno == EEXIST)
                throw ToolFailure(ExitCode::ImageUnreadable, "Couldn't create " + path + ": the file already exists");
            throwErrno("Couldn't create " + path, ExitCode::ImageUnreadable);
        }
    }
    ~NewImage()
    {
        if (!m_kept)
            unlink(m_path.c_str());
        close(m_fd);
    }
    int fd() const { return m_fd; }
    void keep() { m_kept = true; }

private:
    std::string m_path;
    int m_fd = -1;
    bool m_kept = false;
};

// An interrupted create still takes its export down and removes the half-made
// image: the signal is noted here and acted on between steps.
volatile sig_atomic_t interrupted = 0;
// mkfs is told at once: filling a large folder in takes minutes, all of
// them wasted on an image that goes anyway.
Subprocess::Stoppable mkfsRun;

void noteInterrupt(int)
{
    interrupted = 1;
    mkfsRun.stop = 1;
    if (const pid_t pid = mkfsRun.pid)
        kill(pid, SIGTERM);
}

void checkInterrupted()
{
    if (interrupted)
        throw ToolFailure(ExitCode::Failure, "Interrupted; the image was not created");
}

// The blocks held back from allocation, as mkfs's percentage. With none at
// all (-m 0), fuse2fs holds back a tenth of the volume on its own, because
// libext2fs can corrupt a filesystem that runs completely out of blocks: a
// volume made for a 1 GiB folder then took only about 1000 MiB. A small
// explicit reserve keeps that safety room, at least 4 MiB, and leaves the
// rest of the volume to the files.
std::string reservedPercent(std::uint64_t filesystemBytes)
{
    constexpr double minimumReserve = 4.0 * 1024 * 1024;
    const double bytes = static_cast<double>(filesystemBytes);
    const double percent = bytes > 0 ? std::max(0.2, 100.0 * minimumReserve / bytes) : 0.2;
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", std::min(percent, 50.0));
    return text;
}

[[noreturn]] void diskFull(int error)
{
    throw ToolFailure(ExitCode::Failure, std::string("The disk holding the image is full (") + std::strerror(error) +
                                             "). Free up space and try again.");
}

// A write the export couldn't store: on a full disk that is the cause the
// user must hear of, whatever mkfs made of the failure it saw.
void checkWrites(const BlockExport &blockExport)
{
    if (const int error = blockExport.writeError()) {
        if (error == ENOSPC || error == EDQUOT)
            diskFull(error);
        throw ToolFailure(ExitCode::Failure,
                          std::string("Couldn't finish the image: writing to it failed (") + std::strerror(error) + ")");
    }
}

class TreeRemover {
public:
    explicit TreeRemover(std::string dir) : m_dir(std::move(dir)) {}
    ~TreeRemover() { RuntimeDir::removeTree(m_dir); }

private:
    std::string m_dir;
};

} // namespace

void syncParentDirectory(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        throwErrno("Couldn't open " + dir);
    const int r = fsync(fd);
    const int error = errno;
    close(fd);
    if (r != 0) {
        errno = error;
        throwErrno("Couldn't write " + dir + " to disk");
    }
}

int runCreate(const CreateOptions &options)
{
    struct sigaction action {};
    action.sa_handler = noteInterrupt;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaction(sig, &action, nullptr);
    // A create whose caller died is of use to no one: it stops as if
    // interrupted and takes its half-made image with it.
    const pid_t caller = getppid();
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != caller)
        noteInterrupt(SIGTERM);

    // Whatever the folder holds that can't be copied is refused before
    // anything is made.
    std::optional<FolderFill::Survey> survey;
    if (options.sourceFolder)
        survey = FolderFill::survey(*options.sourceFolder);

    SecretBuffer passphrase(4096), password(4096), recoveryKey(4096);
    readPassphraseLine(STDIN_FILENO, passphrase);
    if (options.keyslots) {
        readPassphraseLine(STDIN_FILENO, password);
        readPassphraseLine(STDIN_FILENO, recoveryKey);
    }

    NewImage image(options.imagePath);
    if (flock(image.fd(), LOCK_EX | LOCK_NB) != 0)
        throwErrno("Couldn't lock " + options.imagePath, ExitCode::AlreadyAttached);
    // A sparse file: the nominal size costs disk space only as it fills.
    if (ftruncate(image.fd(), static_cast<off_t>(options.sizeBytes)) != 0)
        throwErrno("Couldn't size " + options.imagePath);

    SecretBuffer volumeKey(XtsCipher::keySize);
    volumeKey.resize(XtsCipher::keySize);
    if (RAND_bytes(volumeKey.data(), static_cast<int>(volumeKey.size())) != 1)
        throw ToolFailure(ExitCode::Failure, "Couldn't get random bytes for the volume key");
    const std::string device = "/proc/self/fd/" + std::to_string(image.fd());
    const LuksContainer::Layout layout = LuksContainer::format(
        device, {passphrase, options.keyslots ? &password : nullptr, options.keyslots ? &recoveryKey : nullptr},
        volumeKey, options.sizeBytes);
    password.wipe();
    recoveryKey.wipe();
    checkInterrupted();

    // mkfs writes through our own block export, so the filesystem's
    // plaintext never touches the disk.
    XtsCipher cipher(volumeKey.data());
    const std::string work = RuntimeDir::makeAttachmentDir("create-");
    TreeRemover removeWork(work);
    // Held until we exit: a sweep takes down the export of a create that
    // was killed, and only of one.
    RuntimeDir::hold(work);
    const std::string exportDir = work + "/" + Messages::exportDirName;
    if (mkdir(exportDir.c_str(), 0700) != 0)
        throwErrno("Couldn't create " + exportDir);
    {
        BlockExport blockExport(image.fd(), layout, cipher);
        blockExport.mount(exportDir);
        // No metadata checksums: fuse2fs computes crc32c in software over a
        // whole 4 KiB block for every metadata block it reads or writes, and
        // once a file has more extents than its inode holds (from about
        // 450 MiB on), that is several blocks for every 4 KiB of data written:
        // a 1.2 GB file took 18.5 s to write instead of 10.2 s. uninit_bg
        // keeps the group descriptors checksummed and lets mkfs leave the
        // inode tables unwritten, so the image stays sparse.
        //
        // One inode per 8 KiB: the engine sizes images for folders of many
        // small files by that room per entry.
        //
        // With a folder, mkfs copies it in as it makes the filesystem: no
        // fuse2fs in the way, whose per-request cost makes copying through a
        // mount several times slower.
        std::vector<std::string> mkfs{"mkfs.ext4", "-q", "-F", "-m", reservedPercent(layout.payloadSize), "-b", "4096",
                                      "-i", "8192", "-O", "^metadata_csum,uninit_bg",
                                      "-E", "root_owner=" + std::to_string(getuid()) + ":" + std::to_string(getgid()) + ",nodiscard"};
        const std::string label = Ext4Superblock::truncateLabel(options.volumeName);
        if (!label.empty()) {
            mkfs.push_back("-L");
            mkfs.push_back(label);
        }
        if (options.sourceFolder) {
            mkfs.push_back("-d");
            mkfs.push_back(*options.sourceFolder);
        }
        mkfs.push_back(blockExport.diskPath());
        const Subprocess::Result made = Subprocess::run(mkfs, &mkfsRun);
        checkInterrupted();
        checkWrites(blockExport);
        if (made.status != 0 && options.sourceFolder) {
            // mkfs names only the last part of an entry's path.
            const std::string unreadable = FolderFill::firstUnreadable(*options.sourceFolder);
            throw ToolFailure(ExitCode::SourceFailed, unreadable.empty()
                                                          ? "Couldn't copy the folder in: " + Subprocess::describe(made)
                                                          : "Couldn't copy the folder in: " + unreadable);
        }
        if (made.status != 0)
            throw ToolFailure(ExitCode::Failure, "Couldn't make the filesystem: " + Subprocess::describe(made));
        const std::string disk = blockExport.diskPath();
        if (survey)
            Subprocess::inChild([&] {
                FolderFill::mend(disk, *options.sourceFolder, *survey);
                return std::string();
            });
        else
            Subprocess::inChild([&] {
                FolderFill::removeLostFound(disk);
                return std::string();
            });
        checkInterrupted();
        std::string error;
        if (!blockExport.unmount(false, error) && !blockExport.unmount(true, error)) {
            checkWrites(blockExport);
            throw ToolFailure(ExitCode::Failure, "Couldn't finish the image: " + error);
        }
        checkWrites(blockExport);
    }
    // Last, once nothing writes through the export any more: below the
    // superblock, where mkfs has just cleared the sector.
    VaultRecord::write(image.fd(), layout, volumeKey, passphrase);
    if (fsync(image.fd()) != 0) {
        if (errno == ENOSPC || errno == EDQUOT)
            diskFull(errno);
        throwErrno("Couldn't write " + options.imagePath + " to disk");
    }
    syncParentDirectory(options.imagePath);
    checkInterrupted();
    image.keep();
    if (options.plist) {
        const std::string uuid = LuksContainer::readHeader(image.fd()).uuid;
        const std::string copy = HeaderBackup::make(volumeKey, passphrase, uuid, layout.payloadOffset);
        std::printf("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                    "\t<key>uuid</key>\n\t<string>%s</string>\n\t<key>header-backup</key>\n\t<string>%s</string>\n"
                    "</dict>\n</plist>\n",
                    uuid.c_str(), copy.c_str());
        std::fflush(stdout);
    }
    return ExitCode::Ok;
}
