// Lock, open, remove the password and open in place on real items: the
// disk-image tool, cp, FUSE and ext4 as the user gets them.

#include "EngineFixture.h"

#include "EngineSupport.h"

#include "KeyStore.h"
#include "Leftovers.h"
#include "MountTable.h"
#include "OperationLock.h"
#include "SystemTools.h"
#include "TreeAttributes.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThread>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

using namespace VaultEngine;

namespace {

struct ProgressLog {
    std::mutex lock;
    std::vector<VaultProgress> reports;
    ProgressCallback callback()
    {
        return [this](const VaultProgress &p) {
            std::lock_guard g(lock);
            reports.push_back(p);
        };
    }
    QStringList messages()
    {
        std::lock_guard g(lock);
        QStringList out;
        for (const VaultProgress &p : reports)
            out.append(p.message);
        return out;
    }
};

QByteArray digest(const QString &file) { return QCryptographicHash::hash(readFile(file), QCryptographicHash::Sha256); }

// What a volume holds, without the file system's own lost+found.
TreeSnapshot volumeSnapshot(const QString &mount)
{
    TreeSnapshot shot = snapshot(mount);
    shot.remove(QStringLiteral("lost+found"));
    return shot;
}

// Named in its folder's .hidden list, the mark file managers honour.
bool listedHidden(const QString &file)
{
    const QList<QByteArray> lines = readFile(QFileInfo(file).absolutePath() + QStringLiteral("/.hidden")).split('\n');
    return lines.contains(QFile::encodeName(QFileInfo(file).fileName()));
}

} // namespace

class Pipeline : public EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        parent = path(QStringLiteral("P"));
        ASSERT_TRUE(QDir().mkpath(parent));
        const QString tool = QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/self/exe"))).absolutePath() +
                             QStringLiteral("/latchkeep-image");
        ASSERT_TRUE(QFileInfo(tool).isExecutable()) << "build latchkeep-image first";
    }

    // The folder's name has a space and a non-ASCII letter, like users' do.
    QString folder() const { return parent + QLatin1Char('/') + folderName; }
    QString item() const { return folder() + QStringLiteral(".latchkeep"); }

    LockResult lockFixture(ProgressLog *log = nullptr)
    {
        makeFixtureTree(folder());
        original = snapshot(folder());
        return lock(folder(), QStringLiteral("pw"), QStringLiteral("pw"), VaultFilesystem::apfs,
                    log ? log->callback() : ProgressCallback());
    }

    // No half-made image, no mount and no helper of ours anywhere.
    void expectNothingLeft()
    {
        for (const QString &name : entries(parent))
            EXPECT_FALSE(name.startsWith(QStringLiteral(".LatchKeep-"))) << name.toStdString();
        expectNoMountsOrHelpers();
    }

    // The item is a LUKS container that cryptsetup reads, holding a file
    // system e2fsck finds clean.
    void expectItemSound(const QString &itemPath, const QString &recoveryKey)
    {
        EXPECT_EQ(ProcessRunner::run(QStringLiteral("cryptsetup"), {QStringLiteral("luksDump"), itemPath}).exitCode, 0);
        const QByteArray line =
            Support::passphraseLine(VaultEngine::passphrase(itemPath, Credential::recoveryKey(recoveryKey)));
        const ProcessResult attached = Support::runImageTool(
            {QStringLiteral("attach"), QStringLiteral("-stdinpass"), QStringLiteral("-nomount"), QStringLiteral("-plist"),
             itemPath},
            line);
        ASSERT_EQ(attached.exitCode, 0) << attached.stderrString().toStdString();
        const QString device =
            QRegularExpression(QStringLiteral("<key>dev-entry</key>\\s*<string>([^<]*)</string>"))
                .match(QString::fromUtf8(attached.stdoutBytes))
                .captured(1);
        ASSERT_FALSE(device.isEmpty()) << attached.stdoutBytes.toStdString();
        const QString e2fsck = QStandardPaths::findExecutable(QStringLiteral("e2fsck"), {QStringLiteral("/usr/sbin"),
                                                                                         QStringLiteral("/sbin")});
        const ProcessResult check = ProcessRunner::run(e2fsck, {QStringLiteral("-fn"), device});
        EXPECT_EQ(check.exitCode, 0) << check.stdoutBytes.toStdString() << check.stderrString().toStdString();
        EXPECT_EQ(Support::runImageTool({QStringLiteral("detach"), device}).exitCode, 0);
    }

    QString parent;
    QString folderName = QStringLiteral("My Fotos é");
    TreeSnapshot original;
};

TEST_F(Pipeline, LockOpenAndRemoveThePasswordKeepEveryByte)
{
    ProgressLog log;
    const LockResult locked = lockFixture(&log);

    EXPECT_EQ(locked.container, item());
    EXPECT_TRUE(QFileInfo(item()).isFile());
    EXPECT_TRUE(QFileInfo::exists(KeyStore::keyFilePath(item())));
    EXPECT_FALSE(QFileInfo::exists(folder()));
    // The key file is also named in .hidden, which file managers honour.
    const QStringList names = entries(parent);
    EXPECT_EQ(QSet<QString>(names.begin(), names.end()),
              (QSet<QString>{QStringLiteral(".My Fotos é.latchkeep.lkkeys"), QStringLiteral(".hidden"),
                             QStringLiteral("My Fotos é.latchkeep")}));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^([A-Z2-7]{4}-){7}[A-Z2-7]{4}$")).match(locked.recoveryKey).hasMatch())
        << locked.recoveryKey.toStdString();
    expectNothingLeft();

    // The steps in order, each once, and the percentages in between.
    QStringList steps;
    for (const QString &m : log.messages())
        if (!m.startsWith(QStringLiteral("Copying contents\u2026 ")))
            steps.append(m);
    // The new volume is filled as it is made; it is mounted for the check.
    EXPECT_EQ(steps, (QStringList{"Checking the folder\u2026", "Calculating size\u2026",
                                  "Creating the encrypted vault (AES-256)\u2026", "Copying contents into the vault\u2026",
                                  "Mounting the vault\u2026", "Verifying your data is safe\u2026",
                                  "Ejecting the vault\u2026", "Finalizing the encrypted item\u2026",
                                  "Deleting the original folder\u2026", "Done. Your folder is now protected."}));
    double last = 0.0;
    for (const VaultProgress &p : log.reports) {
        ASSERT_TRUE(p.fraction);
        EXPECT_GE(*p.fraction, last) << p.message.toStdString();
        EXPECT_LE(*p.fraction, 1.0);
        last = *p.fraction;
    }
    EXPECT_EQ(log.reports.back().fraction, std::optional<double>(1.0));
    expectItemSound(item(), locked.recoveryKey);

    // Both credentials open the same tree, owners, modes and links included;
    // a desktop without a file manager to show it is no reason to fail.
    SystemTools::setOpener(path(QStringLiteral("no-file-manager")));
    for (const Credential &c : {Credential::password(QStringLiteral("pw")), Credential::recoveryKey(locked.recoveryKey)}) {
        ProgressLog opening;
        const OpenResult opened = open(item(), c, opening.callback());
        EXPECT_EQ(opening.messages(), (QStringList{"Opening the vault\u2026", "Opened. The volume is mounted."}));
        EXPECT_TRUE(isMounted(opened.mountPoint));
        EXPECT_TRUE(opened.mountPoint.startsWith(path(QStringLiteral("home/Vaults/")))) << opened.mountPoint.toStdString();
        EXPECT_TRUE(sameTree(volumeSnapshot(opened.mountPoint), original));
        EXPECT_TRUE(detach(opened.mountInfo));
        EXPECT_FALSE(isMounted(opened.mountPoint));
    }
    expectNothingLeft();

    ProgressLog removal;
    EXPECT_EQ(removePassword(item(), Credential::password(QStringLiteral("pw")), removal.callback()), folder());
    EXPECT_TRUE(sameTree(snapshot(folder()), original));
    EXPECT_EQ(entries(parent), QStringList{QStringLiteral("My Fotos é")});
    EXPECT_EQ(removal.messages().last(), QStringLiteral("Done. It's a normal folder again."));
    expectNothingLeft();
}

