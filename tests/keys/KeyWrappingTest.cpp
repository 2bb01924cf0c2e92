/*
 * Checks how an item's vault key is wrapped into the key file beside it, and how a password or the
 * recovery key gets it back. The fixture makes fresh keys before each test and writes their key
 * file into a temporary folder; the tests read, damage or rewrite that file and compare the result
 * with the keys still held in memory. The password route has to open the sealed vault key in the
 * file, while the recovery key carries the vault key itself and works without it. Refusals are
 * told apart by their error code, and in places by their text.
 */
#include "KeyDerivation.h"
#include "KeyStore.h"
#include "KeyTestSupport.h"
#include "RecoveryKey.h"
#include "VaultError.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <functional>

namespace {

using VaultEngine::Credential;
using C = RecoveryError::Code;

// The error code a call throws, or nothing when it returns.
std::optional<C> recoveryError(const std::function<void()> &call)
{
    // Catches RecoveryError alone: an exception of an unrelated type passes through and fails the
    // test, so it can't be mistaken for a call that returned.
    try {
        call();
    } catch (const RecoveryError &e) {
        return e.code();
    }
    return std::nullopt;
}

// True just for a VaultError with the code emptyPassword; a call that returns and a VaultError
// with another code both give false.
bool throwsEmptyPassword(const std::function<void()> &call)
{
    try {
        call();
    } catch (const VaultError &e) {
        return e.code() == VaultError::Code::emptyPassword;
    }
    return false;
}

// Keeps the generated keys for the length of a test, as the reference that each unlock is compared
// with. The helpers go back to the key file by the item's path on each call, so a change made to
// the file shows in the next unlock.
class KeyWrapping : public KeyFolder {
protected:
    const QString password = QStringLiteral("correct horse");
    VaultEngine::NewItemKeys keys;

    void SetUp() override
    {
        keys = VaultEngine::makeNewItemKeys(password);
        KeyStore::write(keys.metadata, item());
    }
    void TearDown() override { keys.wipe(); }

