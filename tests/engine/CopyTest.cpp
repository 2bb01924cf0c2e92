#include "EngineFixture.h"

#include "SystemTools.h"

#include <QDir>
#include <QFile>
#include <QThread>

#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

using namespace VaultEngine;

// Adds nothing to the fixture; it only gives these tests a suite name of their own.
class CopyHelpers : public EngineTest {};

TEST_F(CopyHelpers, TalliesCountRegularFilesAndTheirBytes)
{
    const QString root = path(QStringLiteral("t"));
    QDir().mkpath(root + QStringLiteral("/only empty/sub"));
    writeFile(path(QStringLiteral("ten")), "0123456789");
    QDir().mkpath(root + QStringLiteral("/pkg.app/Contents"));
    writeFile(root + QStringLiteral("/pkg.app/Contents/bin"), "abc");
    writeFile(root + QStringLiteral("/.hidden"), "12345");
    QFile::link(QStringLiteral("/etc/passwd"), root + QStringLiteral("/link"));

    struct Case {
        QString path;
        qint64 count;
        qint64 bytes;
        qint64 entries;
        qint64 spaceBytes;  // whole 4 KiB blocks, and 8 bytes + the padded name per entry
    };
    // A folder given as the path isn't an entry itself, but its own block counts; a file given as
    // the path is one entry. Names are padded to 4 bytes: "only empty" takes 8 + 10 = 18, so 20,
    // and "sub" takes 8 + 3 = 11, so 12. For the root that makes 104 bytes of names, one block for
    // the root, four for the folders below it and two for bin and .hidden: 7 * 4096 + 104 = 28776.
    const Case cases[] = {
        {path(QStringLiteral("missing")), 0, 0, 0, 0},
        {path(QStringLiteral("ten")), 1, 10, 1, 4096},
        {root + QStringLiteral("/only empty"), 0, 0, 1, 4096 + (8 + 4) + 4096},
        // Hidden files and package insides count; a link adds only its name
        // (a short target lives in the inode).
        {root, 2, 8, 7, 4096 + (20 + 12 + 16 + 16 + 12 + 16 + 12) + 4 * 4096 + 2 * 4096},
    };
    for (const Case &c : cases) {
        const Tallies t = tallies(c.path);
        EXPECT_EQ(t.count, c.count) << c.path.toStdString();
        EXPECT_EQ(t.bytes, c.bytes) << c.path.toStdString();
        EXPECT_EQ(t.entries, c.entries) << c.path.toStdString();
        EXPECT_EQ(t.spaceBytes, c.spaceBytes) << c.path.toStdString();
    }
}

TEST_F(CopyHelpers, VolumeFiguresAreSaneAndZeroWhenUnknown)
{
    EXPECT_GT(availableCapacity(path(QString())), 0);
    EXPECT_GT(usedBytes(path(QString())), 0);
    // An unknown volume gives 0, not an error or a negative number, so a caller can't tell it from
    // a full or an unused one by the value alone.
    EXPECT_EQ(availableCapacity(path(QStringLiteral("missing/x"))), 0);
    EXPECT_EQ(usedBytes(path(QStringLiteral("missing/x"))), 0);
}

TEST_F(CopyHelpers, ImageSizeFollowsTheFolderWithMarginAndFloor)
{
    const qint64 MiB = 1024 * 1024;
    // The expected sizes follow from a margin of 128 MiB or a tenth, whichever is more, and a
    // floor of 200: 72 + 128 = 200, 73 + 128 = 201, 1024 + 128 = 1152, but 10240 + 1024 = 11264.
    // An empty folder would get 128 and is lifted to 200.
    const std::pair<qint64, qint64> cases[] = {
        {0, 200}, {72 * MiB, 200}, {73 * MiB, 201}, {1024 * MiB, 1152}, {10240 * MiB, 11264},
    };
    for (const auto &[bytes, size] : cases)
        EXPECT_EQ(imageSizeMiB(bytes), size) << bytes;
}

// A new item gets the room a first open would otherwise grow it to, as far
// as its disk can hold that while keeping the tool's reserve; never less
// than the folder needs.
TEST_F(CopyHelpers, NewImagesAreRoomyWhereTheDiskAllows)
{
    const qint64 MiB = 1024 * 1024, GiB = 1024 * MiB;
    struct Case {
        qint64 spaceBytes, available, capacity, size;
    };
    const Case cases[] = {
        {0, 100 * GiB, 200 * GiB, 1131},            // 1 GiB free beside the journal and ext4's tables
        {10 * GiB, 100 * GiB, 200 * GiB, 13538},    // a fifth free
        {0, GiB, 10 * GiB, 512},                    // what the disk affords above its reserve
        {0, 100 * MiB, 10 * GiB, 200},              // nothing to spare: the smallest image
        {10 * GiB, 12 * GiB, 1024 * GiB, 11264},    // never below the folder's own size
    };
    for (const Case &c : cases) {
        Tallies folder;
        folder.spaceBytes = c.spaceBytes;
        EXPECT_EQ(roomyImageSizeMiB(folder, c.available, c.capacity), c.size) << c.spaceBytes << " " << c.available;
    }
}