TEST_F(Pipeline, FailedLockLeavesTheFolderAsItWas)
{
    makeFixtureTree(folder());
    original = snapshot(folder());
    const QString realImageTool = SystemTools::diskImageTool();
    // The real tool, except that the volume it mounts for the check is
    // spoilt first by a shell line acting on "$m", its mount point: a copy
    // gone wrong, as the check must catch it. To be spoilt it is mounted
    // writable, and not tied to this script, which ends before the check.
    const auto spoilVolume = [&](const QString &spoil) {
        return fakeTool("image", QStringLiteral("if [ \"$1\" = attach ]; then\n"
                                                "  n=$#; for a in \"$@\"; do case \"$a\" in -readonly|-tied) ;; *) set -- \"$@\" \"$a\";; esac; done; shift $n\n"
                                                "  out=$('%1' \"$@\") || exit $?\n"
                                                "  m=$(printf '%s\\n' \"$out\" | sed -n 's:.*<string>\\(.*\\)</string>.*:\\1:p' | head -n 1)\n"
                                                "  %2\n"
                                                "  printf '%s\\n' \"$out\"; exit 0\n"
                                                "fi\n"
                                                "exec '%1' \"$@\"")
                                     .arg(realImageTool, spoil));
    };

    struct Case {
        const char *what;
        std::function<void()> arrange;
        QString error;
    };
    const std::vector<Case> cases = {
        {"the fill fails",
         [&] {
             SystemTools::setDiskImageTool(fakeTool(
                 "image", QStringLiteral("case \"$1\" in create) echo 'latchkeep-image: Couldn'\\''t copy the folder in: "
                                         "\"x\": Permission denied' >&2; exit 12;; esac; exec '%1' \"$@\"")
                              .arg(realImageTool)));
         },
         QStringLiteral("Couldn't copy the contents into the vault.\nCouldn't copy the folder in: \"x\": Permission denied")},
        {"the copy lacks a deep file", [&] { SystemTools::setDiskImageTool(spoilVolume("rm \"$m/nested/deeper/deepest/leaf.bin\"")); },
         QStringLiteral("Data verification failed. Your original folder was left untouched.\n"
                        "Missing: “nested/deeper/deepest/leaf.bin”.")},
        {"the copy has a shortened file",
         [&] { SystemTools::setDiskImageTool(spoilVolume(": > \"$m/nested/five-megabytes.dat\"")); },
         QStringLiteral("Data verification failed. Your original folder was left untouched.\n"
                        "Size differs in the copy: “nested/five-megabytes.dat” (5000000 bytes, the copy has 0).")},
        {"image tool refuses to create, saying nothing",
         [&] { SystemTools::setDiskImageTool(fakeTool("image", "echo '  ' >&2; exit 1")); },
         QStringLiteral("Couldn't create the encrypted vault.\n(nessun dettaglio dal sistema)")},
        {"image tool can't start", [&] { SystemTools::setDiskImageTool(path(QStringLiteral("no-image-tool"))); },
         QStringLiteral("Couldn't launch no-image-tool. ")},
        {"attach refused",
         [&] {
             SystemTools::setDiskImageTool(fakeTool(
                 "image",
                 QStringLiteral("case \"$1\" in attach) echo ' no FUSE here ' >&2; exit 1;; esac; exec '%1' \"$@\"")
                     .arg(realImageTool)));
         },
         QStringLiteral("Couldn't mount the image.\nno FUSE here")},
        {"key file can't be written",
         [&] {
             SystemTools::setDiskImageTool({});
             QDir().mkpath(KeyStore::keyFilePath(item()));
         },
         QStringLiteral("Couldn't write the key file")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        const QString error =
            errorOf([&] { lock(folder(), QStringLiteral("pw"), QStringLiteral("pw"), VaultFilesystem::hfsPlus, nullptr); });
        EXPECT_TRUE(error.startsWith(c.error)) << error.toStdString();
        EXPECT_TRUE(sameTree(snapshot(folder()), original));
        EXPECT_FALSE(QFileInfo::exists(item()));
        EXPECT_FALSE(QFileInfo(KeyStore::keyFilePath(item())).isFile());
        expectNothingLeft();
    }
}

// The user stops a lock: until its folder is touched the stop is honoured
// (whatever was made of the item goes, the folder is as it was), from then
// on it changes nothing. The stop comes as the step named reports, from the
// engine's own thread, as the window's Cancel would set it.
TEST_F(Pipeline, StoppedLockLeavesTheFolderAsItWas)
{
    struct Case {
        const char *stopAt;
        bool stopped;
    };
    const Case cases[] = {
        {"Copying contents into the vault\u2026", true}, // the disk-image tool is making and filling the image
        {"Verifying your data is safe\u2026", true},     // the image checked, mounted for that
        {"Finalizing the encrypted item\u2026", true},   // about to take the item's name
        {"Deleting the original folder\u2026", false},   // too late: the lock goes on to its end
    };
    makeFixtureTree(folder());
    original = snapshot(folder());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stopAt);
        ProcessRunner::StopSignal stop;
        const ProcessRunner::StopScope scope(stop);
        const ProgressCallback progress = [&](const VaultProgress &p) {
            if (p.message == QString::fromUtf8(c.stopAt))
                stop.requested = true;
        };
        const QString error =
            errorOf([&] { lock(folder(), QStringLiteral("pw"), QStringLiteral("pw"), VaultFilesystem::apfs, progress); });
        EXPECT_TRUE(stop.requested);
        if (c.stopped) {
            EXPECT_EQ(error, QStringLiteral("Stopped: the folder was not locked, and is as it was."));
            EXPECT_TRUE(sameTree(snapshot(folder()), original));
            EXPECT_FALSE(QFileInfo::exists(item()));
            EXPECT_FALSE(QFileInfo::exists(KeyStore::keyFilePath(item())));
        } else {
            EXPECT_EQ(error, QStringLiteral("<no error>"));
            EXPECT_FALSE(QFileInfo::exists(folder()));
            EXPECT_TRUE(QFileInfo(item()).isFile());
        }
        expectNothingLeft();
    }
}

// The same for a removal: until the folder takes its name the stop is
// honoured (the copy in the clear goes, the item is as it was and opens),
// from then on it changes nothing.
TEST_F(Pipeline, StoppedRemovalLeavesTheItemAsItWas)
{
    struct Case {
        const char *stopAt;
        bool stopped;
    };
    const Case cases[] = {
        {"Extracting contents\u2026", true},       // cp is copying the contents out
        {"Verifying extracted data\u2026", true},  // all out, not yet named
        {"Ejecting the item\u2026", false},        // the folder has its name: too late
    };
    lockFixture();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stopAt);
        if (!QFileInfo::exists(item()))
            break;
        ProcessRunner::StopSignal stop;
        const ProgressCallback progress = [&](const VaultProgress &p) {
            if (p.message == QString::fromUtf8(c.stopAt))
                stop.requested = true;
        };
        const QString error = errorOf([&] {
            const ProcessRunner::StopScope scope(stop);
            removePassword(item(), Credential::password(QStringLiteral("pw")), progress);
        });
        EXPECT_TRUE(stop.requested);
        if (c.stopped) {
            EXPECT_EQ(error, QStringLiteral("Stopped: the password was not removed, and the item is as it was."));
            EXPECT_FALSE(QFileInfo::exists(folder()));
            expectNothingLeft();
            const OpenResult opened = open(item(), Credential::password(QStringLiteral("pw")), nullptr);
            EXPECT_TRUE(sameTree(volumeSnapshot(opened.mountPoint), original));
            detach(opened.mountInfo);
        } else {
            EXPECT_EQ(error, QStringLiteral("<no error>"));
            EXPECT_TRUE(sameTree(snapshot(folder()), original));
            EXPECT_FALSE(QFileInfo::exists(item()));
        }
        expectNothingLeft();
    }
}

TEST_F(Pipeline, FailedEjectKeepsBothSidesButNoHalfMadeImage)
{
    // Both detaches refused: the folder stays, and so does the item on
    // removal; a lock's image that never got its name goes.
    const QString refusing =
        fakeTool("image", QStringLiteral("case \"$1\" in detach) echo 'still in use' >&2; exit 1;; esac; exec '%1' \"$@\"")
                              .arg(SystemTools::diskImageTool()));
    makeFixtureTree(folder());
    original = snapshot(folder());
    SystemTools::setDiskImageTool(refusing);
    EXPECT_EQ(errorOf([&] { lock(folder(), QStringLiteral("pw"), QStringLiteral("pw"), VaultFilesystem::apfs, nullptr); }),
              QStringLiteral("Couldn't eject the volume.\nstill in use"));
    EXPECT_TRUE(sameTree(snapshot(folder()), original));
    EXPECT_FALSE(QFileInfo::exists(item()));

    SystemTools::setDiskImageTool({});
    for (const QString &m : mountsLeft())
        ProcessRunner::run(QStringLiteral("fusermount3"), {QStringLiteral("-u"), m});
    expectNothingLeft();

    const LockResult locked = lock(folder(), QStringLiteral("pw"), QStringLiteral("pw"), VaultFilesystem::apfs, nullptr);
    SystemTools::setDiskImageTool(refusing);
    EXPECT_EQ(errorOf([&] { removePassword(item(), Credential::recoveryKey(locked.recoveryKey), nullptr); }),
              QStringLiteral("Couldn't eject the volume.\nstill in use"));
    EXPECT_TRUE(QFileInfo::exists(item()));
    EXPECT_TRUE(QFileInfo::exists(KeyStore::keyFilePath(item())));
    EXPECT_TRUE(sameTree(snapshot(folder()), original));
}

namespace {

// A file not even root can delete, for the rest of the scope.
class Immutable : public Leftovers::Immutable {
public:
    explicit Immutable(const QString &path) : Leftovers::Immutable(QFile::encodeName(path).toStdString()) {}
};

} // namespace

TEST_F(Pipeline, UndeletableOriginalLeavesACompleteItemAtItsName)
{
    makeFixtureTree(folder());
    original = snapshot(folder());
    QString recoveryKey;
    {
        const Immutable stuck(folder() + QStringLiteral("/nested/deeper/deepest/leaf.bin"));
        if (!stuck.isSet())
            GTEST_SKIP() << Immutable::whyNot();
        try {
            lock(folder(), QStringLiteral("pw"), QStringLiteral("pw"), VaultFilesystem::apfs, nullptr);
            ADD_FAILURE() << "the lock succeeded";
        } catch (const VaultError &e) {
            EXPECT_EQ(e.description(), VaultError::deleteFailed(folder(), item()).description());
            recoveryKey = e.recoveryKey();
        }
    }
    // The message's promise holds: the item is there, whole, and opens with
    // the password through its key file, and with the recovery key that came
    // with the error.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^([A-Z2-7]{4}-){7}[A-Z2-7]{4}$")).match(recoveryKey).hasMatch())
        << recoveryKey.toStdString();
    for (const Credential &c : {Credential::password(QStringLiteral("pw")), Credential::recoveryKey(recoveryKey)}) {
        const OpenResult opened = open(item(), c, nullptr);
        EXPECT_TRUE(sameTree(volumeSnapshot(opened.mountPoint), original));
        detach(opened.mountInfo);
    }
    expectNothingLeft();
}