    QString passphrase(const QString &pw) { return VaultEngine::passphrase(item(), Credential::password(pw)); }
    QString recoveryPassphrase() { return VaultEngine::passphrase(item(), Credential::recoveryKey(keys.recoveryKey)); }
    // Replaces one member of the key file and leaves the others as they were. The JSON type of the
    // value is kept, so "210000" is stored as text and not as a number. It needs a readable key
    // file to start from: with a missing or broken one the object is empty, and the result would
    // hold this member alone.
    void setMember(const QString &name, const QJsonValue &value)
    {
        QJsonObject o = QJsonDocument::fromJson(readFile(keyFile())).object();
        o.insert(name, value);
        writeFile(keyFile(), QJsonDocument(o).toJson(QJsonDocument::Compact));
    }
};

TEST_F(KeyWrapping, NewItemKeysHaveTheirShapes)
{
    // The sizes follow from each other. 20 bytes are 160 bits, which make 32 base32 characters of
    // 5 bits, in 8 groups of 4. In base64 they make 28 characters ending in one "=", because 20 is
    // 6 × 3 + 2. A salt of 16 bytes takes 24 characters, and the sealed box of 12 (nonce) + 20 +
    // 16 (tag) = 48 bytes takes 64.
    EXPECT_EQ(keys.vaultKey.size(), 20);
    EXPECT_EQ(keys.passphrase.size(), 28);
    EXPECT_TRUE(keys.passphrase.endsWith(QLatin1Char('=')));
    EXPECT_EQ(keys.passphrase, QString::fromLatin1(keys.vaultKey.toBase64()));
    EXPECT_TRUE(QRegularExpression("^[A-Z2-7]{4}(-[A-Z2-7]{4}){7}$").match(keys.recoveryKey).hasMatch());
    EXPECT_EQ(VaultKeys::fromRecoveryKey(keys.recoveryKey).bytes, keys.vaultKey);
    EXPECT_EQ(keys.metadata.iterations, 210000);
    EXPECT_EQ(keys.metadata.salt.size(), 24);
    EXPECT_EQ(keys.metadata.wrapped.size(), 64);
    EXPECT_TRUE(throwsEmptyPassword([] { VaultEngine::makeNewItemKeys(QString()); }));
}

TEST_F(KeyWrapping, PasswordAndRecoveryKeyGiveTheSamePassphrase)
{
    EXPECT_EQ(passphrase(password), keys.passphrase);
    EXPECT_EQ(recoveryPassphrase(), keys.passphrase);
    EXPECT_EQ(VaultEngine::vaultKey(item(), Credential::password(password)), keys.vaultKey);
    // A recovery key typed in lower case must decode to the same bytes.
    EXPECT_EQ(VaultEngine::vaultKey(item(), Credential::recoveryKey(keys.recoveryKey.toLower())), keys.vaultKey);
}

TEST_F(KeyWrapping, WrongPasswordsAndTamperedBoxesAreRefused)
{
    // A trailing space or another capital makes a different password: nothing is trimmed or folded
    // before the derivation.
    for (const QString &wrong : {password + QLatin1Char(' '), QStringLiteral("Correct horse"), QStringLiteral("x")})
        EXPECT_EQ(recoveryError([&] { passphrase(wrong); }), C::wrongPassword) << qPrintable(wrong);

    // Byte 20 lies in the ciphertext, which takes up bytes 12 to 31, so the changed bit makes the
    // tag check fail. GCM can't tell this from a wrong key, hence the same error code. The later
    // cut to 27 bytes is one less than the 28 that nonce and tag need.
    QByteArray sealed = QByteArray::fromBase64(keys.metadata.wrapped.toLatin1());
    sealed[20] = char(sealed[20] ^ 0x40);
    setMember("wrapped", QString::fromLatin1(sealed.toBase64()));
    EXPECT_EQ(recoveryError([&] { passphrase(password); }), C::wrongPassword);
    // Too short to hold a nonce and a tag: still a wrong password, not a damaged file.
    setMember("wrapped", QString::fromLatin1(sealed.left(27).toBase64()));
    EXPECT_EQ(recoveryError([&] { passphrase(password); }), C::wrongPassword);
    EXPECT_EQ(recoveryPassphrase(), keys.passphrase) << "the recovery key doesn't need the key file";
}

TEST_F(KeyWrapping, StoredIterationCountIsTheOneUsed)
{
    // Records made elsewhere with another count, up to the most a key file
    // may ask for: ten times what every one gets.
    for (const int iterations : {1000, 2100000}) {
        // The record is built by hand with the count under test. If unlocking used a fixed 210000
        // instead of the stored count, it would derive another key and the box wouldn't open.
        const QByteArray salt = SecureRandom::bytes(16);
        QByteArray derived = KDF::pbkdf2(password, salt, iterations, 32);
        const QByteArray sealed = AesGcm::seal(derived, keys.vaultKey);
        writeFile(keyFile(), "{\"version\":1,\"kdf\":\"pbkdf2-sha256\",\"iterations\":" + QByteArray::number(iterations)
                      + ",\"salt\":\"" + salt.toBase64() + "\",\"wrapped\":\"" + sealed.toBase64() + "\"}");
        EXPECT_EQ(passphrase(password), keys.passphrase) << iterations;
    }
}

// A key file of a kind this version doesn't know (a newer one's) is refused
// as such, before any key is derived from it: read as version 1 with PBKDF2
// it could only ever say "wrong password".
TEST_F(KeyWrapping, UnknownKindsOfKeyFileAreRefusedAsSuch)
{
    const struct {
        const char *member;
        QJsonValue value;
        const char *said;
    } cases[] = {
        {"version", 2, "is of version 2, which this version of LatchKeep can't read"},
        {"kdf", QStringLiteral("argon2id"), "derives its key with “argon2id”, which this version of LatchKeep doesn't know"},
    };
    // The key file is written anew in each round, so that one member at a time is wrong; otherwise
    // version 2 from the first round would still be there when the kdf is tried.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.member);
        KeyStore::write(keys.metadata, item());
        setMember(c.member, c.value);
        try {
            passphrase(password);
            ADD_FAILURE() << "no error";
        } catch (const RecoveryError &e) {
            EXPECT_EQ(e.code(), C::metadataCorrupt);
            EXPECT_TRUE(e.description().contains(QString::fromUtf8(c.said))) << e.description().toStdString();
        }
    }
}

