#include "ImageToolFixture.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {

using RefusalTest = ImageToolFixture;

int lineCount(const std::string &text)
{
    int lines = 0;
    for (char c : text)
        lines += c == '\n';
    return lines;
}

// Every bad command line: one clear stderr line, its own exit status, and no
// image, process or mount left behind.
TEST_F(RefusalTest, BadCommandLines)
{
    const std::string image = m_root + "/new.sparseimage";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string words;
    };
    const std::vector<std::string> createTail{"-encryption", "AES-256", "-stdinpass", "-volname", "V", "-fs", "APFS",
                                              "-type", "SPARSE", image};
    auto create = [&](const std::string &size) {
        std::vector<std::string> args{"create", "-size", size};
        args.insert(args.end(), createTail.begin(), createTail.end());
        return args;
    };
    const std::vector<Case> cases{
        {create("199m"), 2, "at least 200m"},
        {create("200"), 2, "Invalid size"},
        {create("200M"), 2, "Invalid size"},
        {create("-5m"), 2, "Invalid size"},
        {create("99999999999m"), 2, "Invalid size"},
        {{"create", "-size", "200m", "-bogus", image}, 2, "Unknown argument \"-bogus\""},
        {{"create", "-size", "200m", "-fs", "NTFS", "-stdinpass", image}, 2, "Unsupported filesystem"},
        {{"create", "-size", "200m", "-volname", "V", image}, 2, "-stdinpass"},
        {{"attach", "-stdinpass", "-frobnicate", image}, 2, "Unknown argument"},
        {{"attach", "-stdinpass"}, 2, "Missing image path"},
        {{"detach"}, 2, "Missing mount point"},
        {{"checkpass", image}, 2, "-stdinpass"},
        {{"checkpass", "-stdinpass", "-bogus", image}, 2, "Unknown argument"},
        {{"checkpass", "-stdinpass", "-keyslot", "any", image}, 2, "Unknown keyslot"},
        {{"prunepass", "-stdinpass", image}, 2, "one of -keep and -drop"},
        {{"prunepass", "-stdinpass", "-keep", "9", image}, 2, "Invalid keyslot"},
        {{"repair", image}, 2, "-stdinpass"},
        {{"inspect"}, 2, "Missing image path"},
        {{"mount", image}, 2, "Unknown command"},
    };
    for (const Case &c : cases) {
        const ToolRun run = tool(c.args, defaultPassphrase + "\n");
        SCOPED_TRACE(c.args[0] + " " + c.args[c.args.size() > 2 ? 2 : c.args.size() - 1]);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.err.find(c.words), std::string::npos) << run.err;
        EXPECT_EQ(lineCount(run.err), 1) << run.err;
        EXPECT_TRUE(run.out.empty());
        EXPECT_NE(access(image.c_str(), F_OK), 0) << "a refused create must not leave an image";
    }
    EXPECT_TRUE(helpersAlive().empty());
    EXPECT_TRUE(mountsLeft().empty());
}