// The image a lock makes for a folder has room for all of it: blocks for the
// space its copy fills and an inode for every entry, for folders of a few
// large files (where the margin is its floor, and where it is a tenth) and of
// many small or empty ones. Space is taken without being written, so the
// images stay sparse and this is quick.
TEST_F(Pipeline, ImageMadeForAFolderHasRoomForAllOfIt)
{
    const qint64 MiB = 1024 * 1024;
    struct Shape {
        const char *what;
        Tallies tallies;
    };
    const auto files = [](qint64 entries, qint64 space) {
        Tallies t;
        t.entries = entries;
        t.spaceBytes = space;
        return t;
    };
    const Shape shapes[] = {
        {"one 72 MiB file", files(1, 72 * MiB + 4096 + 16)},
        {"one 1 GiB file", files(1, 1024 * MiB + 4096 + 16)},
        {"a few files of 3 GiB", files(4, 3 * 1024 * MiB + 4096 + 64)},
        {"a few files of 10 GiB", files(10, 10 * 1024 * MiB + 4096 + 160)},
        {"60000 files of a few bytes", files(60000, 60000LL * (4096 + 20) + 4096)},
        {"300000 files of 10 KB in 3000 folders", files(303000, 300000LL * (12288 + 20) + 3000LL * (4096 + 16) + 4096)},
        {"200000 empty files", files(200000, 200000LL * 20 + 4096)},
    };
    int n = 0;
    for (const Shape &shape : shapes) {
        SCOPED_TRACE(shape.what);
        const QString image = path(QStringLiteral("P/.sized-%1.sparseimage").arg(n++));
        const QByteArray line = "passphrase\n";
        const ProcessResult created = Support::runImageTool(
            {QStringLiteral("create"), QStringLiteral("-size"),
             QString::number(imageSizeMiB(shape.tallies)) + QLatin1Char('m'), QStringLiteral("-encryption"),
             QStringLiteral("AES-256"), QStringLiteral("-stdinpass"), QStringLiteral("-volname"),
             QStringLiteral("Sized"), QStringLiteral("-fs"), QStringLiteral("APFS"), QStringLiteral("-type"),
             QStringLiteral("SPARSE"), image},
            line);
        ASSERT_EQ(created.exitCode, 0) << created.stderrString().toStdString();
        const MountInfo mount = attach(image, line, false);
        struct statvfs room {};
        ASSERT_EQ(::statvfs(QFile::encodeName(mount.mountPoint).constData(), &room), 0);
        EXPECT_GE(qint64(room.f_favail), shape.tallies.entries);
        {
            const int fd = ::open(QFile::encodeName(mount.mountPoint + QStringLiteral("/all of it")).constData(),
                                  O_WRONLY | O_CREAT, 0644);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(::fallocate(fd, 0, 0, shape.tallies.spaceBytes), 0) << std::strerror(errno);
            ::close(fd);
        }
        EXPECT_TRUE(detach(mount));
        QFile::remove(image);
    }
    expectNothingLeft();
}

// Whatever lands in the folder once the copy has begun (a download, a sync
// client) is in no copy but its own: the lock still makes its item, but the
// folder is kept whole and the error says what changed.
TEST_F(Pipeline, FolderChangedDuringTheLockIsKeptWhole)
{
    struct Case {
        const char *what;
        QString entry;  // relative to the folder
        std::function<void(const QString &)> change;
    };
    const std::vector<Case> cases = {
        {"a new file", QStringLiteral("late download.part"),
         [](const QString &folder) { writeFile(folder + QStringLiteral("/late download.part"), "new bytes"); }},
        {"a new file in a new folder", QStringLiteral("synced"),
         [](const QString &folder) {
             QDir().mkpath(folder + QStringLiteral("/synced"));
             writeFile(folder + QStringLiteral("/synced/note.txt"), "from elsewhere");
         }},
        {"a file rewritten with the same size and its time put back", QStringLiteral("readme.txt"),
         [](const QString &folder) {
             const QByteArray file = QFile::encodeName(folder + QStringLiteral("/readme.txt"));
             struct stat st {};
             ::stat(file.constData(), &st);
             writeFile(folder + QStringLiteral("/readme.txt"), "HELLO\n");
             const timespec times[2] = {st.st_atim, st.st_mtim};
             ::utimensat(AT_FDCWD, file.constData(), times, 0);
         }},
        {"a file saved the way editors do: a new one renamed over it, its time copied", QStringLiteral("readme.txt"),
         [](const QString &folder) {
             const QByteArray file = QFile::encodeName(folder + QStringLiteral("/readme.txt"));
             const QByteArray saved = QFile::encodeName(folder + QStringLiteral("/.readme.txt.swp"));
             struct stat st {};
             ::stat(file.constData(), &st);
             writeFile(QFile::decodeName(saved), "howdy\n");
             const timespec times[2] = {st.st_atim, st.st_mtim};
             ::utimensat(AT_FDCWD, saved.constData(), times, 0);
             ::rename(saved.constData(), file.constData());
         }},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        parent = path(QStringLiteral("P/case%1").arg(n++));
        ASSERT_TRUE(QDir().mkpath(parent));
        makeFixtureTree(folder());
        original = snapshot(folder());
        TreeSnapshot changed;
        // Progress reports come on the lock's own thread, in order: the copy
        // is checked by now, and the item is being made.
        const ProgressCallback changeOnEject = [&](const VaultProgress &p) {
            if (p.message.startsWith(QStringLiteral("Ejecting"))) {
                c.change(folder());
                changed = snapshot(folder());
            }
        };
        try {
            lock(folder(), QStringLiteral("pw"), QStringLiteral("pw"), VaultFilesystem::apfs, changeOnEject);
            ADD_FAILURE() << "the lock deleted the folder";
        } catch (const VaultError &e) {
            EXPECT_EQ(e.code(), VaultError::Code::deleteFailed);
            EXPECT_EQ(e.changedEntry(), std::optional<QString>(c.entry));
            EXPECT_TRUE(e.description().contains(QStringLiteral("“%1” appeared or changed").arg(c.entry)))
                << e.description().toStdString();
            EXPECT_FALSE(e.recoveryKey().isEmpty());
        }
        ASSERT_FALSE(changed.isEmpty());
        EXPECT_TRUE(sameTree(snapshot(folder()), changed));
        const OpenResult opened = open(item(), Credential::password(QStringLiteral("pw")), nullptr);
        EXPECT_TRUE(sameTree(volumeSnapshot(opened.mountPoint), original));
        detach(opened.mountInfo);
        expectNothingLeft();
    }
}

// A file with several names: deleting one of them moves the others' change
// time and link count. That is the lock's own doing, not a change of the
// folder's, so such a folder locks completely; a real change to the file
// still keeps the folder. Before, every folder holding a hard link stayed.
TEST_F(Pipeline, HardLinkedFilesLockCompletelyAndTheirChangesStillCount)
{
    const auto makeLinkedTree = [&] {
        makeFixtureTree(folder());
        QDir().mkpath(folder() + QStringLiteral("/sub"));
        writeFile(folder() + QStringLiteral("/a"), "one file, three names");
        for (const char *other : {"/sub/a", "/nested/deeper/a too"})
            ASSERT_EQ(::link(QFile::encodeName(folder() + QStringLiteral("/a")).constData(),
                             QFile::encodeName(folder() + QLatin1String(other)).constData()),
                      0);
        // One more name outside the folder, which the lock leaves alone.
        writeFile(parent + QStringLiteral("/outside"), "shared with the folder");
        ASSERT_EQ(::link(QFile::encodeName(parent + QStringLiteral("/outside")).constData(),
                         QFile::encodeName(folder() + QStringLiteral("/link to outside")).constData()),
                  0);
    };

    {
        SCOPED_TRACE("nothing else happens");
        makeLinkedTree();
        original = snapshot(folder());
        lock(folder(), QStringLiteral("pw"), QStringLiteral("pw"), VaultFilesystem::apfs, nullptr);
        EXPECT_FALSE(QFileInfo::exists(folder()));
        EXPECT_EQ(readFile(parent + QStringLiteral("/outside")), QByteArray("shared with the folder"));
        removePassword(item(), Credential::password(QStringLiteral("pw")), nullptr);
        EXPECT_TRUE(sameTree(snapshot(folder()), original));
        expectNothingLeft();
    }
    {
        SCOPED_TRACE("the file is written through its name outside while the lock runs");
        parent = path(QStringLiteral("P/written"));
        ASSERT_TRUE(QDir().mkpath(parent));
        makeLinkedTree();
        original = snapshot(folder());
        const ProgressCallback writeOnEject = [&](const VaultProgress &p) {
            if (p.message.startsWith(QStringLiteral("Ejecting")))
                writeFile(parent + QStringLiteral("/outside"), "changed from outside");
        };
        try {
            lock(folder(), QStringLiteral("pw"), QStringLiteral("pw"), VaultFilesystem::apfs, writeOnEject);
            ADD_FAILURE() << "the lock deleted the folder";
        } catch (const VaultError &e) {
            EXPECT_EQ(e.code(), VaultError::Code::deleteFailed);
            EXPECT_EQ(e.changedEntry(), std::optional<QString>(QStringLiteral("link to outside")));
        }
        EXPECT_EQ(readFile(folder() + QStringLiteral("/link to outside")), QByteArray("changed from outside"));
        EXPECT_EQ(readFile(folder() + QStringLiteral("/sub/a")), QByteArray("one file, three names"));
        expectNothingLeft();
    }
    {
        SCOPED_TRACE("one name can't be deleted");
        parent = path(QStringLiteral("P/stuck"));
        ASSERT_TRUE(QDir().mkpath(parent));
        makeLinkedTree();
        // The other names go, which moves this one's change time: still not
        // a change by anyone else, so the usual advice applies.
        const Immutable stuck(folder() + QStringLiteral("/sub"));
        if (!stuck.isSet())
            GTEST_SKIP() << Immutable::whyNot();
        try {
            lock(folder(), QStringLiteral("pw"), QStringLiteral("pw"), VaultFilesystem::apfs, nullptr);
            ADD_FAILURE() << "the lock deleted an immutable folder";
        } catch (const VaultError &e) {
            EXPECT_EQ(e.description(), VaultError::deleteFailed(folder(), item()).description());
        }
        EXPECT_EQ(readFile(folder() + QStringLiteral("/sub/a")), QByteArray("one file, three names"));
    }
}

namespace {

// A small tmpfs of its own at dir, unmounted on the way out (the test
// program has a mount namespace of its own).
class Tmpfs {
public:
    explicit Tmpfs(const QString &dir, const QString &size = QStringLiteral("8m")) : m_dir(dir)
    {
        QDir().mkpath(dir);
        m_mounted = ProcessRunner::run(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"),
                                                                 QStringLiteral("-o"), QStringLiteral("size=") + size,
                                                                 QStringLiteral("tmpfs"), dir})
                        .exitCode == 0;
    }
    ~Tmpfs()
    {
        if (m_mounted)
            ProcessRunner::run(QStringLiteral("umount"), {QStringLiteral("-l"), m_dir});
    }
    Tmpfs(const Tmpfs &) = delete;
    Tmpfs &operator=(const Tmpfs &) = delete;
    bool isMounted() const { return m_mounted; }

private:
    QString m_dir;
    bool m_mounted = false;
};

} // namespace

