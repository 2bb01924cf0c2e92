#include "SecureWipe.h"

#include <gtest/gtest.h>

TEST(SecureWipe, OwnBufferIsOverwrittenSharedAndLiteralOnesAreOnlyReleased)
{
    QByteArray secret("correct horse");
    QByteArray keep = secret; // another holder still needs its bytes
    SecureWipe::wipe(secret);
    EXPECT_TRUE(secret.isEmpty());
    EXPECT_EQ(keep, QByteArray("correct horse"));

    SecureWipe::wipe(keep); // the last holder: its buffer is overwritten
    EXPECT_TRUE(keep.isEmpty());

    QString literal = QStringLiteral("typed password");
    SecureWipe::wipe(literal); // would crash if read-only memory were written
    EXPECT_TRUE(literal.isEmpty());
    EXPECT_EQ(QStringLiteral("typed password"), QString::fromUtf8("typed password"));

    QString typed = QString::fromUtf8("abc");
    QString copy = typed;
    SecureWipe::wipe(typed);
    EXPECT_EQ(copy, QString::fromUtf8("abc"));
}
