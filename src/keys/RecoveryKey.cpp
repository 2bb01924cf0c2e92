#include "RecoveryKey.h"

#include "KeyDerivation.h"
#include "KeyStore.h"
#include "SecureWipe.h"
#include "VaultError.h"

#include <QFile>
#include <QTextBoundaryFinder>

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>

// ---- RecoveryError ----------------------------------------------------------

namespace {

const char *caseText(RecoveryError::Code code)
{
    using Code = RecoveryError::Code;
    switch (code) {
    case Code::invalidRecoveryKey:
        return "Invalid recovery key. Check that you typed it correctly.";
    case Code::metadataMissing:
        return "The key file next to the item is missing: use your recovery key to get back in.";
    case Code::metadataCorrupt:
        return "The key file is unreadable: use your recovery key to get back in.";
    case Code::wrongPassword:
        return "Wrong password.";
    case Code::wrapFailed:
        return "Couldn't protect the key.";
    }
    return "";
}

} // namespace

RecoveryError::RecoveryError(Code code) : m_code(code), m_what(caseText(code)) {}

RecoveryError::RecoveryError(Code code, const QString &keyFile, const QString &reason) : RecoveryError(code)
{
    m_keyFile = keyFile;
    if (!reason.isEmpty())
        m_what += QStringLiteral("\nThe key file “%1” %2.").arg(keyFile, reason).toUtf8();
    else if (code == Code::metadataMissing)
        m_what += QStringLiteral("\nThe key file would be “%1” (an item that was renamed or moved leaves its key file "
                                 "behind under the old name).")
                      .arg(keyFile)
                      .toUtf8();
    else if (code == Code::metadataCorrupt)
        m_what += QStringLiteral("\nThe key file is “%1”.").arg(keyFile).toUtf8();
}

QString RecoveryError::description() const { return QString::fromUtf8(m_what); }

const char *RecoveryError::what() const noexcept { return m_what.constData(); }

// ---- SecureRandom -----------------------------------------------------------

QByteArray SecureRandom::bytes(qsizetype count)
{
    if (count < 0)
        std::abort();
    QByteArray out(count, '\0');
    // RAND_bytes takes an int; anything larger is filled in pieces.
    for (qsizetype done = 0; done < count;) {
        const int piece = int(std::min<qsizetype>(count - done, INT_MAX));
        // Key material is never made from an unfilled buffer.
        if (RAND_bytes(reinterpret_cast<unsigned char *>(out.data()) + done, piece) != 1)
            std::abort();
        done += piece;
    }
    return out;
}

// ---- Base32 -----------------------------------------------------------------

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Upper-case characters only, so that decode() refuses text that wasn't
// normalised first.
int lookup(char16_t c)
{
    static constexpr std::array<signed char, 128> table = [] {
        std::array<signed char, 128> t{};
        t.fill(-1);
        for (int i = 0; i < 32; ++i)
            t[size_t(alphabet[i])] = static_cast<signed char>(i);
        return t;
    }();
    return c < 128 ? table[c] : -1;
}

} // namespace

QString Base32::encode(const QByteArray &data)
{
    QString out;
    out.reserve((data.size() * 8 + 4) / 5);
    quint32 acc = 0;
    int bits = 0;
    for (const char byte : data) {
        acc = ((acc << 8) | quint8(byte)) & 0xFFF; // 12 bits hold every pending bit
        bits += 8;
        while (bits >= 5) {
            out.append(QLatin1Char(alphabet[(acc >> (bits - 5)) & 31]));
            bits -= 5;
        }
    }
    if (bits > 0)
        out.append(QLatin1Char(alphabet[(acc << (5 - bits)) & 31]));
    return out;
}

QString Base32::encodeGrouped(const QByteArray &data, int group)
{
    const QString plain = encode(data);
    if (group <= 0 || plain.size() <= group)
        return plain;
    QString out;
    out.reserve(plain.size() + plain.size() / group);
    for (qsizetype i = 0; i < plain.size(); i += group) {
        if (i > 0)
            out.append(QLatin1Char('-'));
        out.append(plain.mid(i, group));
    }
    return out;
}

