/*
 * Stores and recovers two copies of key material: a record of the vault passphrase in the first
 * payload sector, and a text backup that carries the volume key. The record is laid out in a
 * sector-sized buffer, closed with a SHA-256 digest and encrypted with the volume key; reading
 * reverses this and accepts only what passes each check. The backup is one fixed-size block of
 * plain fields, nonce, sealed key and tag, turned into base64. Its sealing key is derived anew
 * from the vault passphrase both when making and when opening, so nothing but that passphrase has
 * to be kept.
 */
#include "KeyCopies.h"

#include "ToolFailure.h"
#include "XtsCipher.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>
#include <unistd.h>

namespace {

// ---- the vault record -------------------------------------------------------

constexpr unsigned char recordMagic[8] = {'L', 'K', 'V', 'A', 'U', 'L', 'T', '1'};
// Byte positions in the decrypted sector: magic at 0, a two-byte length at 8, the text from 10,
// and the digest right behind the text, so the digest's place moves with the length.
constexpr std::size_t recordLengthAt = 8, recordTextAt = 10, digestSize = 32;
// The longest text that still leaves room for the digest. With a 512-byte sector that would be 512
// - 10 - 32 = 470 bytes.
constexpr std::size_t recordTextMax = XtsCipher::sectorSize - recordTextAt - digestSize;

// Writes digestSize bytes to out, so the caller must have that much room there.
void sha256(const unsigned char *data, std::size_t size, unsigned char *out)
{
    unsigned int length = 0;
    if (EVP_Digest(data, size, out, &length, EVP_sha256(), nullptr) != 1 || length != digestSize)
        throw ToolFailure(ExitCode::Failure, "Couldn't compute a SHA-256 digest");
}

// ---- the header backup ------------------------------------------------------

constexpr unsigned char backupMagic[4] = {'L', 'K', 'H', 'B'};
constexpr unsigned char backupVersion = 1;
// uuidSize is the width of a zero-padded field, not the length of a UUID: make and open both rely
// on at least one zero byte at its end.
constexpr std::size_t uuidSize = 40, nonceSize = 12, tagSize = 16;
// magic, version and three spare bytes, the payload offset, the UUID: all
// authenticated with the sealed key.
constexpr std::size_t fieldsSize = 4 + 4 + 8 + uuidSize;
// Everything but the volume key takes 56 + 12 + 16 = 84 bytes. open accepts exactly this size, so
// a change to any field needs a new backupVersion, or older copies are refused as damaged.
constexpr std::size_t backupSize = fieldsSize + nonceSize + XtsCipher::keySize + tagSize;
// Goes into the key derivation: changing even one character yields another key, and existing
// backups no longer open.
constexpr char sealInfo[] = "LatchKeep header backup 1";

// HKDF with SHA-256 and no salt: the same passphrase gives the same 32-byte key each time, which
// is what lets open arrive at the key make used.
void sealKey(const SecretBuffer &vaultPassphrase, SecretBuffer &key)
{
    std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr),
                                                          EVP_KDF_free);
    // A failed fetch leaves ctx null as well, so the one check before the derivation covers both
    // steps.
    std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr,
                                                                  EVP_KDF_CTX_free);
    char digest[] = "SHA256";
    // The casts only satisfy the OSSL_PARAM constructors, which take non-const pointers. A length
    // of 0 for the digest name makes OpenSSL measure the string itself; the info text is passed
    // without its terminating zero.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char *>(vaultPassphrase.data()),
                                          vaultPassphrase.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char *>(sealInfo), sizeof sealInfo - 1),
        OSSL_PARAM_construct_end(),
    };
    key.resize(32);
    if (!ctx || EVP_KDF_derive(ctx.get(), key.data(), key.size(), params) != 1)
        throw ToolFailure(ExitCode::Failure, "Couldn't derive the key of the header's copy");
}

// AES-256-GCM of the volume key, with the fields as associated data.
bool gcm(bool seal, const SecretBuffer &key, const unsigned char *fields, const unsigned char *nonce,
         const unsigned char *in, unsigned char *out, unsigned char *tag)
{
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int n = 0;
    const int size = static_cast<int>(XtsCipher::keySize);
    // The order matters: the nonce length is set before the key and nonce go in, and the fields
    // are fed before the data. An update with a null output takes its input as associated data,
    // authenticated but not encrypted. The second update overwrites n, so the comparison concerns
    // the key's bytes alone.
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, seal) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, nonceSize, nullptr) != 1 ||
        EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce, seal) != 1 ||
        EVP_CipherUpdate(ctx.get(), nullptr, &n, fields, fieldsSize) != 1 ||
        EVP_CipherUpdate(ctx.get(), out, &n, in, size) != 1 || n != size)
        return false;
    // When opening, the expected tag has to be in place before the final call, which compares it.
    // When sealing, the tag exists only after that call and is fetched last.
    if (!seal && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, tagSize, tag) != 1)
        return false;
    // When opening, out already holds decrypted bytes by now, and a failure here means they aren't
    // authentic. The caller must discard them, as open does by wiping the volume key.
    if (EVP_CipherFinal_ex(ctx.get(), out + n, &n) != 1)
        return false;
    return !seal || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, tagSize, tag) == 1;
}

