/*
 * Derives key bytes from passwords with PBKDF2-HMAC-SHA256 and seals or opens data with
 * AES-256-GCM, both through OpenSSL. The two public derivations share derive and differ only in
 * the OpenSSL route they hand it. The derived 32 bytes serve as the key for seal, and open needs
 * the same password, salt and count to arrive at that key again. A failed derivation ends the
 * process, while a failed seal or open throws RecoveryError, which a caller can report. No state
 * is kept between calls.
 */
#include "KeyDerivation.h"

#include "RecoveryKey.h"
#include "SecureWipe.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <new>

namespace {

// EVP_KDF takes the count as 64 bits. pkcs5 = 1 turns off the SP 800-132
// lower limits so that any count from 1 is honoured, as PKCS5_PBKDF2_HMAC does.
bool evpRoute(const QByteArray &password, const QByteArray &salt, quint32 iterations, QByteArray &out)
{
    EVP_KDF *kdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_PBKDF2, nullptr);
    if (!kdf)
        return false;
    EVP_KDF_CTX *ctx = EVP_KDF_CTX_new(kdf);
    // The context holds its own reference to the algorithm, so ours can go before the null check
    // and neither path leaks it.
    EVP_KDF_free(kdf);
    if (!ctx)
        return false;
    // The parameter array stores pointers, not values: iter, pkcs5 and digest must stay alive
    // until EVP_KDF_derive has returned.
    uint64_t iter = iterations;
    int pkcs5 = 1;
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, const_cast<char *>(password.constData()),
                                          size_t(password.size())),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char *>(salt.constData()),
                                          size_t(salt.size())),
        OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_ITER, &iter),
        OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &pkcs5),
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    const bool ok = EVP_KDF_derive(ctx, reinterpret_cast<unsigned char *>(out.data()), size_t(out.size()), params) == 1;
    EVP_KDF_CTX_free(ctx);
    return ok;
}

// The count is narrowed to int here, so it must not exceed INT_MAX; KDF::pbkdf2 sends larger ones
// to evpRoute.
bool pkcs5Route(const QByteArray &password, const QByteArray &salt, quint32 iterations, QByteArray &out)
{
    return PKCS5_PBKDF2_HMAC(password.constData(), int(password.size()),
                             reinterpret_cast<const unsigned char *>(salt.constData()), int(salt.size()),
                             int(iterations), EVP_sha256(), int(out.size()),
                             reinterpret_cast<unsigned char *>(out.data()))
        == 1;
}

using Route = bool (*)(const QByteArray &, const QByteArray &, quint32, QByteArray &);

QByteArray derive(const QString &password, const QByteArray &salt, quint32 iterations, int length, Route route)
{
    // unwrap refuses a stored count below 1 as metadataCorrupt before deriving, so a damaged key
    // file doesn't end the process here.
    if (length < 0 || iterations == 0)
        std::abort();
    QByteArray utf8 = password.toUtf8();
    SecureWipe::Guard wipeUtf8(utf8);
    QByteArray out(length, '\0');
    // An unfilled buffer must never be used as a key.
    if (!route(utf8, salt, iterations, out))
        std::abort();
    // The caller owns the key bytes and has to wipe them, as wrap and unwrap do with a guard.
    return out;
}

// Lets the context be released on every exit, the throwing ones included.
struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX *ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

CipherContext newContext()
{
    CipherContext ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        throw std::bad_alloc();
    return ctx;
}

const unsigned char *bytes(const QByteArray &data) { return reinterpret_cast<const unsigned char *>(data.constData()); }
unsigned char *bytes(QByteArray &data) { return reinterpret_cast<unsigned char *>(data.data()); }

} // namespace

// Both routes give the same bytes for the same input, so the switch doesn't show in the result:
// 2147483647 still takes pkcs5Route, 2147483648 takes evpRoute.
QByteArray KDF::pbkdf2(const QString &password, const QByteArray &salt, quint32 iterations, int length)
{
    // Stored counts reach up to 2^32 - 1; PKCS5_PBKDF2_HMAC takes an int.
    return derive(password, salt, iterations, length, iterations > quint32(INT_MAX) ? evpRoute : pkcs5Route);
}

QByteArray KdfDetail::pbkdf2Evp(const QString &password, const QByteArray &salt, quint32 iterations, int length)
{
    return derive(password, salt, iterations, length, evpRoute);
}

QByteArray AesGcm::seal(const QByteArray &key, const QByteArray &plaintext)
{
    if (key.size() != keyLength)
        throw RecoveryError(RecoveryError::Code::wrapFailed);
    const QByteArray nonce = SecureRandom::bytes(nonceLength);
    // A 20-byte vault key gives 12 + 20 + 16 = 48 bytes: nonce at 0, ciphertext at 12, tag at 32.
    QByteArray combined(nonceLength + plaintext.size() + tagLength, '\0');
    CipherContext ctx = newContext();
    unsigned char *cipherText = bytes(combined) + nonceLength;
    int written = 0;
    int finalWritten = 0;
    // The order matters: the nonce length must be set before the nonce is loaded, and the tag
    // exists only after the final step. The chain stops at the first failure.
    const bool ok = EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1
        && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, nonceLength, nullptr) == 1
        && EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce)) == 1
        && EVP_EncryptUpdate(ctx.get(), cipherText, &written, bytes(plaintext), int(plaintext.size())) == 1
        && EVP_EncryptFinal_ex(ctx.get(), cipherText + written, &finalWritten) == 1
        && written + finalWritten == plaintext.size()
        && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, tagLength, cipherText + plaintext.size()) == 1;
    if (!ok) {
        SecureWipe::wipe(combined);
        throw RecoveryError(RecoveryError::Code::wrapFailed);
    }
    std::copy(nonce.cbegin(), nonce.cend(), combined.begin());
    return combined;
}

QByteArray AesGcm::open(const QByteArray &key, const QByteArray &combined)
{
    // The length check keeps cipherLength from going negative; a box of exactly 28 bytes holds an
    // empty plaintext. A key of the wrong size is reported as a wrong password too.
    if (key.size() != keyLength || combined.size() < nonceLength + tagLength)
        throw RecoveryError(RecoveryError::Code::wrongPassword);
    const qsizetype cipherLength = combined.size() - nonceLength - tagLength;
    const unsigned char *nonce = bytes(combined);
    const unsigned char *cipherText = nonce + nonceLength;
    // A copy, because the control call takes a non-const pointer and combined is const.
    QByteArray tag = combined.right(tagLength);
    QByteArray plain(cipherLength, '\0');
    CipherContext ctx = newContext();
    int written = 0;
    int finalWritten = 0;
    // The update step already writes plaintext before anything is authenticated. Only the final
    // step compares the tag, so the tag must be set before it, and plain counts for nothing until
    // the whole chain has succeeded.
    const bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1
        && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, nonceLength, nullptr) == 1
        && EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), nonce) == 1
        && EVP_DecryptUpdate(ctx.get(), bytes(plain), &written, cipherText, int(cipherLength)) == 1
        && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, tagLength, bytes(tag)) == 1
        && EVP_DecryptFinal_ex(ctx.get(), bytes(plain) + written, &finalWritten) == 1
        && written + finalWritten == cipherLength;
    if (!ok) {
        // Unauthenticated output is never handed on.
        SecureWipe::wipe(plain);
        throw RecoveryError(RecoveryError::Code::wrongPassword);
    }
    return plain;
}
