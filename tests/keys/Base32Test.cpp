/*
 * Pins down how key bytes become text a person can type, and how that text becomes the same bytes
 * again. Encoding and strict decoding come first, then the lenient normalising step, then the
 * recovery-key route that needs both: typed text is accepted only when, once cleaned, it decodes
 * to 20 bytes. The fixed error texts and the random source follow. One constant pair, a grouped
 * key and its decoded bytes, serves the recovery-key tests.
 */
#include "RecoveryKey.h"

#include <QStringList>

#include <gtest/gtest.h>

namespace {

const QString canonical = QStringLiteral("MZXW-6YTB-OJUW-U23M-NBSG-K4TF-MNQW-4Y3F");
// Decoded during static initialisation, where value() throws on an empty optional, so a decoder
// that refuses this text ends the run before a test starts.
const QByteArray canonicalBytes = Base32::decode(QStringLiteral("MZXW6YTBOJUWU23MNBSGK4TFMNQW4Y3F")).value();

TEST(Base32, Rfc4648VectorsWithoutPadding)
{
    const std::vector<std::pair<QByteArray, QString>> vectors = {
        {"", ""},          {"f", "MY"},           {"fo", "MZXQ"},          {"foo", "MZXW6"},
        {"foob", "MZXW6YQ"}, {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI"},
    };
    for (const auto &[bytes, text] : vectors) {
        EXPECT_EQ(Base32::encode(bytes), text) << bytes.constData();
        // An empty optional equals no byte array, so a refusal fails here; the empty text must
        // decode to an empty array, not to nothing.
        EXPECT_EQ(Base32::decode(text), bytes) << qPrintable(text);
    }
}

TEST(Base32, RoundTripsEveryLength)
{
    for (int length = 0; length <= 41; ++length) {
        const QByteArray data = SecureRandom::bytes(length);
        const QString text = Base32::encode(data);
        // Each started group of five bits costs one character, so the division rounds up: 1 byte
        // gives 12 / 5 = 2, 20 bytes give 164 / 5 = 32.
        EXPECT_EQ(text.size(), (length * 8 + 4) / 5);
        EXPECT_FALSE(text.contains(QLatin1Char('=')));
        EXPECT_EQ(Base32::decode(text), data) << "length " << length;
    }
}

TEST(Base32, GroupsTwentyBytesIntoEightGroupsOfFour)
{
    const QString grouped = Base32::encodeGrouped(SecureRandom::bytes(20), 4);
    // 160 bits make 32 characters, and the seven dashes between eight groups bring that to 39.
    EXPECT_EQ(grouped.size(), 39);
    EXPECT_EQ(grouped.split(QLatin1Char('-')).size(), 8);
    for (const QString &piece : grouped.split(QLatin1Char('-')))
        EXPECT_EQ(piece.size(), 4);
    // The last group may be short, and a text that exactly fills its last group gets no trailing
    // dash.
    EXPECT_EQ(Base32::encodeGrouped("foobar", 4), QStringLiteral("MZXW-6YTB-OI"));
    EXPECT_EQ(Base32::encodeGrouped("foo", 5), QStringLiteral("MZXW6"));
    EXPECT_EQ(Base32::encodeGrouped("", 4), QString());
}

TEST(Base32, DecodeRefusesTextThatWasNotNormalised)
{
    for (const char *text : {"mzxw6", "MZXW-6YTB", "MZXW 6YTB", "MZXW6===", "MZXW0"})
        EXPECT_FALSE(Base32::decode(QString::fromUtf8(text)).has_value()) << text;
}

TEST(Base32, NormaliseKeepsOnlyAlphabetCharacters)
{
    const std::vector<std::pair<QString, QString>> cases = {
        {"mzxw-6ytb", "MZXW6YTB"},
        {" a\tb\r\nc = 0189 !?", "ABC"},
        // A letter with a combining accent is another character, dropped whole.
        {QStringLiteral("A\u0301B"), "B"},
        {QStringLiteral("\u00e9"), ""},
    };
    for (const auto &[typed, kept] : cases)
        EXPECT_EQ(Base32::normalize(typed), kept) << qPrintable(typed);
}

TEST(RecoveryKey, TypedFormsGiveTheVaultKey)
{
    const QString plain = QString(canonical).remove(QLatin1Char('-'));
    // Index 19 holds the fourth dash, so the left(19) and mid(20) pair swaps just that dash for a
    // line break.
    const std::vector<QString> accepted = {
        canonical,
        canonical.toLower(),
        QString(canonical).replace(QLatin1Char('-'), QLatin1Char(' ')),
        plain,
        canonical.left(19) + QStringLiteral("\n") + canonical.mid(20),
        // 33 characters: the last one's five bits are discarded.
        plain + QStringLiteral("Q"),
    };
    for (const QString &typed : accepted)
        EXPECT_EQ(VaultKeys::fromRecoveryKey(typed).bytes, canonicalBytes) << qPrintable(typed);
}

TEST(RecoveryKey, WrongLengthsAreRefused)
{
    const QString plain = QString(canonical).remove(QLatin1Char('-'));
    // 31 characters carry 155 bits, or 19 whole bytes; 34 carry 170, or 21. A single extra
    // character would still pass, hence the two.
    const std::vector<QString> refused = {
        plain.left(31),                                 // 19 bytes
        plain + QStringLiteral("QQ"),                   // 21 bytes
        QString(plain).replace(QLatin1Char('O'), QLatin1Char('0')), // the digit is dropped: 31 left
        QString(),
        QStringLiteral("---- 0189 ===="),
    };
    for (const QString &typed : refused) {
        // Caught by hand because the code inside the exception matters, not just its type.
        try {
            VaultKeys::fromRecoveryKey(typed);
            ADD_FAILURE() << "accepted " << qPrintable(typed);
        } catch (const RecoveryError &e) {
            EXPECT_EQ(e.code(), RecoveryError::Code::invalidRecoveryKey);
        }
    }
}

TEST(RecoveryError, UserTexts)
{
    using C = RecoveryError::Code;
    const std::vector<std::pair<C, QString>> texts = {
        {C::invalidRecoveryKey, "Invalid recovery key. Check that you typed it correctly."},
        {C::metadataMissing, "The key file next to the item is missing: use your recovery key to get back in."},
        {C::metadataCorrupt, "The key file is unreadable: use your recovery key to get back in."},
        {C::wrongPassword, "Wrong password."},
        {C::wrapFailed, "Couldn't protect the key."},
    };
    for (const auto &[code, text] : texts) {
        const RecoveryError e(code);
        EXPECT_EQ(e.description(), text);
        EXPECT_EQ(QString::fromUtf8(e.what()), text);
    }
    EXPECT_EQ(RecoveryError(C::wrongPassword), RecoveryError(C::wrongPassword));
}

TEST(SecureRandom, FillsTheCountAsked)
{
    EXPECT_TRUE(SecureRandom::bytes(0).isEmpty());
    const QByteArray a = SecureRandom::bytes(32);
    EXPECT_EQ(a.size(), 32);
    EXPECT_NE(a, SecureRandom::bytes(32));
}

TEST(SecureRandomDeathTest, NegativeCountStopsTheProcess)
{
    // The call runs in a child process that must die; an exception would not count. The empty
    // pattern accepts whatever it prints.
    EXPECT_DEATH(SecureRandom::bytes(-1), "");
}

} // namespace
