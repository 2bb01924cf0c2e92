// Records of running locks: what a run that died left is cleared, and
// nothing else ever is.

#include "EngineFixture.h"

#include "OperationLock.h"
#include "PendingWork.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A run that is killed: its record stays, and nobody holds it any more.
void leaveDeadRecord(const QStringList &leftovers)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        new PendingWork(leftovers);
        ::_exit(0);
    }
    ::waitpid(pid, nullptr, 0);
}

// A removal that is killed while it fills its hidden folder from item.
void leaveDeadExtraction(const QString &folder, const QString &item)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        new PendingWork(folder, item);
        ::_exit(0);
    }
    ::waitpid(pid, nullptr, 0);
}

int records()
{
    return int(QDir(PendingWork::directory()).entryList(QDir::Files | QDir::Hidden).size());
}

} // namespace

using PendingWorkTest = EngineTest;

TEST_F(PendingWorkTest, ClearsOnlyWhatDeadRunsLeft)
{
    const QString dir = path(QStringLiteral("P"));
    QDir().mkpath(dir);
    const QString image = dir + QStringLiteral("/.LatchKeep-Photos-5D0C8A52-2C3B-4D7A-9F41-0A1B2C3D4E5F.sparseimage");
    const QString inUse = dir + QStringLiteral("/.LatchKeep-Busy-00000000-0000-4000-8000-000000000000.sparseimage");
    const QString live = dir + QStringLiteral("/.LatchKeep-Live-11111111-1111-4111-8111-111111111111.sparseimage");
    const QString notOurs = dir + QStringLiteral("/Photos.latchkeep");
    for (const QString &file : {image, inUse, live, notOurs})
        writeFile(file, "image");

    // The disk-image tool locks an image while it makes or attaches it.
    const int held = ::open(QFile::encodeName(inUse).constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    leaveDeadRecord({image, notOurs, dir});
    leaveDeadRecord({inUse});
    {
        const PendingWork running({live});
        ASSERT_EQ(records(), 3);

        PendingWork::clearDead();
        EXPECT_FALSE(QFile::exists(image)) << "a dead run's image goes";
        EXPECT_TRUE(QFile::exists(notOurs)) << "only a temporary image is ever removed";
        EXPECT_TRUE(QDir(dir).exists());
        EXPECT_TRUE(QFile::exists(inUse)) << "an image in use stays";
        EXPECT_TRUE(QFile::exists(live)) << "a live run's image stays";
        EXPECT_EQ(records(), 2) << "the record of the image in use is kept for another try";

        ::close(held);
        PendingWork::clearDead();
        EXPECT_FALSE(QFile::exists(inUse));
        EXPECT_TRUE(QFile::exists(live));
        EXPECT_EQ(records(), 1);
    }
    // A run that ends takes its record along; its own clean-up has done the rest.
    EXPECT_EQ(records(), 0);
    EXPECT_TRUE(QFile::exists(live));
}

// A password removal killed before its hidden folder took the real name
// leaves a copy in the clear of the item's files that nobody would look
// for: it goes too, unless a run works on that item right now (the next
// removal of it fills a folder of that very name).
TEST_F(PendingWorkTest, ClearsTheHiddenFolderOfADeadRemoval)
{
    const QString dir = path(QStringLiteral("P"));
    const QString dead = dir + QStringLiteral("/.LatchKeep-Photos-0123456789abcdef.partial");
    const QString busy = dir + QStringLiteral("/.LatchKeep-Music-fedcba9876543210.partial");
    const QString notOurs = dir + QStringLiteral("/Photos");
    for (const QString &folder : {dead, busy, notOurs}) {
        QDir().mkpath(folder);
        writeFile(folder + QStringLiteral("/secret.txt"), "in the clear");
    }

    leaveDeadExtraction(dead, dir + QStringLiteral("/Photos.latchkeep"));
    leaveDeadExtraction(notOurs, dir + QStringLiteral("/Photos.latchkeep"));
    leaveDeadExtraction(busy, dir + QStringLiteral("/Music.latchkeep"));
    {
        const OperationLock working = OperationLock::forItem(dir + QStringLiteral("/Music.latchkeep"));
        PendingWork::clearDead();
        EXPECT_FALSE(QFileInfo::exists(dead)) << "a dead removal's folder goes";
        EXPECT_TRUE(QFile::exists(notOurs + QStringLiteral("/secret.txt"))) << "only a removal's hidden folder goes";
        EXPECT_TRUE(QFile::exists(busy + QStringLiteral("/secret.txt"))) << "a folder whose item is worked on stays";
        EXPECT_EQ(records(), 1) << "its record is kept for another try";
    }
    PendingWork::clearDead();
    EXPECT_FALSE(QFileInfo::exists(busy));
    EXPECT_EQ(records(), 0);
}