// Inputs that are wrong on disk rather than on the command line.
TEST_F(RefusalTest, BadImagesAndMountPoints)
{
    const std::string image = createImage("Photos");
    const std::string notLuks = m_root + "/plain.sparseimage";
    writeFile(notLuks, std::string(1 << 20, 'x'));
    const std::string full = m_root + "/full";
    ASSERT_EQ(mkdir(full.c_str(), 0700), 0);
    writeFile(full + "/file", "taken");
    const std::string file = m_root + "/file";
    writeFile(file, "not a directory");
    const std::string empty = m_root + "/empty";
    ASSERT_EQ(mkdir(empty.c_str(), 0700), 0);
    // Cut off half-way, as by a copy that stopped.
    const std::string cut = m_root + "/cut.sparseimage";
    ASSERT_EQ(runProgram({"cp", "--sparse=always", image, cut}).status, 0);
    ASSERT_EQ(truncate(cut.c_str(), 100 << 20), 0);

    struct Case {
        std::vector<std::string> args;
        std::string stdinText;
        int status;
        std::string words;
    };
    const std::string pass = defaultPassphrase + "\n";
    const std::vector<Case> cases{
        {{"attach", "-stdinpass", "-plist", m_root + "/missing.sparseimage"}, pass, 4, "No such file"},
        {{"attach", "-stdinpass", "-plist", notLuks}, pass, 5, "not a LUKS container"},
        {{"attach", "-stdinpass", "-plist", image}, "", 2, "No passphrase"},
        {{"attach", "-stdinpass", "-plist", image}, "wrong\n", 3, "Authentication error: wrong passphrase"},
        {{"attach", "-stdinpass", "-nobrowse", "-owners", "on", "-mountpoint", full, image}, pass, 7, "not an empty directory"},
        {{"attach", "-stdinpass", "-nobrowse", "-owners", "on", "-mountpoint", file, image}, pass, 7, "not a directory"},
        {{"attach", "-stdinpass", "-nobrowse", "-owners", "on", "-mountpoint", m_root + "/nowhere", image}, pass, 7, "not usable"},
        {{"attach", "-stdinpass", "-plist", "-nobrowse", "-grow", cut}, pass, 11, "The image is incomplete"},
        {{"attach", "-stdinpass", "-plist", "-nobrowse", "-readonly", cut}, pass, 11, "The image is incomplete"},
        {{"create", "-size", "200m", "-stdinpass", "-volname", "X", image}, pass, 4, "already exists"},
        {{"detach", empty}, "", 9, "not an attached LatchKeep volume"},
        {{"checkpass", "-stdinpass", m_root + "/missing.sparseimage"}, pass, 4, "No such file"},
        {{"checkpass", "-stdinpass", notLuks}, pass, 5, "not a LUKS container"},
        {{"checkpass", "-stdinpass", full}, pass, 4, "not a regular file"},
        {{"checkpass", "-stdinpass", image}, "wrong\n", 3, "Authentication error: wrong passphrase"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.words);
        const ToolRun run = tool(c.args, c.stdinText);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.err.find(c.words), std::string::npos) << run.err;
        EXPECT_EQ(lineCount(run.err), 1) << run.err;
        EXPECT_TRUE(helpersAlive().empty());
        EXPECT_TRUE(mountsLeft().empty());
    }
    EXPECT_EQ(readFile(full + "/file"), "taken");
    struct stat cutStat {};
    ASSERT_EQ(stat(cut.c_str(), &cutStat), 0);
    EXPECT_EQ(cutStat.st_size, 100 << 20) << "the cut image was grown";
    // The refused create left the existing image alone: it still opens.
    detach(attach(image));
}

TEST_F(RefusalTest, ImageAttachedTwice)
{
    const std::string image = createImage("Photos");
    const std::string mountPoint = attach(image);
    const ToolRun second = tool({"attach", "-stdinpass", "-plist", "-nobrowse", image}, defaultPassphrase + "\n");
    EXPECT_EQ(second.status, 6);
    EXPECT_NE(second.err.find("already attached"), std::string::npos) << second.err;
    EXPECT_EQ(mountsLeft().size(), 2u) << "only the first attachment's two mounts";
    // Whether a passphrase opens it can still be asked, with nothing attached
    // or changed for the asking.
    const ToolRun right = tool({"checkpass", "-stdinpass", image}, defaultPassphrase + "\n");
    EXPECT_EQ(right.status, 0) << right.err;
    EXPECT_TRUE(right.out.empty() && right.err.empty());
    EXPECT_EQ(tool({"checkpass", "-stdinpass", image}, "wrong\n").status, 3);
    EXPECT_EQ(mountsLeft().size(), 2u);
    detach(mountPoint);
}

TEST_F(RefusalTest, RuntimeDirectoryOfAnotherUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give the directory to someone else";
    const std::string dir = m_runtime + "/latchkeep";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(chown(dir.c_str(), 4242, 4242), 0);
    const std::string image = m_root + "/x.sparseimage";
    const ToolRun run = tool({"create", "-size", "200m", "-encryption", "AES-256", "-stdinpass", "-volname", "X", "-fs",
                              "APFS", "-type", "SPARSE", image},
                             defaultPassphrase + "\n");
    EXPECT_EQ(run.status, 10);
    EXPECT_NE(run.err.find("owned by someone else"), std::string::npos) << run.err;
    EXPECT_NE(access(image.c_str(), F_OK), 0);
    const ToolRun detachRun = tool({"detach", m_root});
    EXPECT_EQ(detachRun.status, 10) << detachRun.err;
}

} // namespace
