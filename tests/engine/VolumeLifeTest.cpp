// An opened item's life on the host: the room it has, the host disk filling
// up under it, its processes dying.

#include "EngineFixture.h"

#include "EngineSupport.h"
#include "KeyStore.h"
#include "Leftovers.h"
#include "RecoveryKey.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <sys/mount.h>
#include <sys/stat.h>

using namespace VaultEngine;

namespace {

const QString password = QStringLiteral("pw");

// The shared checks take the path's bytes.
bool canCreateIn(const QString &dir) { return Leftovers::canCreateIn(QFile::encodeName(dir).toStdString()); }
bool canSealAsRoot(const QString &dir) { return Leftovers::canSealAsRoot(QFile::encodeName(dir).toStdString()); }

} // namespace

class VolumeLife : public EngineTest {
protected:
    QString makeItem(const QString &parent, const QString &name)
    {
        const QString folder = parent + QLatin1Char('/') + name;
        QDir().mkpath(folder);
        writeFile(folder + QStringLiteral("/notes.txt"), "kept");
        return lock(folder, password, password, VaultFilesystem::apfs, nullptr).container;
    }
    // Kills the volume's supervisor outright and waits until it has let go
    // of its descriptors and the image's lock.
    void killSupervisor()
    {
        const QList<int> helpers = helpersLeft();
        EXPECT_TRUE(Leftovers::killAndAwait(Leftovers::supervisorsAmong({helpers.begin(), helpers.end()})));
    }

    // The volume's mount goes with its processes, or stays behind dead
    // (fuse2fs killed, or ending while its disk is gone): either way
    // nothing can be stored there any more.
    bool waitUntilGoneOrDead(const QString &mountPoint)
    {
        const auto goneOrDead = [&] {
            struct stat st;
            return !isMounted(mountPoint) ||
                   (::stat(QFile::encodeName(mountPoint).constData(), &st) != 0 && errno == ENOTCONN);
        };
        for (int round = 0; round < 800 && !goneOrDead(); ++round)
            QThread::msleep(25);
        return goneOrDead();
    }
};

// A new item is made with the room opening it for work wants, so its first
// open says nothing of room; an item short of room (made on a tight disk,
// then moved to one with room) grows when it is opened, and says so, once.
TEST_F(VolumeLife, NewItemOpensAsItIsAndAnItemShortOfRoomGrowsOnce)
{
    const QString roomy = makeItem(path(QStringLiteral("P")), QStringLiteral("Roomy"));
    const OpenResult fresh = open(roomy, Credential::password(password), nullptr);
    EXPECT_EQ(fresh.note, QString());
    EXPECT_GE(availableCapacity(fresh.mountPoint), 1024LL * 1024 * 1024);
    detach(fresh.mountInfo);

    const QString disk = smallDisk(QStringLiteral("600m"));
    if (disk.isEmpty())
        GTEST_SKIP() << "needs root for a small file system of its own";
    const QString tight = makeItem(disk, QStringLiteral("Tight"));
    const QString item = path(QStringLiteral("P/Tight.latchkeep"));
    for (const auto &[from, to] : {std::pair{tight, item}, std::pair{KeyStore::keyFilePath(tight), KeyStore::keyFilePath(item)}})
        ASSERT_EQ(QProcess::execute(QStringLiteral("/bin/cp"), {QStringLiteral("--sparse=always"), from, to}), 0);
    const qint64 lockedSize = QFileInfo(item).size();
    EXPECT_LT(lockedSize, 1024LL * 1024 * 1024);

    const OpenResult first = open(item, Credential::password(password), nullptr);
    EXPECT_TRUE(first.note.contains(QStringLiteral("It was short of room, so it was enlarged from ")))
        << first.note.toStdString();
    EXPECT_GE(availableCapacity(first.mountPoint), 1024LL * 1024 * 1024);
    EXPECT_EQ(readFile(first.mountPoint + QStringLiteral("/notes.txt")), QByteArray("kept"));
    detach(first.mountInfo);
    EXPECT_GT(QFileInfo(item).size(), lockedSize);

    const OpenResult second = open(item, Credential::password(password), nullptr);
    EXPECT_EQ(second.note, QString());
    detach(second.mountInfo);
    expectNoMountsOrHelpers();
}

// Without room on the host for what the volume may take, it opens read-only
// and says why, instead of accepting writes the host would then lose.
TEST_F(VolumeLife, OpenOnAHostWithoutRoomIsReadOnlyAndSaysSo)
{
    const QString disk = smallDisk(QStringLiteral("120m"));
    if (disk.isEmpty())
        GTEST_SKIP() << "needs root for a small file system of its own";
    const QString item = makeItem(disk, QStringLiteral("Tight"));

    const OpenResult opened = open(item, Credential::password(password), nullptr);
    EXPECT_TRUE(opened.note.startsWith(QStringLiteral("It opened read-only: the disk that holds it has ")))
        << opened.note.toStdString();
    EXPECT_EQ(readFile(opened.mountPoint + QStringLiteral("/notes.txt")), QByteArray("kept"));
    EXPECT_FALSE(canCreateIn(opened.mountPoint));
    detach(opened.mountInfo);
    expectNoMountsOrHelpers();
}

