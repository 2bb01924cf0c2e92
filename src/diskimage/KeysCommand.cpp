// The commands that work on an image's keys: checkpass, inspect, addpass,
// prunepass and repair. The secrets arrive on standard input, one a line;
// what a caller must learn comes back as a property list on standard output.

#include "Commands.h"

#include "Ext4Superblock.h"
#include "KeyCopies.h"
#include "LuksContainer.h"
#include "SecretBuffer.h"
#include "ToolFailure.h"
#include "XtsCipher.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using LuksContainer::Slots;

// A flat XML property list, written by hand so that a secret among the
// values goes from its locked buffer straight to the pipe.
class PlistOut {
public:
    void string(const std::string &key, std::string_view value) { add(key, "<string>" + escaped(value) + "</string>"); }
    void number(const std::string &key, std::uint64_t value)
    {
        add(key, "<integer>" + std::to_string(value) + "</integer>");
    }
    void flag(const std::string &key, bool value) { add(key, value ? "<true/>" : "<false/>"); }
    // The vault passphrase is base64 text: nothing in it needs escaping.
    void secret(const std::string &key, const SecretBuffer &value) { m_secrets.emplace_back(key, &value); }

    void print() const
    {
        std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" + m_body;
        std::fwrite(head.data(), 1, head.size(), stdout);
        for (const auto &[key, value] : m_secrets) {
            const std::string open = "\t<key>" + key + "</key>\n\t<string>";
            std::fwrite(open.data(), 1, open.size(), stdout);
            std::fwrite(value->data(), 1, value->size(), stdout);
            std::fputs("</string>\n", stdout);
        }
        std::fputs("</dict>\n</plist>\n", stdout);
        std::fflush(stdout);
    }

private:
    void add(const std::string &key, const std::string &value) { m_body += "\t<key>" + key + "</key>\n\t" + value + "\n"; }
    static std::string escaped(std::string_view text)
    {
        std::string out;
        for (const char c : text) {
            if (c == '&')
                out += "&amp;";
            else if (c == '<')
                out += "&lt;";
            else if (c == '>')
                out += "&gt;";
            else
                out += c;
        }
        return out;
    }

    std::string m_body;
    std::vector<std::pair<std::string, const SecretBuffer *>> m_secrets;
};

Slots slotsNamed(const std::string &name)
{
    if (name == "vault")
        return Slots::vault;
    if (name == "password")
        return Slots::password;
    if (name == "recovery")
        return Slots::recovery;
    return Slots::any;
}

// The image, open for a change to its header (the header may be the
// damaged part, so it isn't looked at here); closed when it goes.
class ImageFile {
public:
    ImageFile(const std::string &path, int flags) : m_fd(open(path.c_str(), flags | O_CLOEXEC))
    {
        if (m_fd < 0)
            throwErrno("Couldn't open the image " + path, ExitCode::ImageUnreadable);
        struct stat st {};
        if (fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            close(m_fd);
            throw ToolFailure(ExitCode::ImageUnreadable, "The image " + path + " is not a regular file");
        }
    }
    ~ImageFile() { close(m_fd); }
    ImageFile(const ImageFile &) = delete;
    ImageFile &operator=(const ImageFile &) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
};

bool holdsExclusively(int fd) { return flock(fd, LOCK_EX | LOCK_NB) == 0; }

void syncImage(int fd, const std::string &path)
{
    if (fdatasync(fd) != 0)
        throwErrno("Couldn't write the header of " + path + " to disk");
}

// While a header is rewritten, a signal waits until it is done: a header cut
// off half-way opens with nothing.
class SignalsHeld {
public:
    SignalsHeld()
    {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : {SIGINT, SIGTERM, SIGHUP})
            sigaddset(&set, sig);
        sigprocmask(SIG_BLOCK, &set, &m_old);
    }
    ~SignalsHeld() { sigprocmask(SIG_SETMASK, &m_old, nullptr); }

private:
    sigset_t m_old;
};

