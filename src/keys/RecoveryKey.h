#pragma once

// The key layer: vault keys and recovery keys, the key file beside each item,
// key derivation and wrapping, and the change of password.

#include "VaultTypes.h"

#include <QByteArray>
#include <QString>

#include <exception>
#include <optional>

// The key layer's errors; what() is the user's text.
class RecoveryError : public std::exception {
public:
    enum class Code { invalidRecoveryKey, metadataMissing, metadataCorrupt, wrongPassword, wrapFailed };
    explicit RecoveryError(Code code);
    // A key file's trouble, naming the file (metadataMissing, metadataCorrupt):
    // the user has to find it, or learn it was left behind under an old name.
    // reason, when given, says what is wrong with it (as "is of version 2,
    // which …"), in place of the plain naming.
    RecoveryError(Code code, const QString &keyFile, const QString &reason = {});
    Code code() const { return m_code; }
    // Empty unless given.
    const QString &keyFile() const { return m_keyFile; }
    QString description() const;
    const char *what() const noexcept override;
    // By case alone; the key file's name is for the reader.
    bool operator==(const RecoveryError &other) const { return m_code == other.m_code; }

private:
    Code m_code;
    QString m_keyFile;
    QByteArray m_what;
};

namespace SecureRandom {
// count random bytes from the OS generator; aborts the process on failure.
QByteArray bytes(qsizetype count);
} // namespace SecureRandom

namespace Base32 {
QString encode(const QByteArray &data);
QString encodeGrouped(const QByteArray &data, int group);
QString normalize(const QString &text);
std::optional<QByteArray> decode(const QString &text);
} // namespace Base32

struct VaultKeys {
    QByteArray bytes; // exactly 20
    static VaultKeys fromRecoveryKey(const QString &text); // throws RecoveryError::invalidRecoveryKey
};

// The record stored in the key file, members in this order. The last two
// came later and are absent from older key files: which image the file
// belongs to (the LUKS header's UUID), so that a key file that stayed behind
// or was swapped is never taken for the item's own; and the disk-image
// tool's copy of what rebuilds a damaged header (opaque base64 text).
struct KeyMetadata {
    qint64 version = 1;
    QString kdf = QStringLiteral("pbkdf2-sha256");
    qint64 iterations = 210000;
    QString salt;
    QString wrapped;
    QString uuid;
    QString header;
    // The only kind this version reads; another is refused as such.
    bool isKnownKind() const { return version == 1 && kdf == QLatin1String("pbkdf2-sha256"); }
};

// The key file ".<item file name>.lkkeys" beside an item. Every operation
// takes the item's path, never the key file's.
namespace KeyStore {
QString keyFilePath(const QString &item);
// Atomic and durable; then hidden. Throws std::runtime_error-derived errors
// with the file system's text on failure (a previous file stays intact).
void write(const KeyMetadata &metadata, const QString &item);
void setHidden(const QString &item, bool hidden); // best effort
void remove(const QString &item);                 // "delete"; best effort

// The reading rules, for the engine's own reactions to each outcome.
enum class ReadOutcome { ok, fileUnreadable, noRecord };
struct ReadResult {
    ReadOutcome outcome = ReadOutcome::fileUnreadable;
    KeyMetadata metadata;
};
ReadResult read(const QString &item);
} // namespace KeyStore

namespace KDF {
// PBKDF2-HMAC-SHA256 over the password's UTF-8 bytes. Aborts on a facility
// failure rather than return an unfilled key.
QByteArray pbkdf2(const QString &password, const QByteArray &salt, quint32 iterations, int length);
} // namespace KDF

namespace VaultEngine {

// The image passphrase of a vault key: its base64 text.
QString imagePassphrase(const QByteArray &vaultKey);

// Everything a new item needs before its image is created.
struct NewItemKeys {
    QByteArray vaultKey;  // 20 bytes
    KeyMetadata metadata; // ready for KeyStore::write
    QString passphrase;   // base64 of the vault key, 28 characters
    QString recoveryKey;  // grouped Base32
    void wipe();
};
NewItemKeys makeNewItemKeys(const QString &password);

// The image passphrase for a credential (password through the key file, or
// the recovery key). Without a usable key file the password itself is used.
QString passphrase(const QString &container, const Credential &credential);
// The raw vault key; a missing or malformed key file is metadataMissing here.
QByteArray vaultKey(const QString &container, const Credential &credential);
// The vault key wrapped under the password, as a new key file holds it
// (without uuid and header), and the vault key a key file's record gives
// for a password: RecoveryError wrongPassword, or metadataCorrupt (naming
// the key file of container) for a record that can't be used, one of a kind
// this version doesn't know among them.
KeyMetadata wrapVaultKey(const QByteArray &vaultKey, const QString &password);
QByteArray unwrapVaultKey(const KeyMetadata &metadata, const QString &password, const QString &container);
// What it means that the disk image refused the passphrase made from
// credential: a wrong recovery key; with a password, a key file that is
// missing or damaged when the password itself was tried for want of one
// (RecoveryError naming the file); otherwise a wrong password.
[[noreturn]] void refusedPassphrase(const QString &container, const Credential &credential);
// Rewrites only the key file, wrapping the vault key the current credential
// gives under the new password; the image and the recovery key stay. A
// recovery key is taken as it is: that it belongs to this item is for the
// caller to make sure of (VaultEngine::changePassword asks the image).
void rewrapKeyFile(const QString &container, const Credential &current, const QString &newPassword);

} // namespace VaultEngine