QString Base32::normalize(const QString &text)
{
    QString upper = text.toUpper();
    QString out;
    // Whole user-perceived characters: a letter carrying a combining accent
    // is a different character, dropped as a whole.
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, upper);
    qsizetype start = 0;
    while (graphemes.toNextBoundary() != -1) {
        const qsizetype end = graphemes.position();
        if (end - start == 1 && lookup(upper.at(start).unicode()) >= 0)
            out.append(upper.at(start));
        start = end;
    }
    // toUpper() hands back the caller's own buffer when nothing changed;
    // only a buffer of our own may be wiped.
    if (upper.constData() != text.constData())
        SecureWipe::wipe(upper);
    return out;
}

std::optional<QByteArray> Base32::decode(const QString &text)
{
    QByteArray out;
    out.reserve(text.size() * 5 / 8);
    quint32 acc = 0;
    int bits = 0;
    for (const QChar c : text) {
        const int value = lookup(c.unicode());
        if (value < 0) {
            SecureWipe::wipe(out);
            return std::nullopt;
        }
        acc = ((acc << 5) | quint32(value)) & 0xFFF;
        bits += 5;
        if (bits >= 8) {
            out.append(char((acc >> (bits - 8)) & 0xFF));
            bits -= 8;
        }
    }
    return out;
}

VaultKeys VaultKeys::fromRecoveryKey(const QString &text)
{
    QString normalized = Base32::normalize(text);
    std::optional<QByteArray> decoded = Base32::decode(normalized);
    SecureWipe::wipe(normalized);
    if (!decoded)
        throw RecoveryError(RecoveryError::Code::invalidRecoveryKey);
    if (decoded->size() != 20) {
        SecureWipe::wipe(*decoded);
        throw RecoveryError(RecoveryError::Code::invalidRecoveryKey);
    }
    return VaultKeys{*decoded};
}

// ---- Keys, passphrases and the change of password ---------------------------

namespace {

constexpr qint64 writtenIterations = 210000;
// The most a key file may ask for. Ten times what every key file gets leaves
// room for a later, stronger count; a count far above it (a damaged or
// hostile file) would keep an unlock busy for hours, deaf to everything.
constexpr qint64 maxStoredIterations = 10 * writtenIterations;
constexpr int saltLength = 16;


// A fresh salt and nonce on every call, so no two key files look alike even
// for the same password.
KeyMetadata wrap(const QByteArray &vaultKey, const QString &password)
{
    const QByteArray salt = SecureRandom::bytes(saltLength);
    QByteArray derived = KDF::pbkdf2(password, salt, quint32(writtenIterations), AesGcm::keyLength);
    SecureWipe::Guard wipeDerived(derived);
    const QByteArray sealed = AesGcm::seal(derived, vaultKey);
    KeyMetadata m;
    m.version = 1;
    m.kdf = QStringLiteral("pbkdf2-sha256");
    m.iterations = writtenIterations;
    m.salt = QString::fromLatin1(salt.toBase64());
    m.wrapped = QString::fromLatin1(sealed.toBase64());
    return m;
}

QByteArray unwrap(const KeyMetadata &m, const QString &password, const QString &container)
{
    // A newer kind of key file is refused as such: read as this kind, it
    // would only ever give "wrong password".
    const QString keyFile = KeyStore::keyFilePath(container);
    if (m.version != KeyMetadata().version)
        throw RecoveryError(RecoveryError::Code::metadataCorrupt, keyFile,
                            QStringLiteral("is of version %1, which this version of LatchKeep can't read (a newer "
                                           "one may have written it)")
                                .arg(m.version));
    if (!m.isKnownKind())
        throw RecoveryError(RecoveryError::Code::metadataCorrupt, keyFile,
                            QStringLiteral("derives its key with “%1”, which this version of LatchKeep doesn't know")
                                .arg(m.kdf));
    const std::optional<QByteArray> salt = StrictBase64::decode(m.salt);
    const std::optional<QByteArray> sealed = StrictBase64::decode(m.wrapped);
    // A count this program could never have written is as damaged as bad base64.
    if (!salt || !sealed || m.iterations < 1 || m.iterations > maxStoredIterations)
        throw RecoveryError(RecoveryError::Code::metadataCorrupt, keyFile);
    QByteArray derived = KDF::pbkdf2(password, *salt, quint32(m.iterations), AesGcm::keyLength);
    SecureWipe::Guard wipeDerived(derived);
    return AesGcm::open(derived, *sealed);
}

// The vault key behind a password, or nothing when the item has no usable
// key file; the callers differ in what that means.
std::optional<QByteArray> keyFromPassword(const QString &container, const QString &password)
{
    if (password.isEmpty())
        throw VaultError::emptyPassword();
    const KeyStore::ReadResult file = KeyStore::read(container);
    if (file.outcome != KeyStore::ReadOutcome::ok)
        return std::nullopt;
    return unwrap(file.metadata, password, container);
}

} // namespace