TEST_F(CopyHelpers, SystemVolumeItemsHoldTheHousekeepingNames)
{
    const QSet<QString> &names = systemVolumeItems();
    for (const char *n : {".Trashes", ".fseventsd", ".Spotlight-V100", ".DS_Store", ".DocumentRevisions-V100",
                          ".TemporaryItems", ".apdisk", ".VolumeIcon.icns", ".metadata_never_index", "lost+found"})
        EXPECT_TRUE(names.contains(QString::fromLatin1(n))) << n;
    // The trash folder's name ends in the user's number, for example .Trash-1000, so it has to be
    // built at run time.
    EXPECT_TRUE(names.contains(QStringLiteral(".Trash-") + QString::number(::getuid())));
    // The lookup is case-sensitive.
    EXPECT_FALSE(names.contains(QStringLiteral(".ds_store")));
}

TEST_F(CopyHelpers, DirectoryIsEmptyOnlyWhenListableWithoutEntries)
{
    QDir().mkpath(path(QStringLiteral("empty")));
    QDir().mkpath(path(QStringLiteral("ds")));
    writeFile(path(QStringLiteral("ds/.DS_Store")), "x");
    writeFile(path(QStringLiteral("file")), "x");
    EXPECT_TRUE(isDirectoryEmpty(path(QStringLiteral("empty"))));
    // Housekeeping names get no exemption here: a lone .DS_Store makes the folder count as not
    // empty.
    EXPECT_FALSE(isDirectoryEmpty(path(QStringLiteral("ds"))));
    EXPECT_FALSE(isDirectoryEmpty(path(QStringLiteral("file"))));
    EXPECT_FALSE(isDirectoryEmpty(path(QStringLiteral("missing"))));
}

TEST_F(CopyHelpers, HiddenFlagRoundTripsAndMissingIsNotHidden)
{
    // The name has no leading dot, so only what setHidden records can make the item hidden.
    const QString item = path(QStringLiteral("Photos.latchkeep"));
    writeFile(item, "x");
    EXPECT_FALSE(isHidden(item));
    setHidden(item, true);
    EXPECT_TRUE(isHidden(item));
    setHidden(item, false);
    EXPECT_FALSE(isHidden(item));
    EXPECT_FALSE(isHidden(path(QStringLiteral("missing"))));
    setHidden(path(QStringLiteral("missing")), true); // best effort, no error
}

// ---- Copying with progress ------------------------------------------------

TEST_F(CopyHelpers, CopyBringsTheWholeTreeAcross)
{
    const QString source = path(QStringLiteral("source"));
    const QString dest = path(QStringLiteral("dest"));
    makeFixtureTree(source);
    QDir().mkpath(dest);
    // The baseline is measured before the copy starts, which is why dest has to exist already.
    const ProcessResult r = dittoWithProgress(source, dest, tallies(source).bytes, dest, usedBytes(dest), nullptr);
    EXPECT_EQ(r.exitCode, 0) << r.stderrString().toStdString();
    // This comparison works in both directions and fails on an item that is only in dest;
    // verifyTree would let such an extra pass.
    EXPECT_TRUE(sameTree(snapshot(dest), snapshot(source)));
    EXPECT_EQ(verifyTree(source, dest, false), std::nullopt);
}

