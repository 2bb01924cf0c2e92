/*
 * Tests a lock that keeps two operations off the same folder or its .latchkeep item. The fixture
 * points XDG_RUNTIME_DIR into a temporary tree, so the lock files land under
 * run/latchkeep/operations there and can be counted. A lock lasts as long as its object, so the
 * tests steer it through scopes, temporaries and move assignment.
 */
#include "OperationLock.h"

#include "VaultError.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

class OperationLockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_root.isValid());
        // Saved before the override below, for TearDown to put back.
        m_oldRuntime = qgetenv("XDG_RUNTIME_DIR");
        QDir(m_root.path()).mkdir(QStringLiteral("run"));
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_root.filePath(QStringLiteral("run"))));
        QDir(m_root.path()).mkpath(QStringLiteral("P/Photos"));
        // A second route to P, so that linked/Photos.latchkeep and P/Photos.latchkeep name the
        // same item.
        QFile::link(m_root.filePath(QStringLiteral("P")), m_root.filePath(QStringLiteral("linked")));
    }
    void TearDown() override { qputenv("XDG_RUNTIME_DIR", m_oldRuntime); }

    QString path(const QString &relative) const { return m_root.filePath(relative); }
    QStringList lockFiles() const
    {
        return QDir(path(QStringLiteral("run/latchkeep/operations"))).entryList(QDir::Files | QDir::Hidden);
    }

    QTemporaryDir m_root;
    QByteArray m_oldRuntime;
};

// A folder and its item are one thing, however they are reached; another
// folder beside them is not. Within one process too: two windows of one app.
TEST_F(OperationLockTest, AFolderAndItsItemShareOneLock)
{
    // Has to stay a named object: a temporary would let go at the end of this statement and every
    // case below would find the item free.
    const OperationLock held = OperationLock::forFolder(path(QStringLiteral("P/Photos")));
    const struct {
        const char *what;
        QString item;
        bool free;
    } cases[] = {
        {"its item", path(QStringLiteral("P/Photos.latchkeep")), false},
        {"its item through a linked parent", path(QStringLiteral("linked/Photos.latchkeep")), false},
        {"its item with the path unclean", path(QStringLiteral("P/./Photos.latchkeep")), false},
        {"another item beside it", path(QStringLiteral("P/Photos 2.latchkeep")), true},
        {"an item of the same name elsewhere", path(QStringLiteral("Photos.latchkeep")), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A lock gained here is a temporary and is released within the statement, so one case
        // cannot block the next.
        EXPECT_EQ(OperationLock::tryForItem(c.item).has_value(), c.free);
    }
    try {
        OperationLock::forItem(path(QStringLiteral("P/Photos.latchkeep")));
        ADD_FAILURE() << "taken twice";
    } catch (const VaultError &e) {
        EXPECT_EQ(e, VaultError::operationInProgress(QStringLiteral("Photos")));
    }
}

TEST_F(OperationLockTest, LettingGoLeavesNothingAndFreesTheFolder)
{
    {
        const OperationLock held = OperationLock::forItem(path(QStringLiteral("P/Photos.latchkeep")));
        EXPECT_EQ(lockFiles().size(), 1);
        OperationLock moved = OperationLock::forItem(path(QStringLiteral("P/Other.latchkeep")));
        // Move assignment must release the lock on Other before holding Third. With Photos still
        // held that leaves two files, not three, and Other can be taken again.
        moved = OperationLock::forItem(path(QStringLiteral("P/Third.latchkeep")));
        EXPECT_EQ(lockFiles().size(), 2);
        EXPECT_TRUE(OperationLock::tryForItem(path(QStringLiteral("P/Other.latchkeep"))).has_value());
    }
    // Leaving the scope must delete the lock files, not just unlock them.
    EXPECT_EQ(lockFiles(), QStringList());
    EXPECT_TRUE(OperationLock::tryForItem(path(QStringLiteral("P/Photos.latchkeep"))).has_value());
}

// Another account's runtime directory, or a link put in its place, could
// hold our locks or point them elsewhere: neither is used.
TEST_F(OperationLockTest, ARuntimeDirectoryThatIsNotOursIsRefused)
{
    const QString runtime = path(QStringLiteral("run/latchkeep"));
    // The link leads to P, so following it would create P/operations, which the check below rules
    // out.
    ASSERT_TRUE(QFile::link(path(QStringLiteral("P")), runtime));
    EXPECT_THROW(OperationLock::forFolder(path(QStringLiteral("P/Photos"))), std::runtime_error);
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("P/operations"))));
    // Removes only the link, freeing the name for the real directory made below.
    QFile::remove(runtime);

    // Comes after the link checks so that those still run without root.
    if (::getuid() != 0)
        GTEST_SKIP() << "giving a folder to another account needs root";
    ASSERT_TRUE(QDir().mkdir(runtime));
    ASSERT_EQ(::chown(QFile::encodeName(runtime).constData(), 65534, 65534), 0);
    EXPECT_THROW(OperationLock::forFolder(path(QStringLiteral("P/Photos"))), std::runtime_error);
}

} // namespace