// An item on a medium that can't be written (a read-only disk, a backup
// mounted so) opens read-only and says why, instead of not at all; the item
// is left byte for byte as it was.
TEST_F(VolumeLife, ItemOnAReadOnlyDiskOpensReadOnlyAndSaysSo)
{
    const QString disk = smallDisk(QStringLiteral("600m"));
    if (disk.isEmpty())
        GTEST_SKIP() << "needs root for a small file system of its own";
    const QString item = makeItem(disk, QStringLiteral("Archive"));
    const QByteArray before = QCryptographicHash::hash(readFile(item), QCryptographicHash::Sha256);
    const QByteArray diskPath = QFile::encodeName(disk);
    ASSERT_EQ(::mount(nullptr, diskPath.constData(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << strerror(errno);
    const auto writable = qScopeGuard([&] { ::mount(nullptr, diskPath.constData(), nullptr, MS_REMOUNT, nullptr); });

    const OpenResult opened = open(item, Credential::password(password), nullptr);
    EXPECT_TRUE(opened.note.startsWith(QStringLiteral("It opened read-only: the item can't be changed where it lies")))
        << opened.note.toStdString();
    EXPECT_EQ(readFile(opened.mountPoint + QStringLiteral("/notes.txt")), QByteArray("kept"));
    EXPECT_FALSE(canCreateIn(opened.mountPoint));
    EXPECT_TRUE(detach(opened.mountInfo));
    expectNoMountsOrHelpers();
    EXPECT_EQ(QCryptographicHash::hash(readFile(item), QCryptographicHash::Sha256), before);
}

// A volume that holds no room (the disk-image tool's -tied, as for a
// pipeline's own volume); when the host refused its writes, the close names
// that cause. Before, the forced second detach found nothing and its "not
// an attached LatchKeep volume" was all the user heard.
TEST_F(VolumeLife, CloseOfAVolumeWhoseWritesTheHostRefusedNamesTheCause)
{
    const QString disk = smallDisk(QStringLiteral("40m"));
    if (disk.isEmpty())
        GTEST_SKIP() << "needs root for a small file system of its own";
    const QString image = disk + QStringLiteral("/.LatchKeep-Full-00000000-0000-4000-8000-000000000000.sparseimage");
    const QByteArray line = "c2VjcmV0LXBhc3NwaHJhc2UtMjAw\n";
    ASSERT_EQ(Support::runImageTool({QStringLiteral("create"), QStringLiteral("-size"), QStringLiteral("200m"),
                                     QStringLiteral("-encryption"), QStringLiteral("AES-256"), QStringLiteral("-stdinpass"),
                                     QStringLiteral("-volname"), QStringLiteral("Full"), QStringLiteral("-fs"),
                                     QStringLiteral("APFS"), QStringLiteral("-type"), QStringLiteral("SPARSE"), image},
                                    line)
                  .exitCode,
              0);
    const ProcessResult attached =
        Support::runImageTool({QStringLiteral("attach"), QStringLiteral("-stdinpass"), QStringLiteral("-plist"),
                               QStringLiteral("-nobrowse"), QStringLiteral("-tied"), image},
                              line);
    ASSERT_EQ(attached.exitCode, 0) << attached.stderrString().toStdString();
    const QRegularExpressionMatch point =
        QRegularExpression(QStringLiteral("<key>mount-point</key>\\s*<string>([^<]*)</string>")).match(attached.stdoutString());
    ASSERT_TRUE(point.hasMatch());
    const MountInfo mount{std::nullopt, point.captured(1)};
    writeFile(mount.mountPoint + QStringLiteral("/big.bin"), QByteArray(60 * 1024 * 1024, 'x'));
    const QString error = errorOf([&] { detach(mount); });
    EXPECT_TRUE(error.contains(QStringLiteral("No space left on device"))) << error.toStdString();
    expectNoMountsOrHelpers();
}

// A volume's processes die (killed, out of memory): its folder, in ~/Vaults
// or in place, takes no files in the clear, and what it left is cleared up:
// the next open of the volume mounts on the same name, the item opened in
// place is repaired and opens again.
TEST_F(VolumeLife, FolderOfAVolumeWhoseProcessesDiedTakesNoFilesAndIsCleared)
{
    if (!canSealAsRoot(path(QString())))
        GTEST_SKIP() << "root, and this file system has no immutable flag: nothing keeps root out of a folder";
    const QString item = makeItem(path(QStringLiteral("P")), QStringLiteral("Fotos"));
    for (const bool inPlace : {false, true}) {
        SCOPED_TRACE(inPlace ? "in place" : "in ~/Vaults");
        const QString mountPoint = inPlace ? openAsFolder(item, Credential::password(password)).mountPath
                                           : open(item, Credential::password(password), nullptr).mountPoint;
        killSupervisor();
        ASSERT_TRUE(waitUntilGoneOrDead(mountPoint));
        EXPECT_FALSE(canCreateIn(mountPoint));

        // What the next start of the application does first.
        clearLeftovers();
        EXPECT_FALSE(isMounted(mountPoint)) << "no dead mount is left";
        if (inPlace) {
            recoverIfOrphaned(item, mountPoint);
            EXPECT_FALSE(QFileInfo::exists(mountPoint));
            EXPECT_FALSE(isHidden(item));
            EXPECT_EQ(openAsFolder(item, Credential::password(password)).mountPath, mountPoint);
            deactivateInPlace(mountPoint);
        } else {
            EXPECT_FALSE(QFileInfo::exists(mountPoint));
            const OpenResult again = open(item, Credential::password(password), nullptr);
            EXPECT_EQ(again.mountPoint, mountPoint) << "not \"Fotos 2\"";
            detach(again.mountInfo);
        }
        expectNoMountsOrHelpers();
    }
}