TEST_F(CopyHelpers, WatcherReportsFromItsOwnThreadCappedAndStopsWithTheCopy)
{
    // The real cp, started a little late so that the watcher surely looks.
    SystemTools::setCopyTool(fakeTool(QStringLiteral("slow-cp"), QStringLiteral("sleep 0.5; exec cp \"$@\"")));
    const QString source = path(QStringLiteral("source"));
    const QString dest = path(QStringLiteral("dest"));
    QDir().mkpath(source);
    QDir().mkpath(dest);
    writeFile(source + QStringLiteral("/f"), QByteArray(100000, 'x'));

    struct Case {
        qint64 total;
        qint64 baselineShift; // pretend this much was already written; far above
                              // what other programs on this disk change meanwhile
                              // (a build tree deleted beside us frees gigabytes)
        double expected;
    };
    // Nothing to copy gives 0; more growth than expected stops at 0.98.
    const Case cases[] = {{0, qint64(1) << 40, 0.0}, {1000, qint64(1) << 40, 0.98}};
    for (const Case &c : cases) {
        std::mutex m;
        QList<double> seen;
        bool foreignThread = true;
        const Qt::HANDLE caller = QThread::currentThreadId();
        // Each round starts with an empty destination, so the second copy writes as much as the
        // first.
        QDir(dest).removeRecursively();
        QDir().mkpath(dest);
        // Lowering the baseline by 1 TiB makes the volume seem to have grown by that much already.
        // Against a total of 1000 the fraction is far above 1 and has to be capped, whatever else
        // happens on the disk.
        const ProcessResult r = dittoWithProgress(source, dest, c.total, dest, usedBytes(dest) - c.baselineShift,
                                                  [&](double f) {
                                                      std::lock_guard g(m);
                                                      seen.append(f);
                                                      // A single call on the caller's thread turns this
                                                      // false for good.
                                                      foreignThread &= QThread::currentThreadId() != caller;
                                                  });
        const qsizetype afterReturn = seen.size();
        EXPECT_EQ(r.exitCode, 0);
        // Without any report the thread check and the loop below would pass without having tested
        // anything.
        ASSERT_FALSE(seen.isEmpty());
        EXPECT_TRUE(foreignThread);
        for (double f : seen)
            EXPECT_DOUBLE_EQ(f, c.expected);
        // Leaves a watcher that is still running time to add a report, which the size comparison
        // would then show.
        QThread::msleep(500);
        EXPECT_EQ(seen.size(), afterReturn) << "no report may arrive after the copy returned";
    }
}

TEST_F(CopyHelpers, CopyToolThatCannotStartIsALaunchError)
{
    SystemTools::setCopyTool(path(QStringLiteral("no-cp")));
    QDir().mkpath(path(QStringLiteral("s")));
    // A tool that can't be started throws, whereas one that ran and failed would be seen in the
    // exit code.
    EXPECT_THROW(dittoWithProgress(path(QStringLiteral("s")), path(QStringLiteral("d")), 0, path(QString()), 0, nullptr),
                 ProcessLaunchError);
}

// ---- Checking a copy -------------------------------------------------------

class VerifyTree : public EngineTest {
protected:
    // The base has to be set up first, since it checks the temporary directory and prepares the
    // environment. Tests change source or copy afterwards and can rely on both being alike at the
    // start.
    void SetUp() override
    {
        EngineTest::SetUp();
        source = path(QStringLiteral("source"));
        copy = path(QStringLiteral("copy"));
        makeFixtureTree(source);
        // -a keeps links as links, even dangling ones, along with the modes. -T makes copy itself
        // the target; without it, cp would put the tree inside copy if that folder already
        // existed.
        ASSERT_EQ(ProcessRunner::run(QStringLiteral("cp"), {QStringLiteral("-a"), QStringLiteral("-T"), source, copy})
                      .exitCode,
                  0);
    }
    QString source;
    QString copy;
};

TEST_F(VerifyTree, IdenticalCopyWithExtrasPasses)
{
    // Items found only in the copy are accepted, at the top as well as deeper down; a new ext4
    // volume, for one, brings its own lost+found.
    QDir().mkpath(copy + QStringLiteral("/lost+found"));
    writeFile(copy + QStringLiteral("/nested/extra"), "extra");
    EXPECT_EQ(verifyTree(source, copy, false), std::nullopt);
}