// Whether the volume key decrypts this image's volume: the vault record
// names the same vault passphrase, or (for an item made before there was a
// record) an ext4 superblock appears where the primary or the first backup
// one lies.
bool keyFitsVolume(int fd, const LuksContainer::Layout &layout, const SecretBuffer &volumeKey,
                   const SecretBuffer &vaultPassphrase)
{
    SecretBuffer recorded(4096);
    if (VaultRecord::read(fd, layout, volumeKey, recorded))
        return recorded.size() == vaultPassphrase.size() &&
               CRYPTO_memcmp(recorded.data(), vaultPassphrase.data(), recorded.size()) == 0;
    XtsCipher cipher(volumeKey.data());
    // ext4 with 4 KiB blocks keeps its first backup at the start of group 1.
    for (const std::uint64_t at : {Ext4Superblock::offset, std::uint64_t(32768) * 4096}) {
        if (at + Ext4Superblock::size > layout.payloadSize)
            continue;
        unsigned char raw[Ext4Superblock::size];
        if (pread(fd, raw, sizeof raw, static_cast<off_t>(layout.payloadOffset + at)) != static_cast<ssize_t>(sizeof raw) ||
            !cipher.decrypt(raw, sizeof raw / XtsCipher::sectorSize, at / XtsCipher::sectorSize))
            continue;
        const Ext4Superblock superblock = Ext4Superblock::parse(raw);
        if (superblock.valid && superblock.blockSize == 4096 && superblock.blocks > 0)
            return true;
    }
    return false;
}

LuksContainer::Layout layoutAt(int fd, std::uint64_t payloadOffset)
{
    struct stat st {};
    if (fstat(fd, &st) != 0)
        throwErrno("Couldn't inspect the image", ExitCode::ImageUnreadable);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (payloadOffset == 0 || payloadOffset % XtsCipher::sectorSize != 0 || payloadOffset >= size)
        throw ToolFailure(ExitCode::BackupMismatch, "The header's copy doesn't fit this image: its data would start "
                                                    "beyond the end of the file");
    return {payloadOffset, (size - payloadOffset) / XtsCipher::sectorSize * XtsCipher::sectorSize};
}

// Keeps the bytes before the payload as they are now, for whoever wants to
// look at a damaged header later: written whole beside, then named.
void saveHeader(int fd, std::uint64_t size, const std::string &path)
{
    std::string bytes(size, '\0');
    if (pread(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
        throwErrno("Couldn't read the damaged header");
    const std::string temporary = path + ".new";
    const int out = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0)
        throwErrno("Couldn't keep the damaged header in " + path);
    const bool written = write(out, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && fsync(out) == 0;
    const int error = errno;
    close(out);
    if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
        const int why = written ? errno : error;
        unlink(temporary.c_str());
        errno = why;
        throwErrno("Couldn't keep the damaged header in " + path);
    }
    syncParentDirectory(path);
}

} // namespace

int runCheck(const CheckOptions &options)
{
    // Every buffer is wiped when it goes, on every way out.
    SecretBuffer passphrase(4096);
    readPassphraseLine(STDIN_FILENO, passphrase);
    const int imageFd = openImage(options.imagePath, false);
    SecretBuffer volumeKey(XtsCipher::keySize);
    int slot = -1;
    const LuksContainer::Layout layout =
        LuksContainer::unlock(imageFd, passphrase, volumeKey, slotsNamed(options.keyslot), &slot);
    if (options.plist) {
        PlistOut out;
        const LuksContainer::Header header = LuksContainer::readHeader(imageFd);
        out.string("uuid", header.uuid);
        out.number("keyslot", static_cast<std::uint64_t>(slot));
        // Through any other keyslot, the way back to the vault passphrase
        // (and so to a key file) is the record in the volume, provided it
        // opens the vault keyslot as it should.
        SecretBuffer vault(4096);
        SecretBuffer check(XtsCipher::keySize);
        const SecretBuffer *known = slot == LuksContainer::vaultSlot ? &passphrase : nullptr;
        if (!known && VaultRecord::read(imageFd, layout, volumeKey, vault)) {
            try {
                LuksContainer::unlock(imageFd, vault, check, Slots::vault);
                known = &vault;
                out.secret("vault-passphrase", vault);
            } catch (const ToolFailure &) {
                // A record the header doesn't agree with is no way back.
            }
        }
        if (known)
            out.string("header-backup", HeaderBackup::make(volumeKey, *known, header.uuid, layout.payloadOffset));
        out.print();
    }
    close(imageFd);
    return ExitCode::Ok;
}

int runInspect(const InspectOptions &options)
{
    const ImageFile image(options.imagePath, O_RDONLY);
    const int fd = image.fd();
    const LuksContainer::Header header = LuksContainer::readHeader(fd);
    PlistOut out;
    out.string("uuid", header.uuid);
    out.flag("password-keyslot", header.hasPasswordSlot());
    out.flag("recovery-keyslot", header.active[LuksContainer::recoverySlot]);
    out.number("payload-offset", header.payloadOffset);
    out.print();
    return ExitCode::Ok;
}

