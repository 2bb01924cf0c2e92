/*
 * Writes and opens LUKS1 headers through libcryptsetup, and reports where in the file the
 * encrypted data lies. format stores a given volume key behind a passphrase; unlock first checks
 * that the cipher is the one expected, then recovers that key into the caller's buffer. Both open
 * their own handle with openDevice, which is freed on return or throw, and end in layoutOf, which
 * derives the Layout from the header's data offset and the file size.
 */
#include "LuksContainer.h"

#include "ToolFailure.h"
#include "XtsCipher.h"

#include <libcryptsetup.h>

#include <cstring>
#include <memory>
#include <sys/stat.h>

namespace LuksContainer {

namespace {

constexpr std::uint32_t keyslotIterations = 1000;

using Device = std::unique_ptr<crypt_device, decltype(&crypt_free)>;

// libcryptsetup prints its own messages to stderr by default; ours say it
// once, in our words.
void quietLog(int, const char *, void *) {}

Device openDevice(const std::string &devicePath)
{
    crypt_device *cd = nullptr;
    const int r = crypt_init(&cd, devicePath.c_str());
    if (r < 0) {
        // libcryptsetup returns negative errno values and throwErrno takes no code, so the value
        // goes into errno first.
        errno = -r;
        throwErrno("Couldn't open the image", ExitCode::ImageUnreadable);
    }
    crypt_set_log_callback(cd, quietLog, nullptr);
    return Device(cd, crypt_free);
}

Layout layoutOf(crypt_device *cd, std::uint64_t fileSize)
{
    Layout layout;
    // The library counts in 512-byte sectors: 4096 becomes 2097152 bytes.
    layout.payloadOffset = crypt_get_data_offset(cd) * 512;
    // Checked before the subtraction below, which would wrap around if the offset were past the
    // end of the file.
    if (layout.payloadOffset == 0 || layout.payloadOffset >= fileSize)
        throw ToolFailure(ExitCode::NotContainer, "The image has no room for its data");
    // Rounds down to whole cipher sectors: with sectors of 512 bytes, 1300 remaining bytes give
    // 1024.
    layout.payloadSize = (fileSize - layout.payloadOffset) / XtsCipher::sectorSize * XtsCipher::sectorSize;
    return layout;
}

} // namespace

Layout format(const std::string &devicePath, const SecretBuffer &passphrase, const SecretBuffer &volumeKey,
              std::uint64_t fileSize)
{
    Device cd = openDevice(devicePath);
    crypt_pbkdf_type pbkdf{};
    pbkdf.type = CRYPT_KDF_PBKDF2;
    pbkdf.hash = "sha256";
    pbkdf.iterations = keyslotIterations;
    // Makes the library take the iteration count as given instead of timing this machine.
    pbkdf.flags = CRYPT_PBKDF_NO_BENCHMARK;
    if (crypt_set_pbkdf_type(cd.get(), &pbkdf) < 0)
        throw ToolFailure(ExitCode::Failure, "Couldn't set the keyslot's key stretching");
    crypt_params_luks1 params{};
    params.hash = "sha256";
    int r = crypt_format(cd.get(), CRYPT_LUKS1, "aes", "xts-plain64", nullptr,
                         reinterpret_cast<const char *>(volumeKey.data()), volumeKey.size(), &params);
    if (r < 0)
        throw ToolFailure(ExitCode::Failure, std::string("Couldn't write the LUKS header: ") + std::strerror(-r));
    // The new header has no keyslot yet that could authorise adding one, so the volume key itself
    // does.
    r = crypt_keyslot_add_by_volume_key(cd.get(), 0, reinterpret_cast<const char *>(volumeKey.data()),
                                        volumeKey.size(), reinterpret_cast<const char *>(passphrase.data()),
                                        passphrase.size());
    if (r < 0)
        throw ToolFailure(ExitCode::Failure, std::string("Couldn't add the keyslot: ") + std::strerror(-r));
    return layoutOf(cd.get(), fileSize);
}

Layout unlock(const std::string &devicePath, const SecretBuffer &passphrase, SecretBuffer &volumeKey,
              std::uint64_t fileSize)
{
    Device cd = openDevice(devicePath);
    if (crypt_load(cd.get(), CRYPT_LUKS1, nullptr) < 0)
        throw ToolFailure(ExitCode::NotContainer, "The file is not a LUKS1 container");
    // Tested before the passphrase, so an unsupported image is reported as such whatever
    // passphrase came with it.
    if (std::strcmp(crypt_get_cipher(cd.get()), "aes") != 0 ||
        std::strcmp(crypt_get_cipher_mode(cd.get()), "xts-plain64") != 0 ||
        crypt_get_volume_key_size(cd.get()) != static_cast<int>(XtsCipher::keySize))
        throw ToolFailure(ExitCode::NotContainer,
                          std::string("Unsupported encryption ") + crypt_get_cipher(cd.get()) + "-" +
                              crypt_get_cipher_mode(cd.get()) + ": only aes-xts-plain64 with a 512-bit key");
    // Goes in as the room in the buffer and comes back as the key's real length, which the resize
    // below applies.
    std::size_t keySize = volumeKey.capacity();
    const int r = crypt_volume_key_get(cd.get(), CRYPT_ANY_SLOT, volumeKey.chars(), &keySize,
                                       reinterpret_cast<const char *>(passphrase.data()), passphrase.size());
    if (r == -EPERM)
        throw ToolFailure(ExitCode::WrongPassphrase, "Authentication error: wrong passphrase");
    if (r < 0)
        throw ToolFailure(ExitCode::Failure, std::string("Couldn't open the keyslot: ") + std::strerror(-r));
    volumeKey.resize(keySize);
    return layoutOf(cd.get(), fileSize);
}

Layout unlock(int imageFd, const SecretBuffer &passphrase, SecretBuffer &volumeKey)
{
    struct stat st {};
    if (fstat(imageFd, &st) != 0)
        throwErrno("Couldn't inspect the image", ExitCode::ImageUnreadable);
    // Names the very file open at imageFd, even if it has been renamed since; the descriptor must
    // stay open during the call.
    return unlock("/proc/self/fd/" + std::to_string(imageFd), passphrase, volumeKey,
                  static_cast<std::uint64_t>(st.st_size));
}

} // namespace LuksContainer
