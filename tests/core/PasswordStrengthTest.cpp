#include "PasswordStrength.h"

#include <gtest/gtest.h>

namespace {

using PasswordStrength::Level;

// Debian's policy as installed: at least 8 characters, and nothing cracklib's
// dictionary finds. Long passphrases of unrelated words score highest.
TEST(PasswordStrength, FollowsTheSystemsPolicy)
{
    struct Case {
        const char *password;
        Level level;
        const char *reason;
    };
    const Case cases[] = {
        {"", Level::none, ""},
        {"abc", Level::weak, "It is shorter than 8 characters."},
        {"pw", Level::weak, "It is shorter than 8 characters."},
        {"password", Level::weak, "It fails the dictionary check - it is based on a dictionary word."},
        {"hunter22", Level::weak, "It fails the dictionary check - it is based on a dictionary word."},
        {"aaaaaaaaaaaa", Level::weak, nullptr},
        {"correct horse battery", Level::strong, ""},
    };
    for (const Case &c : cases) {
        const PasswordStrength::Verdict verdict = PasswordStrength::assess(QString::fromUtf8(c.password));
        EXPECT_EQ(verdict.level, c.level) << c.password;
        EXPECT_EQ(verdict.weak(), c.level == Level::weak) << c.password;
        if (c.reason)
            EXPECT_EQ(verdict.reason.toStdString(), c.reason) << c.password;
        else
            EXPECT_TRUE(verdict.reason.startsWith(QLatin1String("It "))) << verdict.reason.toStdString();
    }
    // Not weak, and in between: what the meter shows as fair or good.
    const PasswordStrength::Verdict middle = PasswordStrength::assess(QStringLiteral("Tr0ub4dor&3"));
    EXPECT_FALSE(middle.weak());
    EXPECT_GT(middle.score, 0);
    EXPECT_EQ(PasswordStrength::levelName(Level::weak).toStdString(), "Weak");
    EXPECT_EQ(PasswordStrength::levelName(Level::none).toStdString(), "");
}

} // namespace