int runAddPass(const AddPassOptions &options)
{
    SecretBuffer vault(4096), password(4096), recoveryKey(4096);
    readPassphraseLine(STDIN_FILENO, vault);
    readPassphraseLine(STDIN_FILENO, password);
    readSecretLine(STDIN_FILENO, recoveryKey);
    const ImageFile image(options.imagePath, O_RDWR);
    const int fd = image.fd();
    SecretBuffer volumeKey(XtsCipher::keySize);
    const LuksContainer::Layout layout = LuksContainer::unlock(fd, vault, volumeKey, Slots::vault);

    const SignalsHeld held;
    // An item made before the header held more than the vault passphrase
    // gets the rest now: the recovery key's keyslot, and the record that
    // leads back from either. The record goes into the volume itself, so
    // only while nothing serves the volume.
    if (recoveryKey.size() > 0)
        LuksContainer::addRecoveryKey(fd, volumeKey, recoveryKey);
    SecretBuffer recorded(4096);
    if (!VaultRecord::read(fd, layout, volumeKey, recorded) && holdsExclusively(fd))
        VaultRecord::write(fd, layout, volumeKey, vault);
    const int slot = LuksContainer::addPassword(fd, volumeKey, password);
    syncImage(fd, options.imagePath);

    PlistOut out;
    const std::string uuid = LuksContainer::readHeader(fd).uuid;
    out.string("uuid", uuid);
    out.number("keyslot", static_cast<std::uint64_t>(slot));
    out.string("header-backup", HeaderBackup::make(volumeKey, vault, uuid, layout.payloadOffset));
    out.print();
    return ExitCode::Ok;
}

int runPrunePass(const PrunePassOptions &options)
{
    SecretBuffer vault(4096);
    readPassphraseLine(STDIN_FILENO, vault);
    const ImageFile image(options.imagePath, O_RDWR);
    const int fd = image.fd();
    // Only whoever can open the image may take keyslots from it.
    SecretBuffer volumeKey(XtsCipher::keySize);
    LuksContainer::unlock(fd, vault, volumeKey, Slots::vault);
    const SignalsHeld held;
    if (options.keep >= 0)
        LuksContainer::removePasswordsBut(fd, options.keep);
    else
        LuksContainer::removePassword(fd, options.drop);
    syncImage(fd, options.imagePath);
    return ExitCode::Ok;
}

int runRepair(const RepairOptions &options)
{
    SecretBuffer backup(4096), vault(4096), password(4096), recoveryKey(4096);
    readPassphraseLine(STDIN_FILENO, backup);
    readPassphraseLine(STDIN_FILENO, vault);
    readSecretLine(STDIN_FILENO, password);
    readSecretLine(STDIN_FILENO, recoveryKey);
    const ImageFile image(options.imagePath, options.check ? O_RDONLY : O_RDWR);
    const int fd = image.fd();
    if (!options.check && !holdsExclusively(fd))
        throw ToolFailure(ExitCode::AlreadyAttached, "The image " + options.imagePath + " is attached");

    SecretBuffer volumeKey(XtsCipher::keySize);
    const HeaderBackup::Contents copy = HeaderBackup::open(std::string(backup.view()), vault, volumeKey);
    const LuksContainer::Layout layout = layoutAt(fd, copy.payloadOffset);
    if (!keyFitsVolume(fd, layout, volumeKey, vault))
        throw ToolFailure(ExitCode::BackupMismatch,
                          "The header's copy doesn't fit this image: its key doesn't decrypt the volume");
    PlistOut out;
    out.string("uuid", copy.uuid);
    if (options.check) {
        out.print();
        return ExitCode::Ok;
    }

    const std::string header = LuksContainer::buildHeader(
        {vault, password.size() ? &password : nullptr, recoveryKey.size() ? &recoveryKey : nullptr}, volumeKey,
        copy.uuid, copy.payloadOffset);
    {
        const SignalsHeld held;
        if (options.saveHeader)
            saveHeader(fd, copy.payloadOffset, *options.saveHeader);
        if (pwrite(fd, header.data(), header.size(), 0) != static_cast<ssize_t>(header.size()))
            throwErrno("Couldn't write the rebuilt header");
        syncImage(fd, options.imagePath);
    }
    SecretBuffer opened(XtsCipher::keySize);
    LuksContainer::unlock(fd, vault, opened, Slots::vault);
    if (opened.size() != volumeKey.size() || CRYPTO_memcmp(opened.data(), volumeKey.data(), opened.size()) != 0)
        throw ToolFailure(ExitCode::Failure, "The rebuilt header gives another key");
    out.print();
    return ExitCode::Ok;
}