std::string base64(const unsigned char *data, std::size_t size)
{
    // EVP_EncodeBlock ends its output with a zero byte, hence the extra one. For 4 bytes the
    // buffer is 4 * ((4 + 2) / 3) + 1 = 9 long, and the resize leaves the 8 characters.
    std::string text(4 * ((size + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(text.data()), data, static_cast<int>(size));
    text.resize(static_cast<std::size_t>(n));
    return text;
}

[[noreturn]] void notABackup()
{
    throw ToolFailure(ExitCode::Usage, "The header's copy is damaged or of an unknown kind");
}

std::string unbase64(const std::string &text)
{
    // EVP_DecodeBlock itself skips white space around the text, which would upset the size
    // computed below, so only whole groups of four from the alphabet get through.
    if (text.empty() || text.size() % 4 != 0 || text.find_first_not_of(
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") != std::string::npos)
        notABackup();
    std::string bytes(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(bytes.data()),
                                  reinterpret_cast<const unsigned char *>(text.data()), static_cast<int>(text.size()));
    if (n < 0)
        notABackup();
    // EVP_DecodeBlock counts the padding as zero bytes.
    std::size_t padding = 0;
    // "QUI=" decodes to 3 bytes with one '=' at the end, so 2 bytes remain.
    while (padding < 2 && text[text.size() - 1 - padding] == '=')
        ++padding;
    bytes.resize(static_cast<std::size_t>(n) - padding);
    return bytes;
}

// Most significant byte first, whatever the host's order: 4096 (0x1000) ends in the bytes 0x10
// 0x00. be64 is the inverse.
void putBe64(unsigned char *p, std::uint64_t value)
{
    for (int i = 7; i >= 0; --i, value >>= 8)
        p[i] = static_cast<unsigned char>(value);
}

std::uint64_t be64(const unsigned char *p)
{
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i)
        value = value << 8 | p[i];
    return value;
}

} // namespace

namespace VaultRecord {

void write(int imageFd, const LuksContainer::Layout &layout, const SecretBuffer &volumeKey,
           const SecretBuffer &vaultPassphrase)
{
    // Checked before anything is copied, so text and digest stay inside the sector. An empty
    // passphrase is refused because read takes length 0 for no record.
    if (vaultPassphrase.size() == 0 || vaultPassphrase.size() > recordTextMax)
        throw ToolFailure(ExitCode::Failure, "The vault passphrase doesn't fit its record");
    SecretBuffer sector(XtsCipher::sectorSize);
    sector.resize(XtsCipher::sectorSize);
    unsigned char *p = sector.data();
    std::memcpy(p, recordMagic, sizeof recordMagic);
    // Low byte first: a length of 300 is stored as 44 and 1, and read gets back 44 + 1 * 256 =
    // 300.
    p[recordLengthAt] = static_cast<unsigned char>(vaultPassphrase.size());
    p[recordLengthAt + 1] = static_cast<unsigned char>(vaultPassphrase.size() >> 8);
    std::memcpy(p + recordTextAt, vaultPassphrase.data(), vaultPassphrase.size());
    const std::size_t end = recordTextAt + vaultPassphrase.size();
    // The digest covers magic, length and text, and is taken before encryption because the
    // encryption works in place.
    sha256(p, end, p + end);
    XtsCipher cipher(volumeKey.data());
    // Encrypted as sector 0 of the volume, matching its place at the start of the payload; read
    // must use the same number.
    if (!cipher.encrypt(p, 1, 0))
        throw ToolFailure(ExitCode::Failure, "Couldn't encrypt the vault record");
    if (pwrite(imageFd, p, XtsCipher::sectorSize, static_cast<off_t>(layout.payloadOffset)) !=
        static_cast<ssize_t>(XtsCipher::sectorSize))
        throwErrno("Couldn't write the vault record");
}

bool read(int imageFd, const LuksContainer::Layout &layout, const SecretBuffer &volumeKey, SecretBuffer &vaultPassphrase)
{
    SecretBuffer sector(XtsCipher::sectorSize);
    sector.resize(XtsCipher::sectorSize);
    unsigned char *p = sector.data();
    if (pread(imageFd, p, XtsCipher::sectorSize, static_cast<off_t>(layout.payloadOffset)) !=
        static_cast<ssize_t>(XtsCipher::sectorSize))
        return false;
    XtsCipher cipher(volumeKey.data());
    // With another volume key, the decrypted bytes don't show the magic, so a wrong key ends here
    // as no record.
    if (!cipher.decrypt(p, 1, 0) || std::memcmp(p, recordMagic, sizeof recordMagic) != 0)
        return false;
    const std::size_t length = p[recordLengthAt] | static_cast<std::size_t>(p[recordLengthAt + 1]) << 8;
    // The length comes from the sector and is bounded before it is used to find the digest. The
    // output buffer isn't touched until the digest has matched, so a false return leaves it as it
    // was.
    if (length == 0 || length > recordTextMax || length > vaultPassphrase.capacity())
        return false;
    unsigned char digest[digestSize];
    sha256(p, recordTextAt + length, digest);
    if (CRYPTO_memcmp(digest, p + recordTextAt + length, digestSize) != 0)
        return false;
    std::memcpy(vaultPassphrase.data(), p + recordTextAt, length);
    vaultPassphrase.resize(length);
    return true;
}

} // namespace VaultRecord

namespace HeaderBackup {

std::string make(const SecretBuffer &volumeKey, const SecretBuffer &vaultPassphrase, const std::string &uuid,
                 std::uint64_t payloadOffset)
{
    if (volumeKey.size() != XtsCipher::keySize || uuid.size() >= uuidSize)
        throw ToolFailure(ExitCode::Failure, "Couldn't copy the header: unexpected key or UUID");
    // Zeroed first: the spare bytes and the rest of the UUID field are authenticated too, and the
    // zeros mark where the UUID ends.
    unsigned char blob[backupSize] = {};
    std::memcpy(blob, backupMagic, sizeof backupMagic);
    blob[4] = backupVersion;
    putBe64(blob + 8, payloadOffset);
    std::memcpy(blob + 16, uuid.data(), uuid.size());
    unsigned char *nonce = blob + fieldsSize;
    // Fresh for each backup: the key is the same for every backup under one passphrase, and GCM
    // must not meet the same key and nonce twice.
    if (RAND_bytes(nonce, nonceSize) != 1)
        throw ToolFailure(ExitCode::Failure, "Couldn't get random bytes for the header's copy");
    SecretBuffer key(32);
    sealKey(vaultPassphrase, key);
    unsigned char *sealed = nonce + nonceSize;
    if (!gcm(true, key, blob, nonce, volumeKey.data(), sealed, sealed + XtsCipher::keySize))
        throw ToolFailure(ExitCode::Failure, "Couldn't seal the header's copy");
    return base64(blob, sizeof blob);
}

Contents open(const std::string &text, const SecretBuffer &vaultPassphrase, SecretBuffer &volumeKey)
{
    const std::string bytes = unbase64(text);
    const auto *blob = reinterpret_cast<const unsigned char *>(bytes.data());
    // The size comes first, as the comparisons and all offsets below depend on it.
    if (bytes.size() != backupSize || std::memcmp(blob, backupMagic, sizeof backupMagic) != 0 ||
        blob[4] != backupVersion)
        notABackup();
    // These values are read before they are authenticated, but reach the caller only once gcm has
    // accepted them.
    Contents contents;
    contents.payloadOffset = be64(blob + 8);
    const char *uuid = reinterpret_cast<const char *>(blob + 16);
    contents.uuid.assign(uuid, strnlen(uuid, uuidSize));
    SecretBuffer key(32);
    sealKey(vaultPassphrase, key);
    const unsigned char *nonce = blob + fieldsSize;
    const unsigned char *sealed = nonce + nonceSize;
    unsigned char tag[tagSize];
    std::memcpy(tag, sealed + XtsCipher::keySize, tagSize);
    volumeKey.resize(XtsCipher::keySize);
    // A wrong passphrase and an altered field, nonce, key or tag all fail the same way here, and
    // can't be told apart.
    if (!gcm(false, key, blob, nonce, sealed, volumeKey.data(), tag)) {
        volumeKey.wipe();
        throw ToolFailure(ExitCode::WrongPassphrase,
                          "Authentication error: wrong passphrase for the header's copy");
    }
    return contents;
}

} // namespace HeaderBackup