// Everything cp -a keeps comes back: on the opened item, and in the folder
// that removing the password restores. (fuse2fs shows whole seconds; the
// nanoseconds the item stores are checked by the disk-image tool's tests.)
TEST_F(Pipeline, TrickyFolderKeepsEveryAttributeThroughLockAndRemoval)
{
    const std::string root = QFile::encodeName(folder()).toStdString();
    TreeAttributes::makeTrickyFolder(root);
    TreeAttributes::attributes(root);  // listing folders moves their access times once
    const std::map<std::string, std::string> expected = TreeAttributes::attributes(root);

    const LockResult locked = lock(folder(), QStringLiteral("pw"), QStringLiteral("pw"), VaultFilesystem::apfs, nullptr);
    EXPECT_FALSE(QFileInfo::exists(folder()));
    expectItemSound(item(), locked.recoveryKey);
    const OpenResult opened = open(item(), Credential::password(QStringLiteral("pw")), nullptr);
    EXPECT_TRUE(TreeAttributes::same(TreeAttributes::attributes(QFile::encodeName(opened.mountPoint).toStdString()),
                                     expected));
    detach(opened.mountInfo);

    removePassword(item(), Credential::password(QStringLiteral("pw")), nullptr);
    EXPECT_TRUE(TreeAttributes::same(TreeAttributes::attributes(root), expected));
    expectNothingLeft();
}

// A sparse file is copied with its holes, so it needs room only for its
// data: 200 GB with 8 KB in it fit an image of the smallest size.
TEST_F(Pipeline, SparseFileNeedsRoomOnlyForItsData)
{
    QDir().mkpath(folder());
    const QByteArray huge = QFile::encodeName(folder() + QStringLiteral("/disk.img"));
    constexpr off_t size = 200LL * 1000 * 1000 * 1000;
    constexpr off_t at = 100LL * 1000 * 1000 * 1000 + 4096;
    const QByteArray data(8192, 'd');
    {
        const int fd = ::open(huge.constData(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, size), 0);
        ASSERT_EQ(::pwrite(fd, data.constData(), size_t(data.size()), at), data.size());
        ::close(fd);
    }
    const Tallies counted = tallies(folder());
    EXPECT_EQ(counted.bytes, size);
    // The folder, the name, and the three blocks the 8 KB straddle.
    EXPECT_EQ(counted.spaceBytes, 4096 + (8 + 8) + 3 * 4096);
    EXPECT_EQ(imageSizeMiB(counted), 200);

    const LockResult locked = lock(folder(), QStringLiteral("pw"), QStringLiteral("pw"), VaultFilesystem::apfs, nullptr);
    expectItemSound(item(), locked.recoveryKey);
    const OpenResult opened = open(item(), Credential::password(QStringLiteral("pw")), nullptr);
    const QByteArray copy = QFile::encodeName(opened.mountPoint + QStringLiteral("/disk.img"));
    struct stat st {};
    ASSERT_EQ(::stat(copy.constData(), &st), 0);
    EXPECT_EQ(st.st_size, size);
    EXPECT_LE(st.st_blocks * 512, 64 * 1024);
    QByteArray back(data.size(), Qt::Uninitialized);
    const int fd = ::open(copy.constData(), O_RDONLY);
    EXPECT_EQ(::pread(fd, back.data(), size_t(back.size()), at), back.size());
    ::close(fd);
    EXPECT_EQ(back, data);
    detach(opened.mountInfo);
    expectNothingLeft();
}

// The disk fills while the lock writes the image (another program took the
// room the size check had seen): the user hears that, the folder stays as
// it was, and no half-made image is left on the full disk.
TEST_F(Pipeline, DiskFillingDuringTheLockLeavesNoImage)
{
    const QString disk = path(QStringLiteral("small disk"));
    auto volume = std::make_unique<Tmpfs>(disk, QStringLiteral("100m"));
    if (!volume->isMounted())
        GTEST_SKIP() << "mounting a tmpfs needs root";
    parent = disk;
    QDir().mkpath(folder());
    QByteArray photo(8 * 1000 * 1000, Qt::Uninitialized);
    for (qsizetype i = 0; i < photo.size(); ++i)
        photo[i] = char((i * 2654435761u) >> 11);
    writeFile(folder() + QStringLiteral("/photo.raw"), photo);
    original = snapshot(folder());

    const QString filler = disk + QStringLiteral("/download.part");
    const ProgressCallback takeTheRoom = [&](const VaultProgress &p) {
        if (p.message != QStringLiteral("Copying contents into the vault\u2026"))
            return;
        const int fd = ::open(QFile::encodeName(filler).constData(), O_WRONLY | O_CREAT, 0644);
        ::fallocate(fd, 0, 0, availableCapacity(disk) - 4 * 1024 * 1024);
        ::close(fd);
    };
    const QString error =
        errorOf([&] { lock(folder(), QStringLiteral("pw"), QStringLiteral("pw"), VaultFilesystem::apfs, takeTheRoom); });
    EXPECT_TRUE(error.startsWith(QStringLiteral("Couldn't create the encrypted vault.\nThe disk holding the image is "
                                                "full (No space left on device).")))
        << error.toStdString();
    EXPECT_TRUE(sameTree(snapshot(folder()), original));
    const QStringList left = entries(disk);
    EXPECT_EQ(QSet<QString>(left.begin(), left.end()),
              (QSet<QString>{folderName, QStringLiteral("download.part")}));
    volume.reset();
    expectNothingLeft();
}

