#pragma once

#include "LuksContainer.h"
#include "SecretBuffer.h"

#include <cstdint>
#include <string>

// The copies of an item's keys that let it outlive the loss of its key file
// or of its header.

// The vault passphrase (keyslot 0's) kept in the first sector of the
// encrypted volume, which ext4 leaves unused (its superblock starts at byte
// 1024, and nothing writes below it once mkfs is done). Whatever keyslot
// opens the image (a password, the recovery key) then leads back to the
// vault passphrase, from which a lost key file is written again. It is
// encrypted with the volume, so it tells nobody more than the volume itself.
namespace VaultRecord {
void write(int imageFd, const LuksContainer::Layout &layout, const SecretBuffer &volumeKey,
           const SecretBuffer &vaultPassphrase);
// False when the sector holds no record (an item made before there was one).
bool read(int imageFd, const LuksContainer::Layout &layout, const SecretBuffer &volumeKey, SecretBuffer &vaultPassphrase);
} // namespace VaultRecord

// What a damaged header is rebuilt from: its UUID and payload offset, and
// the volume key sealed (AES-256-GCM) under a key derived from the vault
// passphrase. It travels in the key file as base64 text, which is only
// ever given to this tool.
namespace HeaderBackup {
std::string make(const SecretBuffer &volumeKey, const SecretBuffer &vaultPassphrase, const std::string &uuid,
                 std::uint64_t payloadOffset);
struct Contents {
    std::string uuid;
    std::uint64_t payloadOffset = 0;
};
// Throws ToolFailure: Usage when the text is no backup, WrongPassphrase when
// it doesn't open with the vault passphrase.
Contents open(const std::string &text, const SecretBuffer &vaultPassphrase, SecretBuffer &volumeKey);
} // namespace HeaderBackup