QString VaultEngine::imagePassphrase(const QByteArray &vaultKey)
{
    QByteArray encoded = vaultKey.toBase64();
    const QString text = QString::fromLatin1(encoded);
    SecureWipe::wipe(encoded);
    return text;
}

void VaultEngine::NewItemKeys::wipe()
{
    SecureWipe::wipe(vaultKey);
    SecureWipe::wipe(passphrase);
    SecureWipe::wipe(recoveryKey);
}

VaultEngine::NewItemKeys VaultEngine::makeNewItemKeys(const QString &password)
{
    if (password.isEmpty())
        throw VaultError::emptyPassword();
    NewItemKeys keys;
    keys.vaultKey = SecureRandom::bytes(20);
    try {
        keys.metadata = wrap(keys.vaultKey, password);
    } catch (...) {
        keys.wipe();
        throw;
    }
    keys.passphrase = imagePassphrase(keys.vaultKey);
    keys.recoveryKey = Base32::encodeGrouped(keys.vaultKey, 4);
    return keys;
}

QString VaultEngine::passphrase(const QString &container, const Credential &credential)
{
    if (credential.isRecoveryKey()) {
        VaultKeys keys = VaultKeys::fromRecoveryKey(credential.text);
        const QString text = imagePassphrase(keys.bytes);
        SecureWipe::wipe(keys.bytes);
        return text;
    }
    std::optional<QByteArray> key = keyFromPassword(container, credential.text);
    // Without a usable key file the image is taken to have been made with
    // the password itself as its passphrase.
    if (!key)
        return credential.text;
    const QString text = imagePassphrase(*key);
    SecureWipe::wipe(*key);
    return text;
}

QByteArray VaultEngine::vaultKey(const QString &container, const Credential &credential)
{
    if (credential.isRecoveryKey())
        return VaultKeys::fromRecoveryKey(credential.text).bytes;
    std::optional<QByteArray> key = keyFromPassword(container, credential.text);
    if (!key)
        throw RecoveryError(RecoveryError::Code::metadataMissing, KeyStore::keyFilePath(container));
    return *key;
}

void VaultEngine::refusedPassphrase(const QString &container, const Credential &credential)
{
    if (credential.isRecoveryKey())
        throw VaultError::wrongRecoveryKey();
    // The password went to the image itself only for want of a usable key
    // file; that it doesn't open the image says the key file is the trouble.
    const QString keyFile = KeyStore::keyFilePath(container);
    switch (KeyStore::read(container).outcome) {
    case KeyStore::ReadOutcome::ok:
        break;
    case KeyStore::ReadOutcome::fileUnreadable:
        struct stat st;
        if (::lstat(QFile::encodeName(keyFile).constData(), &st) != 0 && errno == ENOENT)
            throw RecoveryError(RecoveryError::Code::metadataMissing, keyFile);
        throw RecoveryError(RecoveryError::Code::metadataCorrupt, keyFile);
    case KeyStore::ReadOutcome::noRecord:
        throw RecoveryError(RecoveryError::Code::metadataCorrupt, keyFile);
    }
    throw VaultError::wrongPassword();
}

KeyMetadata VaultEngine::wrapVaultKey(const QByteArray &vaultKey, const QString &password)
{
    if (password.isEmpty())
        throw VaultError::emptyPassword();
    return wrap(vaultKey, password);
}

QByteArray VaultEngine::unwrapVaultKey(const KeyMetadata &metadata, const QString &password, const QString &container)
{
    if (password.isEmpty())
        throw VaultError::emptyPassword();
    return unwrap(metadata, password, container);
}

void VaultEngine::rewrapKeyFile(const QString &container, const Credential &current, const QString &newPassword)
{
    if (newPassword.isEmpty())
        throw VaultError::emptyPassword();
    QByteArray key = vaultKey(container, current);
    SecureWipe::Guard wipeKey(key);
    KeyStore::write(wrap(key, newPassword), container);
}
