/*
 * Checks which path SystemTools gives for each tool: one set in the process comes first, then the
 * environment variable, then the default. Both overrides hold for the whole process, so each test
 * keeps a ToolsReset that clears them when it ends.
 */
#include "SystemTools.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// Leaves no override behind for the next test, also when one fails.
struct ToolsReset {
    // Both kinds must go, since either one left over would beat the default.
    ~ToolsReset()
    {
        unsetenv("LATCHKEEP_IMAGE_TOOL");
        unsetenv("LATCHKEEP_CP");
        unsetenv("LATCHKEEP_OPENER");
        SystemTools::setDiskImageTool({});
        SystemTools::setCopyTool({});
        SystemTools::setOpener({});
    }
};

// The link leads to the running binary whatever the working directory is, and reading it needs no
// QCoreApplication.
QString exeDir() { return QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/self/exe"))).absolutePath(); }

} // namespace

TEST(SystemTools, DefaultsFindTheImageToolBesideUsAndTheOthersOnPath)
{
    ToolsReset reset;
    EXPECT_EQ(SystemTools::diskImageTool(), QDir(exeDir()).filePath(QStringLiteral("latchkeep-image")));
    const QFileInfo cp(SystemTools::copyTool());
    EXPECT_EQ(cp.fileName(), QStringLiteral("cp"));
    EXPECT_TRUE(cp.isExecutable()) << cp.filePath().toStdString();
    EXPECT_EQ(QFileInfo(SystemTools::opener()).fileName(), QStringLiteral("xdg-open"));
}

TEST(SystemTools, SetterBeatsEnvironmentWhichBeatsDefault)
{
    ToolsReset reset;
    // The final 1 replaces a value the test may have inherited from its environment.
    setenv("LATCHKEEP_CP", "/env/cp", 1);
    setenv("LATCHKEEP_IMAGE_TOOL", "/env/image", 1);
    setenv("LATCHKEEP_OPENER", "/env/open", 1);
    EXPECT_EQ(SystemTools::copyTool(), QStringLiteral("/env/cp"));
    EXPECT_EQ(SystemTools::diskImageTool(), QStringLiteral("/env/image"));
    EXPECT_EQ(SystemTools::opener(), QStringLiteral("/env/open"));

    SystemTools::setCopyTool(QStringLiteral("/set/cp"));
    SystemTools::setDiskImageTool(QStringLiteral("/set/image"));
    SystemTools::setOpener(QStringLiteral("/set/open"));
    EXPECT_EQ(SystemTools::copyTool(), QStringLiteral("/set/cp"));
    EXPECT_EQ(SystemTools::diskImageTool(), QStringLiteral("/set/image"));
    EXPECT_EQ(SystemTools::opener(), QStringLiteral("/set/open"));

    // An empty path takes the setter's value back. The variable has to go too, or /env/cp would be
    // the answer again.
    SystemTools::setCopyTool({});
    unsetenv("LATCHKEEP_CP");
    EXPECT_EQ(QFileInfo(SystemTools::copyTool()).fileName(), QStringLiteral("cp"));
}
