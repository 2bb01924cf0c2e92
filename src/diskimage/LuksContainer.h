#pragma once

#include "SecretBuffer.h"

#include <cstdint>
#include <string>

// The LUKS1 header and keyslot of an image, through libcryptsetup on the
// file itself: no device-mapper and no loop device are needed for either.
namespace LuksContainer {

struct Layout {
    std::uint64_t payloadOffset = 0;  // bytes from the start of the file
    std::uint64_t payloadSize = 0;    // bytes
};

// Writes a LUKS1 aes-xts-plain64 header with a 512-bit volumeKey (64 random
// bytes) and keyslot 0 for the passphrase onto the file at devicePath.
// The passphrase is a random key already, so the keyslot's PBKDF2 is short.
Layout format(const std::string &devicePath, const SecretBuffer &passphrase, const SecretBuffer &volumeKey,
              std::uint64_t fileSize);

// Opens the keyslot that the passphrase fits and fills volumeKey. Throws
// ToolFailure: NotContainer, WrongPassphrase ("Authentication error: wrong
// passphrase"), or Failure.
Layout unlock(const std::string &devicePath, const SecretBuffer &passphrase, SecretBuffer &volumeKey,
              std::uint64_t fileSize);
// The same for the image open at imageFd, at the size it has now.
Layout unlock(int imageFd, const SecretBuffer &passphrase, SecretBuffer &volumeKey);

} // namespace LuksContainer