TEST_F(VerifyTree, FirstDifferenceAnywhereNamesThePath)
{
    struct Case {
        const char *what;
        std::function<void()> damage;
        QString detail;
    };
    const QString deep = QStringLiteral("nested/deeper/deepest/leaf.bin");
    const std::vector<Case> cases = {
        {"deep file missing", [&] { QFile::remove(copy + QLatin1Char('/') + deep); },
         QStringLiteral("Missing: “") + deep + QStringLiteral("”.")},
        {"top-level file missing", [&] { QFile::remove(copy + QStringLiteral("/readme.txt")); },
         QStringLiteral("Missing: “readme.txt”.")},
        {"hidden folder missing", [&] { QDir(copy + QStringLiteral("/.hidden folder")).removeRecursively(); },
         QStringLiteral("Missing: “.hidden folder”.")},
        {"file truncated", [&] { writeFile(copy + QLatin1Char('/') + deep, "short"); },
         QStringLiteral("Size differs in the copy: “") + deep + QStringLiteral("” (3000 bytes, the copy has 5).")},
        {"link retargeted",
         [&] {
             // The old link has to go first, because QFile::link doesn't replace an existing name.
             QFile::remove(copy + QStringLiteral("/dangling"));
             QFile::link(QStringLiteral("elsewhere"), copy + QStringLiteral("/dangling"));
         },
         QStringLiteral("Link target differs in the copy: “dangling”.")},
        {"link became a file",
         [&] {
             QFile::remove(copy + QStringLiteral("/link to readme"));
             // These are the same bytes as in readme.txt, so a check that followed the link would
             // see no difference; only the kind of item gives it away.
             writeFile(copy + QStringLiteral("/link to readme"), "hello\n");
         },
         QStringLiteral("Not the same kind of item in the copy: “link to readme”.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Damage must not add up: an earlier case's missing file could otherwise be the difference
        // reported for a later one.
        QDir(copy).removeRecursively();
        ASSERT_EQ(ProcessRunner::run(QStringLiteral("cp"), {QStringLiteral("-a"), QStringLiteral("-T"), source, copy})
                      .exitCode,
                  0);
        c.damage();
        EXPECT_EQ(verifyTree(source, copy, false), std::optional<QString>(c.detail));
    }
}

TEST_F(VerifyTree, NamesThatAreNotUtf8AreCheckedByTheirBytes)
{
    // Latin-1 "café": no UTF-8 text names it.
    const QByteArray name = "caf\xe9.txt";
    // The name is joined as bytes, since a QString couldn't carry the lone 0xe9 through unchanged.
    const QByteArray inSource = QFile::encodeName(source) + "/nested/" + name;
    ASSERT_TRUE(writeRawFile(inSource, "latin"));
    QDir(copy).removeRecursively();
    ASSERT_EQ(ProcessRunner::run(QStringLiteral("cp"), {QStringLiteral("-a"), QStringLiteral("-T"), source, copy})
                  .exitCode,
              0);
    EXPECT_EQ(verifyTree(source, copy, false), std::nullopt);

    ASSERT_EQ(::unlink((QFile::encodeName(copy) + "/nested/" + name).constData()), 0);
    const auto detail = verifyTree(source, copy, false);
    ASSERT_TRUE(detail);
    // Only the part before the odd byte is compared; how that byte is shown in the message is left
    // open.
    EXPECT_TRUE(detail->startsWith(QStringLiteral("Missing: “nested/caf"))) << detail->toStdString();
    ::unlink(inSource.constData());
}

TEST_F(VerifyTree, HousekeepingNamesAreSkippedOnlyAtTheTopWhenAsked)
{
    writeFile(source + QStringLiteral("/.DS_Store"), "x");
    QDir().mkpath(source + QStringLiteral("/lost+found"));
    EXPECT_EQ(verifyTree(source, copy, true), std::nullopt);
    EXPECT_EQ(verifyTree(source, copy, false), std::optional<QString>(QStringLiteral("Missing: “.DS_Store”.")));

    // What a repair rescued into lost+found is the user's, checked like any file.
    QDir().mkpath(source + QStringLiteral("/lost+found/#12"));
    EXPECT_EQ(verifyTree(source, copy, true), std::optional<QString>(QStringLiteral("Missing: “lost+found”.")));
    QDir(source).rmpath(QStringLiteral("lost+found/#12"));

    writeFile(source + QStringLiteral("/nested/.DS_Store"), "x");
    EXPECT_EQ(verifyTree(source, copy, true),
              std::optional<QString>(QStringLiteral("Missing: “nested/.DS_Store”.")));
}

TEST_F(VerifyTree, UnreadableSourceIsReportedAsSuch)
{
    const auto detail = verifyTree(path(QStringLiteral("gone")), copy, false);
    ASSERT_TRUE(detail);
    EXPECT_TRUE(detail->startsWith(QStringLiteral("Couldn't read the folder: "))) << detail->toStdString();
}

TEST_F(VerifyTree, TopLevelCheckComparesNamesAndFollowsLinks)
{
    // The copy does have this link, but following it leads nowhere, so it counts as missing.
    // verifyTree compares the link itself and accepts it.
    EXPECT_EQ(verifyTopLevel(source, copy, false),
              std::optional<QString>(QStringLiteral("Missing: “dangling”.")));
    QFile::remove(source + QStringLiteral("/dangling"));
    EXPECT_EQ(verifyTopLevel(source, copy, false), std::nullopt);

    // The copy doesn't get this file, so the result depends on the flag alone.
    writeFile(source + QStringLiteral("/.fseventsd"), "x");
    EXPECT_EQ(verifyTopLevel(source, copy, true), std::nullopt);
    EXPECT_EQ(verifyTopLevel(source, copy, false), std::optional<QString>(QStringLiteral("Missing: “.fseventsd”.")));

    const auto unreadable = verifyTopLevel(path(QStringLiteral("gone")), copy, false);
    ASSERT_TRUE(unreadable);
    EXPECT_TRUE(unreadable->startsWith(QStringLiteral("Couldn't read the folder: ")));
}