TEST_F(Pipeline, LockRefusesAFolderHoldingOrBeingAMountedVolume)
{
    struct Case {
        const char *what;
        QString mountAt;
        QString error;
    };
    const std::vector<Case> cases = {
        {"volume inside", folder() + QStringLiteral("/sub"),
         QStringLiteral("Couldn't copy the contents into the vault.\n“") + folder() +
             QStringLiteral("/sub” is a mounted volume inside the folder. Eject it first.")},
        {"folder is a volume", folder(),
         QStringLiteral("Couldn't copy the contents into the vault.\n“") + folder() +
             QStringLiteral("” is itself a mounted volume, which can't be replaced by an item. Lock a folder "
                            "inside it instead.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QDir().mkpath(folder());
        writeFile(folder() + QStringLiteral("/mine.txt"), "mine");
        const Tmpfs volume(c.mountAt);
        if (!volume.isMounted())
            GTEST_SKIP() << "mounting a tmpfs needs root";
        writeFile(c.mountAt + QStringLiteral("/f.txt"), "on the volume");
        const TreeSnapshot before = snapshot(folder());
        const QStringList beside = entries(parent);

        EXPECT_EQ(errorOf([&] { lock(folder(), QStringLiteral("pw"), QStringLiteral("pw"), VaultFilesystem::apfs, nullptr); }),
                  c.error);
        EXPECT_TRUE(sameTree(snapshot(folder()), before));
        EXPECT_EQ(entries(parent), beside);
    }
    expectNothingLeft();
}

// An item opened inside a folder, as a volume or in place, lives in an image
// that deleting the folder would take from under its open volume, losing
// what is written there afterwards. Such a folder is refused up front,
// naming the item; one opened while the lock runs keeps the folder.
TEST_F(Pipeline, LockRefusesAFolderHoldingAnOpenItem)
{
    makeFixtureTree(folder());
    const QString inner = folder() + QStringLiteral("/Inner");
    QDir().mkpath(inner);
    writeFile(inner + QStringLiteral("/kept.txt"), "inner");
    lock(inner, QStringLiteral("pw"), QStringLiteral("pw"), VaultFilesystem::apfs, nullptr);
    const QString innerItem = inner + QStringLiteral(".latchkeep");
    const Credential pw = Credential::password(QStringLiteral("pw"));

    struct Case {
        const char *what;
        // Opens the inner item; gives its mount point and the way to close it.
        std::function<std::pair<QString, std::function<void()>>()> open;
    };
    const std::vector<Case> cases = {
        {"opened as a volume",
         [&] {
             const OpenResult opened = open(innerItem, pw, nullptr);
             return std::make_pair(opened.mountPoint, std::function<void()>([opened] { detach(opened.mountInfo); }));
         }},
        {"opened in place",
         [&] {
             const SmartMount opened = openAsFolder(innerItem, pw);
             return std::make_pair(opened.mountPath,
                                   std::function<void()>([opened] { deactivateInPlace(opened.mountPath); }));
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const auto [mountPoint, close] = c.open();
        const QStringList inFolder = entries(folder());
        const QStringList beside = entries(parent);
        EXPECT_EQ(errorOf([&] { lock(folder(), QStringLiteral("pw"), QStringLiteral("pw"), VaultFilesystem::apfs, nullptr); }),
                  VaultError::copyFailed(QStringLiteral("“%1” inside the folder is open. Close it first, then lock "
                                                        "the folder.")
                                             .arg(innerItem))
                      .description());
        EXPECT_EQ(entries(folder()), inFolder);
        EXPECT_EQ(entries(parent), beside);
        // The open volume goes on working, and what it is given stays.
        writeFile(mountPoint + QStringLiteral("/written later.txt"), "later");
        close();
        const OpenResult again = open(innerItem, pw, nullptr);
        EXPECT_EQ(readFile(again.mountPoint + QStringLiteral("/written later.txt")), QByteArray("later"));
        QFile::remove(again.mountPoint + QStringLiteral("/written later.txt"));
        detach(again.mountInfo);
    }

    {
        SCOPED_TRACE("opened while the lock runs");
        std::optional<OpenResult> opened;
        const ProgressCallback openOnEject = [&](const VaultProgress &p) {
            if (p.message.startsWith(QStringLiteral("Ejecting")))
                opened = open(innerItem, pw, nullptr);
        };
        try {
            lock(folder(), QStringLiteral("pw"), QStringLiteral("pw"), VaultFilesystem::apfs, openOnEject);
            ADD_FAILURE() << "the lock deleted the folder";
        } catch (const VaultError &e) {
            EXPECT_EQ(e.code(), VaultError::Code::deleteFailed);
            EXPECT_EQ(e.changedEntry(), std::optional<QString>(QStringLiteral("Inner.latchkeep")));
        }
        ASSERT_TRUE(opened);
        EXPECT_TRUE(QFileInfo(innerItem).isFile());
        detach(opened->mountInfo);
    }
    expectNothingLeft();
}

TEST_F(Pipeline, DeletingAFolderNeverEntersAnotherFileSystem)
{
    // As if a volume were mounted in the folder while it was being locked.
    const QString tree = path(QStringLiteral("tree"));
    QDir().mkpath(tree + QStringLiteral("/a"));
    writeFile(tree + QStringLiteral("/a/file"), "x");
    const Tmpfs volume(tree + QStringLiteral("/a/sub"));
    if (!volume.isMounted())
        GTEST_SKIP() << "mounting a tmpfs needs root";
    writeFile(tree + QStringLiteral("/a/sub/f.txt"), "on the volume");

    EXPECT_FALSE(Support::removeAll(tree));
    EXPECT_FALSE(Support::removeAll(tree + QStringLiteral("/a/sub")));
    EXPECT_EQ(readFile(tree + QStringLiteral("/a/sub/f.txt")), QByteArray("on the volume"));
}

// Naming a result where the file system refuses RENAME_NOREPLACE (fuse2fs
// on a plain image here, as sshfs and NFS do): it still goes through, and
// still replaces nothing, a file or a folder, whatever stands in its way.
TEST_F(Pipeline, RenamesWithoutReplacingWhereTheFlagIsRefused)
{
    const QString image = path(QStringLiteral("plain.img"));
    const QString disk = path(QStringLiteral("plain"));
    QDir().mkpath(disk);
    const auto run = [](const QString &tool, const QStringList &arguments) {
        return ProcessRunner::run(QStandardPaths::findExecutable(tool, {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin"),
                                                                         QStringLiteral("/usr/bin")}),
                                  arguments)
            .exitCode;
    };
    ASSERT_EQ(run(QStringLiteral("truncate"), {QStringLiteral("-s"), QStringLiteral("64M"), image}), 0);
    ASSERT_EQ(run(QStringLiteral("mkfs.ext4"), {QStringLiteral("-q"), QStringLiteral("-F"), QStringLiteral("-E"),
                                                QStringLiteral("root_owner=%1:%2").arg(::getuid()).arg(::getgid()), image}),
              0);
    if (run(QStringLiteral("fuse2fs"), {image, disk}) != 0)
        GTEST_SKIP() << "fuse2fs can't mount here";
    struct Unmount {
        QString disk;
        ~Unmount() { ProcessRunner::run(QStringLiteral("fusermount3"), {QStringLiteral("-u"), QStringLiteral("-z"), disk}); }
    } unmount{disk};
    const auto at = [&](const char *name) { return QFile::encodeName(disk + QLatin1Char('/') + QLatin1String(name)); };
    writeFile(disk + QStringLiteral("/probe"), "");
    ASSERT_NE(::renameat2(AT_FDCWD, at("probe"), AT_FDCWD, at("probed"), RENAME_NOREPLACE), 0)
        << "this file system takes the flag: nothing to show";
    ASSERT_EQ(errno, EINVAL);

    writeFile(disk + QStringLiteral("/file"), "ours");
    writeFile(disk + QStringLiteral("/taken"), "theirs");
    QDir().mkpath(disk + QStringLiteral("/folder/inside"));
    QDir().mkpath(disk + QStringLiteral("/empty folder"));
    const struct {
        const char *from;
        const char *to;
        bool moves;
    } cases[] = {
        {"file", "taken", false},
        {"file", "empty folder", false},
        {"folder", "empty folder", false},
        {"folder", "taken", false},
        {"file", "file moved", true},
        {"folder", "folder moved", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
        const int result = Support::renameWithoutReplacing(AT_FDCWD, at(c.from), AT_FDCWD, at(c.to));
        if (c.moves) {
            EXPECT_EQ(result, 0);
            EXPECT_FALSE(QFileInfo::exists(QFile::decodeName(at(c.from))));
        } else {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(errno, EEXIST);
        }
    }
    EXPECT_EQ(readFile(disk + QStringLiteral("/taken")), QByteArray("theirs"));
    EXPECT_TRUE(QFileInfo(disk + QStringLiteral("/empty folder")).isDir());
    EXPECT_EQ(readFile(disk + QStringLiteral("/file moved")), QByteArray("ours"));
    EXPECT_TRUE(QFileInfo(disk + QStringLiteral("/folder moved/inside")).isDir());
}

TEST_F(Pipeline, FullDiskIsRefusedUpFrontWithBothFigures)
{
    // A small disk of its own: 80 MiB free, a 20 MB folder, 64 MiB reserve.
    const QString disk = path(QStringLiteral("small disk"));
    QDir().mkpath(disk);
    if (ProcessRunner::run(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                                     QStringLiteral("size=80m"), QStringLiteral("tmpfs"), disk})
            .exitCode != 0)
        GTEST_SKIP() << "mounting a tmpfs needs root";
    struct Unmount {
        QString disk;
        ~Unmount() { ProcessRunner::run(QStringLiteral("umount"), {QStringLiteral("-l"), disk}); }
    } unmount{disk};

    const QString small = disk + QStringLiteral("/Photos");
    QDir().mkpath(small);
    writeFile(small + QStringLiteral("/big"), QByteArray(20 * 1000 * 1000, 'x'));
    const qint64 needed = 20 * 1000 * 1000 + 64LL * 1024 * 1024;
    const qint64 available = availableCapacity(disk);
    ASSERT_LT(available, needed);
    EXPECT_EQ(errorOf([&] { lock(small, QStringLiteral("pw"), QStringLiteral("pw"), VaultFilesystem::apfs, nullptr); }),
              VaultError::insufficientSpace(needed, available).description());
    EXPECT_EQ(entries(disk), QStringList{QStringLiteral("Photos")});
    EXPECT_EQ(readFile(small + QStringLiteral("/big")).size(), 20 * 1000 * 1000);
}

// A removal of the password onto a disk without the room for what the item
// holds started copying, and failed half-way in cp (exit 11, a page of
// "No space left"). It is refused now before anything is copied, with both
// figures, as a lock is.
TEST_F(Pipeline, RemovalWithoutTheRoomIsRefusedUpFront)
{
    const QString disk = smallDisk(QStringLiteral("200m"));
    if (disk.isEmpty())
        GTEST_SKIP() << "mounting a tmpfs needs root";
    const QString photos = disk + QStringLiteral("/Photos");
    ASSERT_TRUE(QDir().mkpath(photos));
    writeFile(photos + QStringLiteral("/big"), QByteArray(60 * 1000 * 1000, 'x'));
    lock(photos, QStringLiteral("pw"), QStringLiteral("pw"), VaultFilesystem::apfs, nullptr);
    // What is left free is less than the item's 60 MB.
    const qint64 keep = 40LL * 1000 * 1000;
    const ProcessResult filled = ProcessRunner::run(
        QStringLiteral("fallocate"),
        {QStringLiteral("-l"), QString::number(availableCapacity(disk) - keep), disk + QStringLiteral("/filler")});
    ASSERT_EQ(filled.exitCode, 0) << filled.stderrString().toStdString();
    const QStringList before = entries(disk);

    try {
        removePassword(photos + QStringLiteral(".latchkeep"), Credential::password(QStringLiteral("pw")), nullptr);
        ADD_FAILURE() << "removed without the room for it";
    } catch (const VaultError &e) {
        EXPECT_EQ(e.code(), VaultError::Code::insufficientSpace) << e.description().toStdString();
        EXPECT_GT(e.needed(), 60LL * 1000 * 1000);
        EXPECT_LE(e.available(), keep);
    }
    EXPECT_EQ(entries(disk), before);
    expectNoMountsOrHelpers();
}

TEST_F(Pipeline, LockRefusesBadInputBeforeTouchingAnything)
{
    QDir().mkpath(parent + QStringLiteral("/Taken"));
    writeFile(parent + QStringLiteral("/Taken.latchkeep"), "someone's item");
    writeFile(parent + QStringLiteral("/file"), "x");
    QDir().mkpath(folder());
    QFile::link(folder(), parent + QStringLiteral("/Link"));
    // Precomposed and decomposed é are the same password.
    const QString composed = QStringLiteral("caf\u00e9");
    const QString decomposed = QStringLiteral("cafe\u0301");

    struct Case {
        QString folder, password, confirm;
        QString error;
    };
    const std::vector<Case> cases = {
        {folder(), QString(), QString(), QStringLiteral("Password can't be empty.")},
        {folder(), QStringLiteral("Secret"), QStringLiteral("secret"), QStringLiteral("The two passwords don't match.")},
        {path(QStringLiteral("gone")), composed, decomposed, QStringLiteral("The selected item no longer exists.")},
        {parent + QStringLiteral("/file"), QStringLiteral("pw"), QStringLiteral("pw"),
         QStringLiteral("The selected item isn't a folder.")},
        // Its target would be locked and stay in the clear; only the link
        // would go. Before, it failed half-way in the copy.
        {parent + QStringLiteral("/Link"), QStringLiteral("pw"), QStringLiteral("pw"),
         QStringLiteral("The selected item isn't a folder.")},
        {parent + QStringLiteral("/Taken"), QStringLiteral("pw"), QStringLiteral("pw"),
         QStringLiteral("“Taken.latchkeep” already exists here. Remove or rename it first.")},
    };
    const QStringList before = entries(parent);
    for (const Case &c : cases) {
        EXPECT_EQ(errorOf([&] { lock(c.folder, c.password, c.confirm, VaultFilesystem::apfs, nullptr); }), c.error);
        EXPECT_EQ(entries(parent), before);
    }
    EXPECT_EQ(readFile(parent + QStringLiteral("/Taken.latchkeep")), QByteArray("someone's item"));
}

TEST_F(Pipeline, RejectedCredentialsAndMisplacedItemsChangeNothing)
{
    const LockResult locked = lockFixture();
    const QString keyFile = KeyStore::keyFilePath(item());
    const QByteArray itemDigest = digest(item());
    const QByteArray keyDigest = readFile(keyFile);
    const QString wrongKey = Base32::encodeGrouped(SecureRandom::bytes(20), 4);
    // One letter off, as a key copied by hand ends up: still well-formed.
    QString mistypedKey = locked.recoveryKey;
    mistypedKey[0] = mistypedKey[0] == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A');

    struct Case {
        const char *what;
        QString item;
        Credential credential;
        QString error;
    };
    const std::vector<Case> cases = {
        {"wrong password", item(), Credential::password(QStringLiteral("PW")), QStringLiteral("Wrong password.")},
        {"wrong recovery key", item(), Credential::recoveryKey(wrongKey),
         QStringLiteral("Wrong recovery key: can't open the vault. Check that it belongs to this item.")},
        {"mistyped recovery key", item(), Credential::recoveryKey(mistypedKey),
         QStringLiteral("Wrong recovery key: can't open the vault. Check that it belongs to this item.")},
        {"malformed recovery key", item(), Credential::recoveryKey(QStringLiteral("ABCD-EFGH")),
         QStringLiteral("Invalid recovery key. Check that you typed it correctly.")},
        {"missing item", parent + QStringLiteral("/Nothing.latchkeep"), Credential::password(QStringLiteral("pw")),
         QStringLiteral("The selected item no longer exists.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(errorOf([&] { removePassword(c.item, c.credential, nullptr); }), c.error);
        EXPECT_EQ(errorOf([&] { open(c.item, c.credential, nullptr); }), c.error);
        // A change of password with a key that isn't this item's would
        // leave a key file whose password opens nothing.
        if (c.item == item()) {
            EXPECT_EQ(errorOf([&] { changePassword(c.item, c.credential, QStringLiteral("new")); }), c.error);
        }
        EXPECT_EQ(digest(item()), itemDigest);
        EXPECT_EQ(readFile(keyFile), keyDigest);
        EXPECT_FALSE(QFileInfo::exists(folder()));
        expectNothingLeft();
    }

    // The item's own recovery key passes the image's check.
    changePassword(item(), Credential::recoveryKey(locked.recoveryKey.toLower()), QStringLiteral("pw"));
    EXPECT_NE(readFile(keyFile), keyDigest);
    EXPECT_EQ(VaultEngine::passphrase(item(), Credential::password(QStringLiteral("pw"))),
              VaultEngine::passphrase(item(), Credential::recoveryKey(locked.recoveryKey)));
    expectNothingLeft();

    // A folder of the item's name in the way.
    QDir().mkpath(folder());
    writeFile(folder() + QStringLiteral("/mine"), "keep me");
    EXPECT_EQ(errorOf([&] { removePassword(item(), Credential::password(QStringLiteral("pw")), nullptr); }),
              QStringLiteral("A folder named “My Fotos é” already exists here. Rename or remove it before removing the "
                             "password."));
    EXPECT_EQ(entries(folder()), QStringList{QStringLiteral("mine")});
    QDir(folder()).removeRecursively();

    // Renamed away from its key file, it still opens with the password,
    // through its header; the key file left under the old name is not the
    // removal's to delete.
    const QString renamed = parent + QStringLiteral("/Renamed.latchkeep");
    ASSERT_TRUE(QFile::rename(item(), renamed));
    EXPECT_EQ(errorOf([&] { removePassword(renamed, Credential::password(QStringLiteral("PW")), nullptr); }),
              QStringLiteral("Wrong password: can't open the vault."));
    EXPECT_EQ(removePassword(renamed, Credential::password(QStringLiteral("pw")), nullptr),
              parent + QStringLiteral("/Renamed"));
    EXPECT_TRUE(sameTree(snapshot(parent + QStringLiteral("/Renamed")), original));
    EXPECT_FALSE(QFileInfo::exists(KeyStore::keyFilePath(renamed)));
    EXPECT_TRUE(QFileInfo::exists(keyFile));
    expectNothingLeft();
}

// A change of password asks for the new one only once the current one is
// known right: the check says what the change would, and changes nothing.
TEST_F(Pipeline, CheckingACredentialChangesNothing)
{
    const LockResult locked = lockFixture();
    const QString keyFile = KeyStore::keyFilePath(item());
    const QByteArray keyDigest = readFile(keyFile);
    const QString wrongKey = Base32::encodeGrouped(SecureRandom::bytes(20), 4);
    const struct {
        const char *what;
        Credential credential;
        QString error;
    } cases[] = {
        {"the password", Credential::password(QStringLiteral("pw")), QStringLiteral("<no error>")},
        {"the recovery key", Credential::recoveryKey(locked.recoveryKey), QStringLiteral("<no error>")},
        {"a wrong password", Credential::password(QStringLiteral("PW")), QStringLiteral("Wrong password.")},
        {"a wrong recovery key", Credential::recoveryKey(wrongKey),
         QStringLiteral("Wrong recovery key: can't open the vault. Check that it belongs to this item.")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(errorOf([&] { checkCredential(item(), c.credential); }), c.error);
        EXPECT_EQ(readFile(keyFile), keyDigest);
    }
    // Without the key file the header's own keyslot answers.
    ASSERT_TRUE(QFile::remove(keyFile));
    EXPECT_EQ(errorOf([&] { checkCredential(item(), Credential::password(QStringLiteral("pw"))); }),
              QStringLiteral("<no error>"));
    EXPECT_EQ(errorOf([&] { checkCredential(item(), Credential::password(QStringLiteral("PW"))); }),
              QStringLiteral("Wrong password: can't open the vault."));
    EXPECT_FALSE(QFileInfo::exists(keyFile));
    expectNothingLeft();
}

TEST_F(Pipeline, FailedRemovalLeavesTheItemAsItWas)
{
    lockFixture();
    const QString realCp = SystemTools::copyTool();

    struct Case {
        const char *what;
        QString script;
        QString error;
    };
    const std::vector<Case> cases = {
        {"copy tool fails", QStringLiteral("'%1' \"$@\"; echo 'cp: error reading' >&2; exit 1").arg(realCp),
         QStringLiteral("Couldn't extract the contents. The encrypted vault was left untouched.\ncp: error reading")},
        {"copy misses a file", QStringLiteral("'%1' \"$@\" && rm -r \"$5/.hidden folder\"").arg(realCp),
         QStringLiteral("Data verification failed. Your original folder was left untouched.\n"
                        "Missing: “.hidden folder”.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SystemTools::setCopyTool(fakeTool("cp", c.script));
        EXPECT_EQ(errorOf([&] { removePassword(item(), Credential::password(QStringLiteral("pw")), nullptr); }),
                  c.error);
        EXPECT_FALSE(QFileInfo::exists(folder()));
        expectNothingLeft();
        // Still the whole item, still opened by its password.
        SystemTools::setCopyTool({});
        const OpenResult opened = open(item(), Credential::password(QStringLiteral("pw")), nullptr);
        EXPECT_TRUE(sameTree(volumeSnapshot(opened.mountPoint), original));
        detach(opened.mountInfo);
    }
}

TEST_F(Pipeline, ModesChangedOnTheVolumeSurviveRemoval)
{
    // cp -a leaves an access-control-list attribute on each copied file; a
    // later chmod on the volume must still be what comes back.
    lockFixture();
    const OpenResult opened = open(item(), Credential::password(QStringLiteral("pw")), nullptr);
    const QString script = opened.mountPoint + QStringLiteral("/readme.txt");
    ASSERT_EQ(::chmod(QFile::encodeName(script).constData(), 0750), 0);
    detach(opened.mountInfo);

    removePassword(item(), Credential::password(QStringLiteral("pw")), nullptr);
    struct stat st;
    ASSERT_EQ(::lstat(QFile::encodeName(folder() + QStringLiteral("/readme.txt")).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    expectNothingLeft();
}

TEST_F(Pipeline, RemovalKeepsAUsersLostAndFoundButDropsTheEmptyOne)
{
    makeFixtureTree(folder());
    QDir().mkpath(folder() + QStringLiteral("/lost+found"));
    writeFile(folder() + QStringLiteral("/lost+found/#1234"), "rescued");
    original = snapshot(folder());
    lock(folder(), QStringLiteral("pw"), QStringLiteral("pw"), VaultFilesystem::apfs, nullptr);
    removePassword(item(), Credential::password(QStringLiteral("pw")), nullptr);
    EXPECT_EQ(readFile(folder() + QStringLiteral("/lost+found/#1234")), QByteArray("rescued"));

    // A volume's own, empty lost+found doesn't come along.
    QDir(folder() + QStringLiteral("/lost+found")).removeRecursively();
    lock(folder(), QStringLiteral("pw"), QStringLiteral("pw"), VaultFilesystem::apfs, nullptr);
    removePassword(item(), Credential::password(QStringLiteral("pw")), nullptr);
    EXPECT_FALSE(QFileInfo::exists(folder() + QStringLiteral("/lost+found")));
    expectNothingLeft();
}

TEST_F(Pipeline, NamesThatAreNotUtf8AreLockedAndRestored)
{
    // Latin-1 "café", as an old disk or archive may have it.
    makeFixtureTree(folder());
    const QByteArray root = QFile::encodeName(folder());
    // QTemporaryDir can't remove such names: they go however the test ends.
    struct RawNames {
        QByteArray root;
        ~RawNames()
        {
            ::unlink((root + "/caf\xe9/caf\xe9.txt").constData());
            ::rmdir((root + "/caf\xe9").constData());
            ::unlink((root + "/caf\xe9.txt").constData());
        }
    } rawNames{root};
    ASSERT_EQ(::mkdir((root + "/caf\xe9").constData(), 0755), 0);
    ASSERT_TRUE(writeRawFile(root + "/caf\xe9/caf\xe9.txt", "latin"));
    ASSERT_TRUE(writeRawFile(root + "/caf\xe9.txt", "top"));

    lock(folder(), QStringLiteral("pw"), QStringLiteral("pw"), VaultFilesystem::apfs, nullptr);
    EXPECT_FALSE(QFileInfo::exists(folder()));
    removePassword(item(), Credential::password(QStringLiteral("pw")), nullptr);
    EXPECT_EQ(readRawFile(root + "/caf\xe9/caf\xe9.txt"), QByteArray("latin"));
    EXPECT_EQ(readRawFile(root + "/caf\xe9.txt"), QByteArray("top"));
    expectNothingLeft();
}

// ---- In place ----------------------------------------------------------------

TEST_F(Pipeline, InPlaceOpenCloseAndBusyClose)
{
    lockFixture();
    const QString keyFile = KeyStore::keyFilePath(item());

    const SmartMount m = openAsFolder(item(), Credential::password(QStringLiteral("pw")));
    EXPECT_EQ(m, (SmartMount{QStringLiteral("My Fotos é"), item(), folder()}));
    EXPECT_TRUE(isMounted(folder()));
    EXPECT_TRUE(isHidden(item()));
    EXPECT_TRUE(listedHidden(keyFile));
    EXPECT_TRUE(sameTree(volumeSnapshot(folder()), original));

    {
        // The busy text names who holds the volume: here, this very program.
        QFile held(folder() + QStringLiteral("/readme.txt"));
        ASSERT_TRUE(held.open(QIODevice::ReadOnly));
        QFile comm(QStringLiteral("/proc/self/comm"));
        ASSERT_TRUE(comm.open(QIODevice::ReadOnly));
        const BusyHolder self{QString::fromUtf8(comm.readAll().trimmed()), qint64(::getpid())};
        EXPECT_EQ(errorOf([&] { deactivateInPlace(folder()); }),
                  QStringLiteral("The folder is in use (open files): it will close automatically once it's "
                                 "free.\nPrograms using it: %1 (pid %2).")
                      .arg(self.name)
                      .arg(self.pid));
        EXPECT_TRUE(isMounted(folder()));
    }
    deactivateInPlace(folder());
    EXPECT_FALSE(isMounted(folder()));
    EXPECT_FALSE(QFileInfo::exists(folder()));
    expectNothingLeft();

    // An empty folder left from before is reused.
    QDir().mkpath(folder());
    openAsFolder(item(), Credential::password(QStringLiteral("pw")));
    EXPECT_TRUE(isMounted(folder()));
    deactivateInPlace(folder());
    expectNothingLeft();
}

TEST_F(Pipeline, InPlaceRefusalShowsTheItemAgainAndRemovesTheFolder)
{
    lockFixture();
    const QString keyFile = KeyStore::keyFilePath(item());
    const QString wrongKey = Base32::encodeGrouped(SecureRandom::bytes(20), 4);
    EXPECT_EQ(errorOf([&] { openAsFolder(item(), Credential::recoveryKey(wrongKey)); }),
              QStringLiteral("Wrong recovery key: can't open the vault. Check that it belongs to this item."));
    EXPECT_FALSE(QFileInfo::exists(folder()));
    EXPECT_FALSE(isHidden(item()));
    EXPECT_FALSE(listedHidden(keyFile));
    expectNothingLeft();
}

// A folder already where the item would open leaves everything as it was:
// the user's own files in view, or an item open in place (by another window
// or command) still hidden beside its mounted folder.
TEST_F(Pipeline, InPlaceOpeningOntoATakenFolderChangesNothing)
{
    lockFixture();
    const QString keyFile = KeyStore::keyFilePath(item());
    const QString taken = VaultError::targetFolderExists(folderName, VaultError::FolderUse::openingInPlace)
                              .description();
    struct Case {
        const char *what;
        std::function<void()> setUp;
        bool openElsewhere;
    };
    const Case cases[] = {
        {"a folder with the user's files",
         [&] {
             QDir().mkpath(folder());
             writeFile(folder() + QStringLiteral("/mine.txt"), "mine");
         },
         false},
        {"the item open in place already",
         [&] { openAsFolder(item(), Credential::password(QStringLiteral("pw"))); }, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.setUp();
        EXPECT_EQ(errorOf([&] { openAsFolder(item(), Credential::password(QStringLiteral("pw"))); }), taken);
        EXPECT_EQ(isMounted(folder()), c.openElsewhere);
        EXPECT_EQ(isHidden(item()), c.openElsewhere);
        EXPECT_EQ(listedHidden(keyFile), c.openElsewhere);
        if (c.openElsewhere) {
            deactivateInPlace(folder());
        } else {
            EXPECT_EQ(entries(folder()), QStringList{QStringLiteral("mine.txt")});
            EXPECT_EQ(readFile(folder() + QStringLiteral("/mine.txt")), QByteArray("mine"));
            QDir(folder()).removeRecursively();
        }
    }
    expectNothingLeft();
}

// Two closes of one folder at once (the window's timer and the command
// line): the one that loses must not find the folder still mounted while
// the other detaches it, and hide the item again for good. So a close waits
// for no other run on the item, and changes nothing when there is one.
TEST_F(Pipeline, InPlaceCloseLeavesAnItemAnotherRunWorksOnAlone)
{
    lockFixture();
    openAsFolder(item(), Credential::password(QStringLiteral("pw")));
    {
        const OperationLock elsewhere = OperationLock::forItem(item());
        EXPECT_EQ(errorOf([&] { closeInPlace(item(), folder()); }),
                  VaultError::operationInProgress(folderName).description());
        EXPECT_TRUE(isMounted(folder()));
        EXPECT_TRUE(isHidden(item()));
    }
    closeInPlace(item(), folder());
    EXPECT_FALSE(isMounted(folder()));
    EXPECT_FALSE(QFileInfo::exists(folder()));
    EXPECT_FALSE(isHidden(item()));
    EXPECT_FALSE(listedHidden(KeyStore::keyFilePath(item())));
    expectNothingLeft();
}

TEST_F(Pipeline, OrphanedInPlaceItemIsRepaired)
{
    // A name no tool may take for an option or split.
    folderName = QStringLiteral("-rf \"quoted\" 'name'");
    lockFixture();
    const QString keyFile = KeyStore::keyFilePath(item());
    openAsFolder(item(), Credential::password(QStringLiteral("pw")));

    // Still mounted: nothing to repair.
    recoverIfOrphaned(item(), folder());
    EXPECT_TRUE(isMounted(folder()));
    EXPECT_TRUE(isHidden(item()));

    // Ejected behind our back, as a file manager would.
    ASSERT_EQ(ProcessRunner::run(QStringLiteral("fusermount3"), {QStringLiteral("-u"), folder()}).exitCode, 0);
    expectNothingLeft();
    recoverIfOrphaned(item(), folder());
    EXPECT_FALSE(QFileInfo::exists(folder()));
    EXPECT_FALSE(isHidden(item()));
    EXPECT_FALSE(listedHidden(keyFile));

    // The item opens again as usual.
    openAsFolder(item(), Credential::password(QStringLiteral("pw")));
    EXPECT_TRUE(sameTree(volumeSnapshot(folder()), original));
    deactivateInPlace(folder());
    expectNothingLeft();
}

TEST_F(Pipeline, InPlaceThroughALinkedFolderWorksOnResolvedPaths)
{
    // The mount table names resolved paths; the open folder must be found there.
    lockFixture();
    const QString linked = path(QStringLiteral("linked"));
    ASSERT_TRUE(QFile::link(parent, linked));
    const QString resolvedParent = QFileInfo(parent).canonicalFilePath();

    const SmartMount m = openAsFolder(linked + QLatin1Char('/') + folderName + QStringLiteral(".latchkeep"),
                                      Credential::password(QStringLiteral("pw")));
    EXPECT_EQ(m, (SmartMount{folderName, resolvedParent + QLatin1Char('/') + folderName + QStringLiteral(".latchkeep"),
                             resolvedParent + QLatin1Char('/') + folderName}));
    EXPECT_TRUE(isMounted(m.mountPath));
    EXPECT_TRUE(isHidden(m.lockedPath));
    // Still mounted: nothing to repair.
    recoverIfOrphaned(m.lockedPath, m.mountPath);
    EXPECT_TRUE(isHidden(m.lockedPath));
    EXPECT_TRUE(sameTree(volumeSnapshot(m.mountPath), original));

    deactivateInPlace(m.mountPath);
    EXPECT_FALSE(isMounted(m.mountPath));
    expectNothingLeft();
}

// ---- One run at a time, names, key files -------------------------------------

// Only one lock, removal, change of password or opening of a folder and its
// item at a time, across threads as across processes: a second run fails at
// once and changes nothing, and the first ends as if it had been alone.
// Before, the losing lock's key file replaced the winner's and its clean-up
// removed it, so the password no longer opened the item.
TEST_F(Pipeline, OneRunAtATimePerFolderAndItem)
{
    makeFixtureTree(folder());
    original = snapshot(folder());
    const Credential pw = Credential::password(QStringLiteral("pw"));
    const QString busy = VaultError::operationInProgress(folderName).description();

    // The real disk-image tool, held still at its start until "go" exists,
    // so that the run that started it holds the folder for as long as the
    // others try (a minute at most, should a test go wrong).
    const QString started = path(QStringLiteral("tool started"));
    const QString go = path(QStringLiteral("go"));
    SystemTools::setDiskImageTool(fakeTool(
        "held-image",
        QStringLiteral("if [ ! -e '%1' ]; then : > '%2'; i=0; while [ ! -e '%1' ] && [ $i -lt 6000 ]; do sleep 0.01; "
                       "i=$((i+1)); done; fi; exec '%3' \"$@\"")
            .arg(go, started, QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/self/exe"))).absolutePath() +
                                  QStringLiteral("/latchkeep-image"))));

    struct Contender {
        const char *what;
        std::function<void()> run;
    };
    const std::vector<Contender> contenders = {
        {"lock", [&] { lock(folder(), QStringLiteral("pw"), QStringLiteral("pw"), VaultFilesystem::apfs, nullptr); }},
        {"remove the password", [&] { removePassword(item(), pw, nullptr); }},
        {"change the password", [&] { changePassword(item(), pw, QStringLiteral("other")); }},
        {"open in place", [&] { openAsFolder(item(), pw); }},
        {"open", [&] { open(item(), pw, nullptr); }},
    };
    // Names, sizes and times beside the folder: a half-made image is not
    // read whole.
    const auto beside = [&] {
        QStringList state;
        for (const QString &name : entries(parent)) {
            struct stat st {};
            ::lstat(QFile::encodeName(parent + QLatin1Char('/') + name).constData(), &st);
            state << QStringLiteral("%1 %2 %3.%4").arg(name).arg(st.st_size).arg(st.st_mtim.tv_sec).arg(st.st_mtim.tv_nsec);
        }
        return state;
    };
    // Runs first on a thread of its own; once it holds still in the tool,
    // every contender is refused and nothing changes; then it goes on.
    const auto whileHeld = [&](const char *what, const std::function<void()> &first) {
        SCOPED_TRACE(what);
        QFile::remove(go);
        QFile::remove(started);
        std::atomic<bool> ended = false;
        QString error;
        std::thread running([&] {
            try {
                first();
            } catch (const std::exception &e) {
                error = QString::fromUtf8(e.what());
            }
            ended = true;
        });
        for (int i = 0; i < 6000 && !ended && !QFileInfo::exists(started); ++i)
            QThread::msleep(10);
        EXPECT_TRUE(QFileInfo::exists(started)) << "the first run never reached the tool";
        const QStringList before = beside();
        for (const Contender &c : contenders) {
            SCOPED_TRACE(c.what);
            EXPECT_EQ(errorOf(c.run), busy);
        }
        EXPECT_EQ(beside(), before);
        writeFile(go, QByteArray());
        running.join();
        EXPECT_EQ(error, QString());
    };

    whileHeld("a lock", [&] { lock(folder(), QStringLiteral("pw"), QStringLiteral("pw"), VaultFilesystem::apfs, nullptr); });
    EXPECT_FALSE(QFileInfo::exists(folder()));
    whileHeld("an opening in place", [&] { openAsFolder(item(), pw); });
    EXPECT_TRUE(isMounted(folder()));
    deactivateInPlace(folder());
    whileHeld("a removal of the password", [&] { removePassword(item(), pw, nullptr); });
    EXPECT_TRUE(sameTree(snapshot(folder()), original));
    expectNothingLeft();
}

// The contents come out under a hidden name beside the item and take the
// folder's name only once complete and checked: never a partial folder that
// looks like the whole, and never over a folder that appeared meanwhile.
TEST_F(Pipeline, RemovalShowsNoPartialFolderAndReplacesNone)
{
    lockFixture();
    QStringList duringCheck;
    const ProgressCallback appearOnCheck = [&](const VaultProgress &p) {
        if (p.message == QStringLiteral("Verifying extracted data\u2026")) {
            duringCheck = entries(parent);
            QDir().mkpath(folder());
            writeFile(folder() + QStringLiteral("/mine"), "made meanwhile");
        }
    };
    EXPECT_EQ(errorOf([&] { removePassword(item(), Credential::password(QStringLiteral("pw")), appearOnCheck); }),
              VaultError::targetFolderExists(folderName).description());
    EXPECT_FALSE(duringCheck.contains(folderName)) << duringCheck.join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(entries(folder()), QStringList{QStringLiteral("mine")});
    EXPECT_EQ(readFile(folder() + QStringLiteral("/mine")), QByteArray("made meanwhile"));
    EXPECT_TRUE(QFileInfo(item()).isFile());
    EXPECT_TRUE(QFileInfo(KeyStore::keyFilePath(item())).isFile());
    expectNothingLeft();

    QDir(folder()).removeRecursively();
    removePassword(item(), Credential::password(QStringLiteral("pw")), nullptr);
    EXPECT_TRUE(sameTree(snapshot(folder()), original));
    expectNothingLeft();
}

// Inside an open item (a FUSE file system that doesn't take
// RENAME_NOREPLACE) a folder locks, its item is renamed and gives the folder
// back.
TEST_F(Pipeline, InsideAnOpenItemAFolderLocksIsRenamedAndComesBack)
{
    lockFixture();
    const OpenResult outer = open(item(), Credential::password(QStringLiteral("pw")), nullptr);
    const auto at = [&](const char *name) { return outer.mountPoint + QLatin1Char('/') + QLatin1String(name); };
    makeFixtureTree(at("Inner"));
    const TreeSnapshot inner = snapshot(at("Inner"));
    const LockResult locked = lock(at("Inner"), QStringLiteral("pw2"), QStringLiteral("pw2"), VaultFilesystem::apfs, nullptr);
    EXPECT_FALSE(QFileInfo::exists(at("Inner")));
    const QString renamed = renameItem(locked.container, QStringLiteral("Renamed"));
    removePassword(renamed, Credential::password(QStringLiteral("pw2")), nullptr);
    EXPECT_TRUE(sameTree(snapshot(at("Renamed")), inner));
    EXPECT_FALSE(QFileInfo::exists(renamed));
    detach(outer.mountInfo);
    expectNothingLeft();
}

// An item without a key file is first tried with the password itself, as
// old items were made; only when that fails is the key file named.
TEST_F(Pipeline, AnItemWithoutAKeyFileTriesThePasswordThenNamesTheKeyFile)
{
    ASSERT_EQ(Support::runImageTool({QStringLiteral("create"), QStringLiteral("-size"), QStringLiteral("200m"),
                                     QStringLiteral("-encryption"), QStringLiteral("AES-256"), QStringLiteral("-stdinpass"),
                                     QStringLiteral("-volname"), QStringLiteral("Old"), QStringLiteral("-fs"),
                                     QStringLiteral("APFS"), QStringLiteral("-type"), QStringLiteral("SPARSE"), item()},
                                    "old password\n")
                  .exitCode,
              0);
    const OpenResult opened = open(item(), Credential::password(QStringLiteral("old password")), nullptr);
    EXPECT_TRUE(isMounted(opened.mountPoint));
    detach(opened.mountInfo);

    const QString missing = RecoveryError(RecoveryError::Code::metadataMissing, KeyStore::keyFilePath(item())).description();
    const Credential wrong = Credential::password(QStringLiteral("not it"));
    EXPECT_EQ(errorOf([&] { open(item(), wrong, nullptr); }), missing);
    EXPECT_EQ(errorOf([&] { openAsFolder(item(), wrong); }), missing);
    EXPECT_EQ(errorOf([&] { removePassword(item(), wrong, nullptr); }), missing);
    EXPECT_FALSE(QFileInfo::exists(folder()));
    EXPECT_FALSE(isHidden(item()));
    expectNothingLeft();
}

// A name that can't be used is said so before anything is made: one that
// isn't UTF-8 (a look-alike is all a QString can carry, so it used to be
// "no longer exists"), and one too long for the item's key file to be
// named after it.
TEST_F(Pipeline, FolderNamesThatCantBeUsedAreRefusedBeforeAnythingIsMade)
{
    const QByteArray latin1Folder = QFile::encodeName(parent + QStringLiteral("/caf")) + "\xe9";
    const QByteArray latin1Parent = QFile::encodeName(parent + QStringLiteral("/d")) + "\xe9j\xe0";
    struct RawNames {
        QByteArray folder, parent;
        ~RawNames()
        {
            ::unlink((folder + "/inside").constData());
            ::rmdir(folder.constData());
            ::unlink((parent + "/Old.latchkeep").constData());
            ::rmdir(parent.constData());
        }
    } rawNames{latin1Folder, latin1Parent};
    ASSERT_EQ(::mkdir(latin1Folder.constData(), 0755), 0);
    ASSERT_TRUE(writeRawFile(latin1Folder + "/inside", "x"));
    ASSERT_EQ(::mkdir(latin1Parent.constData(), 0755), 0);
    ASSERT_TRUE(writeRawFile(latin1Parent + "/Old.latchkeep", "an item"));
    const QString oldItem = QFile::decodeName(latin1Parent) + QStringLiteral("/Old.latchkeep");
    const QString accented = QString(120, QChar(0xe9));  // 240 bytes, two for each letter
    QDir().mkpath(parent + QLatin1Char('/') + accented);
    QDir().mkpath(parent + QLatin1Char('/') + QString(240, QLatin1Char('n')));
    const Credential pw = Credential::password(QStringLiteral("pw"));

    struct Case {
        const char *what;
        std::function<void()> run;
        VaultError error;
    };
    const auto locking = [](const QString &folder) {
        return [folder] { lock(folder, QStringLiteral("pw"), QStringLiteral("pw"), VaultFilesystem::apfs, nullptr); };
    };
    const std::vector<Case> cases = {
        {"lock a folder whose name isn't UTF-8", locking(QFile::decodeName(latin1Folder)),
         VaultError::nameNotUtf8(QFile::decodeName(latin1Folder))},
        {"open an item in such a folder", [&] { open(oldItem, pw, nullptr); },
         VaultError::nameNotUtf8(QFile::decodeName(latin1Parent))},
        {"remove its password", [&] { removePassword(oldItem, pw, nullptr); },
         VaultError::nameNotUtf8(QFile::decodeName(latin1Parent))},
        {"open it in place", [&] { activateInPlace(oldItem, QStringLiteral("pw")); },
         VaultError::nameNotUtf8(QFile::decodeName(latin1Parent))},
        {"lock a folder of 240 one-byte letters", locking(parent + QLatin1Char('/') + QString(240, QLatin1Char('n'))),
         VaultError::nameTooLong(QString(240, QLatin1Char('n')), 3)},
        {"lock a folder of 120 two-byte letters", locking(parent + QLatin1Char('/') + accented),
         VaultError::nameTooLong(accented, 2)},
    };
    const QStringList before = entries(parent);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(errorOf(c.run), c.error.description());
        EXPECT_EQ(entries(parent), before);
    }
    EXPECT_EQ(readRawFile(latin1Folder + "/inside"), QByteArray("x"));
    expectNothingLeft();
}

// The longest name whose key file still fits: the item is made and opens as
// usual, the hidden files on the way being named shorter.
TEST_F(Pipeline, TheLongestFolderNameLocksOpensAndComesBack)
{
    folderName = QString(118, QChar(0xe9)) + QLatin1Char('x');  // 237 bytes
    lockFixture();
    EXPECT_TRUE(QFileInfo(KeyStore::keyFilePath(item())).isFile());
    const SmartMount m = openAsFolder(item(), Credential::password(QStringLiteral("pw")));
    EXPECT_TRUE(sameTree(volumeSnapshot(m.mountPath), original));
    deactivateInPlace(m.mountPath);
    removePassword(item(), Credential::password(QStringLiteral("pw")), nullptr);
    EXPECT_TRUE(sameTree(snapshot(folder()), original));
    expectNothingLeft();
}