TEST_F(KeyWrapping, DamagedKeyFiles)
{
    // Each kind of damage has two expected outcomes, because passphrase() can fall back to the
    // password itself where vaultKey() has nothing to return and must throw.
    struct Case {
        const char *name;
        std::function<void()> damage;
        std::optional<C> passphraseError; // nothing: the password itself is the passphrase
        C vaultKeyError;
    };
    // A file that can't be read as a record (absent, not JSON, a member of the wrong type) counts
    // as missing; a record with unusable values counts as corrupt. The line break in the salt
    // needs a strict decoder, as QByteArray::fromBase64 skips such characters by default.
    // 4294967296 is 2^32 and would become 0 if cut to 32 bits. 2000000000 still fits an int, so it
    // takes the upper limit to refuse it, and 2100001 tests the edge of that limit.
    const std::vector<Case> cases = {
        {"missing", [&] { QFile::remove(keyFile()); }, std::nullopt, C::metadataMissing},
        {"not JSON", [&] { writeFile(keyFile(), "{\"version\":"); }, std::nullopt, C::metadataMissing},
        {"iterations as text", [&] { setMember("iterations", "210000"); }, std::nullopt, C::metadataMissing},
        {"salt with a line break", [&] { setMember("salt", QString(keys.metadata.salt).insert(8, QLatin1Char('\n'))); },
         C::metadataCorrupt, C::metadataCorrupt},
        {"wrapped not base64", [&] { setMember("wrapped", "not base64!"); }, C::metadataCorrupt, C::metadataCorrupt},
        {"iterations zero", [&] { setMember("iterations", 0); }, C::metadataCorrupt, C::metadataCorrupt},
        {"iterations negative", [&] { setMember("iterations", -210000); }, C::metadataCorrupt, C::metadataCorrupt},
        {"iterations above 32 bits", [&] { setMember("iterations", qint64(4294967296)); }, C::metadataCorrupt,
         C::metadataCorrupt},
        // More than this program could ever have written: deriving would keep
        // an unlock busy for many minutes, deaf to everything.
        {"iterations absurd", [&] { setMember("iterations", 2000000000); }, C::metadataCorrupt, C::metadataCorrupt},
        {"iterations one above the most a key file may ask for", [&] { setMember("iterations", 2100001); },
         C::metadataCorrupt, C::metadataCorrupt},
    };
    for (const Case &c : cases) {
        // Undoes the damage of the case before, which may even have removed the file.
        KeyStore::write(keys.metadata, item());
        c.damage();
        if (c.passphraseError)
            EXPECT_EQ(recoveryError([&] { passphrase(password); }), c.passphraseError) << c.name;
        else
            EXPECT_EQ(passphrase(password), password) << c.name;
        EXPECT_EQ(recoveryError([&] { VaultEngine::vaultKey(item(), Credential::password(password)); }),
                  c.vaultKeyError)
            << c.name;
        // Whatever happened to the key file, the recovery key must still open the item.
        EXPECT_EQ(recoveryPassphrase(), keys.passphrase) << c.name;
    }
}

TEST_F(KeyWrapping, KeyFileErrorsNameTheKeyFile)
{
    // Asked through vaultKey(), since passphrase() doesn't throw for a missing key file but gives
    // back the password.
    QFile::remove(keyFile());
    try {
        VaultEngine::vaultKey(item(), Credential::password(password));
        ADD_FAILURE() << "no error";
    } catch (const RecoveryError &e) {
        EXPECT_EQ(e.description(),
                  QStringLiteral("The key file next to the item is missing: use your recovery key to get back in.\n"
                                 "The key file would be “%1” (an item that was renamed or moved leaves its key file "
                                 "behind under the old name).")
                      .arg(keyFile()));
        // Equality leaves the path out: the thrown error names the key file, the one built here
        // from the code alone can't, and still they are equal.
        EXPECT_EQ(e, RecoveryError(C::metadataMissing));
    }
    KeyStore::write(keys.metadata, item());
    setMember("salt", "not base64!");
    try {
        passphrase(password);
        ADD_FAILURE() << "no error";
    } catch (const RecoveryError &e) {
        EXPECT_EQ(e.description(), QStringLiteral("The key file is unreadable: use your recovery key to get back in.\n"
                                                  "The key file is “%1”.")
                                       .arg(keyFile()));
    }
}

