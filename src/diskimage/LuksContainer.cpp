/*
 * Reads, writes and edits LUKS1 headers, with libcryptsetup doing the cryptography. readHeader
 * parses the raw bytes without the library and refuses costly stretching; work on an existing
 * header passes through it, by way of loadDevice, before the library derives a key. format starts
 * from nothing instead, and buildHeader runs it on a file in memory and puts the result through
 * unlock. No state is kept between calls: each opens its own library handle from the caller's
 * descriptor or path.
 */
#include "LuksContainer.h"

#include "ToolFailure.h"
#include "XtsCipher.h"

#include <libcryptsetup.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace LuksContainer {

namespace {

using Device = std::unique_ptr<crypt_device, decltype(&crypt_free)>;

// libcryptsetup prints its own messages to stderr by default; ours say it
// once, in our words.
void quietLog(int, const char *, void *) {}

// The library takes a path, not a descriptor. This one leads back to the very file fd has open, a
// memfd included, but only while fd stays open in this process.
std::string fdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

Device openDevice(const std::string &devicePath)
{
    crypt_device *cd = nullptr;
    const int r = crypt_init(&cd, devicePath.c_str());
    if (r < 0) {
        errno = -r;
        throwErrno("Couldn't open the image", ExitCode::ImageUnreadable);
    }
    crypt_set_log_callback(cd, quietLog, nullptr);
    return Device(cd, crypt_free);
}

[[noreturn]] void failed(const std::string &what, int r)
{
    throw ToolFailure(ExitCode::Failure, what + ": " + std::strerror(-r));
}

// The header, read and checked by us first: libcryptsetup derives keys as
// the header says, however long that takes, and can't be stopped meanwhile.
Device loadDevice(int imageFd)
{
    readHeader(imageFd);
    Device cd = openDevice(fdPath(imageFd));
    if (crypt_load(cd.get(), CRYPT_LUKS1, nullptr) < 0)
        throw ToolFailure(ExitCode::NotContainer, "The file is not a LUKS1 container");
    if (std::strcmp(crypt_get_cipher(cd.get()), "aes") != 0 ||
        std::strcmp(crypt_get_cipher_mode(cd.get()), "xts-plain64") != 0 ||
        crypt_get_volume_key_size(cd.get()) != static_cast<int>(XtsCipher::keySize))
        throw ToolFailure(ExitCode::NotContainer,
                          std::string("Unsupported encryption ") + crypt_get_cipher(cd.get()) + "-" +
                              crypt_get_cipher_mode(cd.get()) + ": only aes-xts-plain64 with a 512-bit key");
    return cd;
}

void setIterations(crypt_device *cd, std::uint32_t iterations)
{
    crypt_pbkdf_type pbkdf{};
    pbkdf.type = CRYPT_KDF_PBKDF2;
    pbkdf.hash = "sha256";
    pbkdf.iterations = iterations;
    // Without this flag the library would time the machine and pick a count of its own; with it
    // the keyslot gets exactly the iterations asked for.
    pbkdf.flags = CRYPT_PBKDF_NO_BENCHMARK;
    if (crypt_set_pbkdf_type(cd, &pbkdf) < 0)
        throw ToolFailure(ExitCode::Failure, "Couldn't set the keyslot's key stretching");
}

void addSlot(crypt_device *cd, int slot, std::uint32_t iterations, const SecretBuffer &volumeKey,
             const SecretBuffer &passphrase)
{
    // Set anew for each slot, because the handle remembers it: after the vault's 1000 rounds a
    // typed password would otherwise be stretched just as little.
    setIterations(cd, iterations);
    const int r = crypt_keyslot_add_by_volume_key(cd, slot, reinterpret_cast<const char *>(volumeKey.data()),
                                                  volumeKey.size(), reinterpret_cast<const char *>(passphrase.data()),
                                                  passphrase.size());
    if (r < 0)
        failed("Couldn't add the keyslot", r);
}

void addSlots(crypt_device *cd, const Passphrases &passphrases, const SecretBuffer &volumeKey)
{
    addSlot(cd, vaultSlot, vaultSlotIterations, volumeKey, passphrases.vault);
    if (passphrases.password)
        addSlot(cd, 1, typedSlotIterations, volumeKey, *passphrases.password);
    if (passphrases.recoveryKey)
        addSlot(cd, recoverySlot, typedSlotIterations, volumeKey, *passphrases.recoveryKey);
}

Layout layoutOf(crypt_device *cd, std::uint64_t fileSize)
{
    Layout layout;
    layout.payloadOffset = crypt_get_data_offset(cd) * 512;
    // Refusing an offset at or past the end also keeps the unsigned subtraction below from
    // wrapping round to a huge size.
    if (layout.payloadOffset == 0 || layout.payloadOffset >= fileSize)
        throw ToolFailure(ExitCode::NotContainer, "The image has no room for its data");
    // Dividing and multiplying drops an incomplete last sector: with sectors of 512 bytes, 1300
    // bytes of payload would count as 1024.
    layout.payloadSize = (fileSize - layout.payloadOffset) / XtsCipher::sectorSize * XtsCipher::sectorSize;
    return layout;
}

std::uint64_t sizeOf(int fd)
{
    struct stat st {};
    if (fstat(fd, &st) != 0)
        throwErrno("Couldn't inspect the image", ExitCode::ImageUnreadable);
    return static_cast<std::uint64_t>(st.st_size);
}

// The casts matter: an unsigned char is promoted to int, which a first byte of 0x80 or more,
// shifted by 24, would overflow. The bytes 00 AC 71 F3 give 0x00AC71F3, which is slotEnabled.
std::uint32_t be32(const unsigned char *p)
{
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

// True for 1 and 3 to 7, in use or not. The range isn't checked, so -1 or 8 would pass: callers
// bound the slot themselves.
bool isPasswordSlot(int slot) { return slot != vaultSlot && slot != recoverySlot; }

// The layout of a LUKS1 header (all numbers big-endian).
constexpr std::size_t headerSize = 592;
constexpr std::size_t versionAt = 6, payloadOffsetAt = 104, digestIterationsAt = 164, uuidAt = 168,
                      uuidSize = 40, slotsAt = 208, slotSize = 48;
constexpr std::uint32_t slotEnabled = 0x00AC71F3;

} // namespace

bool Header::hasPasswordSlot() const
{
    for (int slot = 0; slot < slotCount; ++slot)
        if (active[slot] && isPasswordSlot(slot))
            return true;
    return false;
}

Header readHeader(int imageFd)
{
    unsigned char raw[headerSize];
    static const unsigned char magic[6] = {'L', 'U', 'K', 'S', 0xBA, 0xBE};
    // pread leaves the position of the caller's descriptor alone. A file shorter than the header
    // gives a short read and is refused like one with the wrong magic.
    if (pread(imageFd, raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw) ||
        std::memcmp(raw, magic, sizeof magic) != 0 || raw[versionAt] != 0 || raw[versionAt + 1] != 1)
        throw ToolFailure(ExitCode::NotContainer, "The file is not a LUKS1 container");
    Header header;
    // Widened before the multiplication, since from 8388608 sectors on the product no longer fits
    // 32 bits.
    header.payloadOffset = static_cast<std::uint64_t>(be32(raw + payloadOffsetAt)) * 512;
    header.digestIterations = be32(raw + digestIterationsAt);
    const char *uuid = reinterpret_cast<const char *>(raw + uuidAt);
    // The field may fill all its 40 bytes without a closing NUL, so the length is bounded.
    header.uuid.assign(uuid, strnlen(uuid, uuidSize));
    std::string excessive;
    if (header.digestIterations > maxIterations)
        excessive = std::to_string(header.digestIterations) + " rounds of key stretching for its key digest";
    for (int slot = 0; slot < slotCount; ++slot) {
        const unsigned char *entry = raw + slotsAt + slot * slotSize;
        header.active[slot] = be32(entry) == slotEnabled;
        header.iterations[slot] = be32(entry + 4);
        // The count of an inactive keyslot is ignored, as no key is derived from it. The first
        // excess found is the one reported, the digest's before any keyslot's.
        if (header.active[slot] && header.iterations[slot] > maxIterations && excessive.empty())
            excessive = std::to_string(header.iterations[slot]) + " rounds of key stretching in keyslot " +
                        std::to_string(slot);
    }
    if (!excessive.empty())
        throw ToolFailure(ExitCode::HeaderRefused,
                          "The image's header asks for " + excessive + ", more than LatchKeep ever writes (at most " +
                              std::to_string(maxIterations) +
                              "): it is damaged, or was made to keep an unlock busy for hours");
    return header;
}

Layout format(const std::string &devicePath, const Passphrases &passphrases, const SecretBuffer &volumeKey,
              std::uint64_t fileSize, const std::string &uuid, std::uint64_t payloadOffset)
{
    Device cd = openDevice(devicePath);
    // The digest of the volume key gets the short stretching too: the key
    // is random, and a long one would only slow every unlock.
    setIterations(cd.get(), vaultSlotIterations);
    crypt_params_luks1 params{};
    params.hash = "sha256";
    params.data_alignment = payloadOffset / 512;
    int r = crypt_format(cd.get(), CRYPT_LUKS1, "aes", "xts-plain64", uuid.empty() ? nullptr : uuid.c_str(),
                         reinterpret_cast<const char *>(volumeKey.data()), volumeKey.size(), &params);
    if (r < 0)
        failed("Couldn't write the LUKS header", r);
    const Layout layout = layoutOf(cd.get(), fileSize);
    // data_alignment is an alignment, not a position: when the keyslots need more room than
    // payloadOffset, the library moves the data on to a later multiple. Such a header would not
    // match a payload already in place, so it is refused before any keyslot is added.
    if (payloadOffset && layout.payloadOffset != payloadOffset)
        throw ToolFailure(ExitCode::Failure, "Couldn't rebuild the header: its data would start at byte " +
                                                 std::to_string(layout.payloadOffset) + " instead of " +
                                                 std::to_string(payloadOffset));
    addSlots(cd.get(), passphrases, volumeKey);
    return layout;
}

// uuid and payloadOffset have to be the image's real ones: for an empty uuid format has the
// library generate another, which the comparison near the end refuses, and the offset is the
// length of the result.
std::string buildHeader(const Passphrases &passphrases, const SecretBuffer &volumeKey, const std::string &uuid,
                        std::uint64_t payloadOffset)
{
    // In memory: nothing of the new header reaches a disk until it has
    // been checked.
    const int fd = memfd_create("latchkeep-header", MFD_CLOEXEC);
    if (fd < 0)
        throwErrno("Couldn't make room for the new header");
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    // The extra MiB takes the place of the payload: layoutOf refuses a file that ends where its
    // data would begin.
    const std::uint64_t size = payloadOffset + 1024 * 1024;
    if (ftruncate(fd, static_cast<off_t>(size)) != 0)
        throwErrno("Couldn't make room for the new header");
    format(fdPath(fd), passphrases, volumeKey, size, uuid, payloadOffset);

    SecretBuffer opened(XtsCipher::keySize);
    const auto check = [&](const SecretBuffer &passphrase, Slots slots) {
        // Naming the kind of keyslot proves that each passphrase opens its own, which a try on any
        // keyslot would not.
        unlock(fd, passphrase, opened, slots);
        if (opened.size() != volumeKey.size() || std::memcmp(opened.data(), volumeKey.data(), opened.size()) != 0)
            throw ToolFailure(ExitCode::Failure, "The rebuilt header gives another key");
    };
    check(passphrases.vault, Slots::vault);
    if (passphrases.password)
        check(*passphrases.password, Slots::password);
    if (passphrases.recoveryKey)
        check(*passphrases.recoveryKey, Slots::recovery);
    if (readHeader(fd).uuid != uuid)
        throw ToolFailure(ExitCode::Failure, "The rebuilt header has another UUID");

    std::string bytes(payloadOffset, '\0');
    if (pread(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
        throwErrno("Couldn't read the new header back");
    return bytes;
}

Layout unlock(int imageFd, const SecretBuffer &passphrase, SecretBuffer &volumeKey, Slots slots, int *openedSlot)
{
    const Header header = readHeader(imageFd);
    Device cd = loadDevice(imageFd);
    const auto tryOn = [&](int slot) {
        // Goes in as the room in the buffer and comes back as the length of the key, so the caller
        // has to give volumeKey enough capacity beforehand.
        std::size_t keySize = volumeKey.capacity();
        const int r = crypt_volume_key_get(cd.get(), slot, volumeKey.chars(), &keySize,
                                           reinterpret_cast<const char *>(passphrase.data()), passphrase.size());
        if (r >= 0) {
            volumeKey.resize(keySize);
            if (openedSlot)
                *openedSlot = r;
        } else if (r != -EPERM && r != -ENOENT) {
            // -EPERM and -ENOENT only mean that the passphrase opens nothing here: they return
            // false, and the password loop goes on to its next slot. Other errors end the search.
            failed("Couldn't open the keyslot", r);
        }
        return r >= 0;
    };
    bool opened = false;
    switch (slots) {
    case Slots::any:
        opened = tryOn(CRYPT_ANY_SLOT);
        break;
    case Slots::vault:
        opened = header.active[vaultSlot] && tryOn(vaultSlot);
        break;
    case Slots::recovery:
        opened = header.active[recoverySlot] && tryOn(recoverySlot);
        break;
    case Slots::password:
        for (int slot = 0; slot < slotCount && !opened; ++slot)
            opened = header.active[slot] && isPasswordSlot(slot) && tryOn(slot);
        break;
    }
    if (!opened)
        throw ToolFailure(ExitCode::WrongPassphrase, "Authentication error: wrong passphrase");
    return layoutOf(cd.get(), sizeOf(imageFd));
}

int addPassword(int imageFd, const SecretBuffer &volumeKey, const SecretBuffer &password)
{
    const Header header = readHeader(imageFd);
    int slot = 0;
    // Goes through 1, 3, 4, 5, 6 and 7 in that order: with 1 and 3 active the password lands in 4,
    // and with all six active the loop ends at slotCount.
    while (slot < slotCount && (!isPasswordSlot(slot) || header.active[slot]))
        ++slot;
    if (slot == slotCount)
        throw ToolFailure(ExitCode::Failure, "The header has no free keyslot for a new password");
    Device cd = loadDevice(imageFd);
    addSlot(cd.get(), slot, typedSlotIterations, volumeKey, password);
    return slot;
}

void addRecoveryKey(int imageFd, const SecretBuffer &volumeKey, const SecretBuffer &recoveryKey)
{
    // An active recovery keyslot is left as it is, whichever key it opens with; the one passed in
    // is then not added.
    if (readHeader(imageFd).active[recoverySlot])
        return;
    Device cd = loadDevice(imageFd);
    addSlot(cd.get(), recoverySlot, typedSlotIterations, volumeKey, recoveryKey);
}

namespace {

void requirePasswordSlot(const Header &header, int slot)
{
    // The range comes first so that header.active isn't read out of bounds. parsePrunePass accepts
    // 0 and 2; this check does not.
    if (slot < 0 || slot >= slotCount || !isPasswordSlot(slot) || !header.active[slot])
        throw ToolFailure(ExitCode::Usage, "Keyslot " + std::to_string(slot) + " holds no password");
}

void destroySlot(crypt_device *cd, int slot)
{
    if (const int r = crypt_keyslot_destroy(cd, slot); r < 0)
        failed("Couldn't remove the old password's keyslot", r);
}

} // namespace

void removePasswordsBut(int imageFd, int keep)
{
    const Header header = readHeader(imageFd);
    // Checked before anything is destroyed: a keep that holds no password would cost the user
    // every password.
    requirePasswordSlot(header, keep);
    Device cd = loadDevice(imageFd);
    for (int slot = 0; slot < slotCount; ++slot)
        if (slot != keep && header.active[slot] && isPasswordSlot(slot))
            destroySlot(cd.get(), slot);
}

void removePassword(int imageFd, int slot)
{
    requirePasswordSlot(readHeader(imageFd), slot);
    Device cd = loadDevice(imageFd);
    destroySlot(cd.get(), slot);
}

} // namespace LuksContainer
