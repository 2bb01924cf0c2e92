#pragma once

// The wrapping of a vault key under a password-derived key: AES-256-GCM with
// a fresh 12-byte nonce and a 16-byte tag, no associated data. The stored
// form is nonce | ciphertext | tag. KDF::pbkdf2 itself is in RecoveryKey.h.

#include <QByteArray>

namespace KdfDetail {
// The EVP_KDF route that KDF::pbkdf2 takes for iteration counts above
// INT_MAX, which PKCS5_PBKDF2_HMAC can't take. Aborts on failure like it.
QByteArray pbkdf2Evp(const QString &password, const QByteArray &salt, quint32 iterations, int length);
} // namespace KdfDetail

namespace AesGcm {
constexpr int keyLength = 32;
constexpr int nonceLength = 12;
constexpr int tagLength = 16;

// The combined sealed box. Throws RecoveryError::wrapFailed when the cipher
// can't produce it.
QByteArray seal(const QByteArray &key, const QByteArray &plaintext);
// The opened bytes. Throws RecoveryError::wrongPassword when the box is too
// short to hold a nonce and a tag or does not authenticate under key.
QByteArray open(const QByteArray &key, const QByteArray &combined);
} // namespace AesGcm
