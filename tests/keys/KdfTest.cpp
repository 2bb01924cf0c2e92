#include "KeyDerivation.h"
#include "RecoveryKey.h"

#include <gtest/gtest.h>

namespace {

// PBKDF2-HMAC-SHA256 vectors as published (RFC 7914 section 11 and the
// widely used RFC 6070-style set for SHA-256).
TEST(Pbkdf2, PublishedVectors)
{
    struct Vector {
        QString password;
        QByteArray salt;
        quint32 iterations;
        QByteArray hex;
    };
    const std::vector<Vector> vectors = {
        {"password", "salt", 1, "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"},
        {"password", "salt", 2, "ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43"},
        {"password", "salt", 4096, "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
         "348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1c635518c7dac47e9"},
        {QString::fromLatin1("pass\0word", 9), QByteArray("sa\0lt", 5), 4096, "89b69d0516f829893c696226650a8687"},
        {"passwd", "salt", 1,
         "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
         "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
        {"Password", "NaCl", 80000,
         "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
         "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
    };
    for (const Vector &v : vectors) {
        const QByteArray expected = QByteArray::fromHex(v.hex);
        EXPECT_EQ(KDF::pbkdf2(v.password, v.salt, v.iterations, int(expected.size())).toHex(), v.hex)
            << qPrintable(v.password) << " / " << v.iterations;
        // The route for counts above INT_MAX, checked on the same vectors.
        EXPECT_EQ(KdfDetail::pbkdf2Evp(v.password, v.salt, v.iterations, int(expected.size())).toHex(), v.hex)
            << qPrintable(v.password) << " / " << v.iterations;
    }
}

TEST(Pbkdf2, PasswordBytesAreUtf8AsTyped)
{
    const QByteArray salt = "0123456789abcdef";
    auto key = [&](const QString &pw) { return KDF::pbkdf2(pw, salt, 1000, 32); };
    // The UTF-8 bytes of the text, neither Latin-1 nor UTF-16.
    EXPECT_EQ(key(QStringLiteral("caf\u00e9")).toHex(), "4a93db32c076269dac220c239792411992f18eaa510403e627df66f1f220f9d8");
    // No normalisation and no trimming.
    EXPECT_NE(key(QStringLiteral("caf\u00e9")), key(QStringLiteral("cafe\u0301")));
    EXPECT_NE(key(QStringLiteral("secret ")), key(QStringLiteral("secret")));
}

TEST(AesGcm, SealsAndOpensWithTheCombinedLayout)
{
    const QByteArray key = SecureRandom::bytes(32);
    const QByteArray plain = SecureRandom::bytes(20);
    const QByteArray sealed = AesGcm::seal(key, plain);
    ASSERT_EQ(sealed.size(), 12 + 20 + 16);
    EXPECT_EQ(AesGcm::open(key, sealed), plain);
    EXPECT_NE(AesGcm::seal(key, plain).left(12), sealed.left(12)) << "the nonce must be fresh";

    // Any changed byte (nonce, ciphertext or tag), a wrong key or a box too
    // short to hold nonce and tag fails authentication.
    std::vector<QByteArray> bad;
    for (int at : {0, 11, 12, 31, 32, 47}) {
        QByteArray b = sealed;
        b[at] = char(b[at] ^ 0x01);
        bad.push_back(b);
    }
    bad.push_back(sealed.left(27));
    bad.push_back(QByteArray());
    for (const QByteArray &b : bad)
        EXPECT_THROW(AesGcm::open(key, b), RecoveryError);
    EXPECT_THROW(AesGcm::open(SecureRandom::bytes(32), sealed), RecoveryError);
}

} // namespace
