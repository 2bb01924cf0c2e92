#pragma once

#include "SecretBuffer.h"

#include <cstdint>
#include <string>

// The LUKS1 header and keyslots of an image, through libcryptsetup on the
// file itself: no device-mapper and no loop device are needed for any of it.
//
// What each keyslot holds: slot 0 the vault passphrase (a random key
// already, so its key stretching is short), slot 2 the recovery key as it is
// shown, every other slot the user's password. The last two are stretched as
// strongly as the key file stretches the password, so that the image alone
// opens with either, as cryptsetup opens it, and gives a guesser no shortcut.
namespace LuksContainer {

constexpr int vaultSlot = 0;
constexpr int recoverySlot = 2;
constexpr int slotCount = 8;
constexpr std::uint32_t vaultSlotIterations = 1000;
constexpr std::uint32_t typedSlotIterations = 210000;
// No header this tool writes asks for more. One that does is damaged, or
// was made to keep an unlock busy for hours; it is refused before any key
// is derived from it.
constexpr std::uint32_t maxIterations = 10 * typedSlotIterations;

struct Layout {
    std::uint64_t payloadOffset = 0;  // bytes from the start of the file
    std::uint64_t payloadSize = 0;    // bytes
};

// What the header says, read by ourselves: enough to tell items apart and to
// refuse a crafted one before libcryptsetup derives anything from it.
struct Header {
    std::string uuid;
    std::uint64_t payloadOffset = 0;  // bytes
    std::uint32_t digestIterations = 0;
    bool active[slotCount] = {};
    std::uint32_t iterations[slotCount] = {};
    bool hasPasswordSlot() const;
};
// Throws ToolFailure: NotContainer when there is no LUKS1 header, HeaderRefused
// when an active keyslot or the key digest asks for more than maxIterations.
Header readHeader(int imageFd);

// The passphrases a new or rebuilt header gets; the last two may be absent.
struct Passphrases {
    const SecretBuffer &vault;
    const SecretBuffer *password = nullptr;
    const SecretBuffer *recoveryKey = nullptr;
};

// Writes a LUKS1 aes-xts-plain64 header for the 512-bit volumeKey, with a
// keyslot for each passphrase given, onto the file at devicePath. uuid and
// payloadOffset (bytes) are the new header's own when empty or 0.
Layout format(const std::string &devicePath, const Passphrases &passphrases, const SecretBuffer &volumeKey,
              std::uint64_t fileSize, const std::string &uuid = {}, std::uint64_t payloadOffset = 0);

// A header like the one format writes, for the volume key with the given
// uuid and payload offset, built in memory and checked to open with each
// passphrase: the bytes from the start of the file to the payload, for a
// damaged header to be replaced with.
std::string buildHeader(const Passphrases &passphrases, const SecretBuffer &volumeKey, const std::string &uuid,
                        std::uint64_t payloadOffset);

// Which keyslots a passphrase is tried on.
enum class Slots { any, vault, password, recovery };

// Opens a keyslot of the image open at imageFd that the passphrase fits,
// and fills volumeKey; the layout is that of the file at the size it has
// now. Throws ToolFailure: NotContainer, HeaderRefused, WrongPassphrase
// ("Authentication error: wrong passphrase"), or Failure. openedSlot, when
// given, receives the keyslot that opened.
Layout unlock(int imageFd, const SecretBuffer &passphrase, SecretBuffer &volumeKey, Slots slots = Slots::any,
              int *openedSlot = nullptr);

// Adds the password in a free password keyslot and returns its number; the
// others stay, so that until they are removed the old password opens too.
int addPassword(int imageFd, const SecretBuffer &volumeKey, const SecretBuffer &password);
// Gives the recovery key its keyslot, unless one is there already.
void addRecoveryKey(int imageFd, const SecretBuffer &volumeKey, const SecretBuffer &recoveryKey);
// Removes every password keyslot but keep; or only the one given.
void removePasswordsBut(int imageFd, int keep);
void removePassword(int imageFd, int slot);

} // namespace LuksContainer
