#include "ImageToolFixture.h"

#include <sys/stat.h>

namespace {

using RoundTripTest = ImageToolFixture;

// The whole life of an item: what was written before detach comes back
// byte for byte after the next attach, and nothing is left behind.
TEST_F(RoundTripTest, TreeSurvivesDetachAndAttach)
{
    const std::string image = createImage("Photos");
    const std::string mountPoint = attach(image, true);
    ASSERT_EQ(mountPoint, m_home + "/Vaults/Photos");

    const std::string big = pattern(3 * 1024 * 1024 + 17, 1);
    ASSERT_EQ(mkdir((mountPoint + "/Album").c_str(), 0755), 0);
    writeFile(mountPoint + "/Album/big.bin", big);
    writeFile(mountPoint + "/.hidden", "dot file");
    ASSERT_EQ(symlink("Album/big.bin", (mountPoint + "/link").c_str()), 0);
    detach(mountPoint);
    EXPECT_TRUE(mountsLeft().empty());
    EXPECT_TRUE(helpersAlive().empty());

    const std::string again = attach(image);
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(readFile(again + "/Album/big.bin"), big);
    EXPECT_EQ(readFile(again + "/.hidden"), "dot file");
    char target[64] = {};
    EXPECT_GT(readlink((again + "/link").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "Album/big.bin");
    detach(again);
    expectFilesystemClean(image);
}

} // namespace