TEST_F(KeyWrapping, CredentialErrors)
{
    EXPECT_TRUE(throwsEmptyPassword([&] { passphrase(QString()); }));
    EXPECT_TRUE(throwsEmptyPassword([&] { VaultEngine::vaultKey(item(), Credential::password(QString())); }));
    // Empty, one character short (38 of 39 with the dashes) and two characters too long: the
    // length must match exactly, and nothing is cut off or filled up.
    for (const QString &bad : {QString(), keys.recoveryKey.left(38), keys.recoveryKey + QStringLiteral("AB")}) {
        EXPECT_EQ(recoveryError([&] { VaultEngine::passphrase(item(), Credential::recoveryKey(bad)); }),
                  C::invalidRecoveryKey);
        EXPECT_EQ(recoveryError([&] { VaultEngine::vaultKey(item(), Credential::recoveryKey(bad)); }),
                  C::invalidRecoveryKey);
    }
}

TEST_F(KeyWrapping, ChangePasswordRewritesOnlyTheKeyFile)
{
    const KeyMetadata before = KeyStore::read(item()).metadata;
    VaultEngine::rewrapKeyFile(item(), Credential::password(password), QStringLiteral("new one"));
    const KeyMetadata after = KeyStore::read(item()).metadata;

    // The passphrase stays the same under the new password: the vault key is wrapped again, not
    // replaced, so the item needs no new encryption.
    EXPECT_EQ(passphrase(QStringLiteral("new one")), keys.passphrase);
    EXPECT_EQ(recoveryPassphrase(), keys.passphrase);
    EXPECT_EQ(recoveryError([&] { passphrase(password); }), C::wrongPassword);
    EXPECT_NE(after.salt, before.salt);
    EXPECT_NE(after.wrapped, before.wrapped);
    EXPECT_EQ(after.iterations, 210000);
    // The name is listed once, although the key file has been written twice by now, in SetUp and
    // by the change.
    EXPECT_EQ(hiddenList(), QStringList({".Photos.latchkeep.lkkeys"}));

    // The same new password again still gets a fresh salt and wrapping.
    VaultEngine::rewrapKeyFile(item(), Credential::password(QStringLiteral("new one")), QStringLiteral("new one"));
    const KeyMetadata again = KeyStore::read(item()).metadata;
    EXPECT_NE(again.salt, after.salt);
    EXPECT_NE(again.wrapped, after.wrapped);
}

TEST_F(KeyWrapping, ChangePasswordWithTheRecoveryKeyRebuildsAMissingFile)
{
    // The old password is of no use without the file, because the wrapped vault key was in it. The
    // refused attempt mustn't leave a new file behind either.
    QFile::remove(keyFile());
    EXPECT_EQ(recoveryError([&] {
                  VaultEngine::rewrapKeyFile(item(), Credential::password(password), QStringLiteral("new one"));
              }),
              C::metadataMissing);
    EXPECT_FALSE(QFileInfo::exists(keyFile()));

    // The recovery key supplies the vault key, so a complete key file can be made from it and the
    // new password.
    VaultEngine::rewrapKeyFile(item(), Credential::recoveryKey(keys.recoveryKey), QStringLiteral("new one"));
    EXPECT_EQ(passphrase(QStringLiteral("new one")), keys.passphrase);
}

TEST_F(KeyWrapping, FailedChangeWritesNothing)
{
    const QByteArray before = readFile(keyFile());
    // Both passwords are bad here, the old one wrong and the new one empty; the empty one is what
    // gets reported.
    EXPECT_TRUE(throwsEmptyPassword(
        [&] { VaultEngine::rewrapKeyFile(item(), Credential::password(QStringLiteral("wrong")), QString()); }));
    EXPECT_EQ(recoveryError([&] {
                  VaultEngine::rewrapKeyFile(item(), Credential::password(QStringLiteral("wrong")),
                                              QStringLiteral("new one"));
              }),
              C::wrongPassword);
    EXPECT_EQ(recoveryError([&] {
                  VaultEngine::rewrapKeyFile(item(), Credential::recoveryKey(QStringLiteral("AAAA")),
                                              QStringLiteral("new one"));
              }),
              C::invalidRecoveryKey);
    // Compared byte for byte after all three refusals, so even a rewrite with the same password
    // and a fresh salt would show.
    EXPECT_EQ(readFile(keyFile()), before);
}

} // namespace
