/*
 * Exercises adding names to and dropping them from the .hidden list that sits beside an item, on
 * real files in a throwaway directory. Each test calls setHidden, then checks the result through
 * isHidden or the raw bytes of the list, so the answer and the file format are pinned together.
 * The last test runs the same calls from several threads on one shared list, with the runtime
 * directory moved into the scratch area for its duration.
 */
#include "HiddenFiles.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

QByteArray readAll(const QString &path)
{
    // A file that can't be opened yields a marker text, so a comparison tells a missing list from
    // an empty one.
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

void writeAll(const QString &path, const QByteArray &bytes)
{
    // WriteOnly replaces earlier contents, and the bytes are flushed when f is destroyed on
    // return, before the caller's next step.
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

TEST(HiddenFiles, ListedNamesComeAndGoKeepingOtherLines)
{
    QTemporaryDir dir;
    const QString item = dir.filePath("Photos.latchkeep");
    const QString list = dir.filePath(".hidden");
    writeAll(item, "x");
    writeAll(list, "Other\nThird\n");

    EXPECT_FALSE(HiddenFiles::isHidden(item));
    EXPECT_TRUE(HiddenFiles::setHidden(item, true));
    EXPECT_TRUE(HiddenFiles::isHidden(item));
    // Hiding twice succeeds and must not add a second line, which the exact comparison below would
    // show.
    EXPECT_TRUE(HiddenFiles::setHidden(item, true));
    EXPECT_EQ(readAll(list), "Other\nThird\nPhotos.latchkeep\n");

    EXPECT_TRUE(HiddenFiles::setHidden(item, false));
    EXPECT_FALSE(HiddenFiles::isHidden(item));
    EXPECT_EQ(readAll(list), "Other\nThird\n");
}

TEST(HiddenFiles, AnEmptiedListIsRemovedAndDotNamesAreHidden)
{
    QTemporaryDir dir;
    const QString item = dir.filePath("Photos.latchkeep");
    EXPECT_TRUE(HiddenFiles::setHidden(item, true));
    EXPECT_TRUE(HiddenFiles::setHidden(item, false));
    // The name was the list's only line, so the file itself has to go, not stay behind empty.
    EXPECT_FALSE(QFile::exists(dir.filePath(".hidden")));
    EXPECT_TRUE(HiddenFiles::isHidden(dir.filePath(".Photos.latchkeep.lkkeys")));
    // The parent directory doesn't exist, so no list can be written and the call must report
    // failure.
    EXPECT_FALSE(HiddenFiles::setHidden(dir.filePath("missing-dir/x"), true));
}

// Six smart folders of one parent closing at once (a screen lock closes
// them all, one thread each), and as many opening: every change reads the
// list and writes it back. Unguarded, most of them lost another's change,
// and items stayed listed, out of sight in the file manager, for good.
TEST(HiddenFiles, ChangesMadeAtOnceAreAllKept)
{
    QTemporaryDir dir;
    const QByteArray oldRuntime = qgetenv("XDG_RUNTIME_DIR");
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("run")));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(dir.filePath(QStringLiteral("run"))));
    writeAll(dir.filePath(".hidden"), "Theirs\n");
    QStringList items;
    for (int i = 0; i < 6; ++i)
        items << dir.filePath(QStringLiteral("Folder %1.latchkeep").arg(i));

    for (int round = 0; round < 20; ++round) {
        for (const bool hidden : {true, false}) {
            std::vector<std::thread> threads;
            // The threads hold references into items, which stays unchanged until they are joined;
            // hidden is copied.
            for (const QString &item : std::as_const(items))
                threads.emplace_back([&item, hidden] { EXPECT_TRUE(HiddenFiles::setHidden(item, hidden)); });
            for (std::thread &t : threads)
                t.join();
            for (const QString &item : std::as_const(items))
                ASSERT_EQ(HiddenFiles::isHidden(item), hidden) << "round " << round << ": " << item.toStdString();
        }
    }
    // The last pass of each round unhides, so only the line that was there before remains.
    EXPECT_EQ(readAll(dir.filePath(".hidden")), "Theirs\n");
    qputenv("XDG_RUNTIME_DIR", oldRuntime);
}

} // namespace
