/*
 * Tests hiding an item by listing its name in a .hidden file in the same directory. Each test
 * works in its own temporary directory, switches the item through HiddenFiles, then checks the
 * list's exact bytes or its absence.
 */
#include "HiddenFiles.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// A file that cannot be opened yields a marker, so a missing list cannot pass for an empty one.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

void writeAll(const QString &path, const QByteArray &bytes)
{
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
    // Hiding twice succeeds without adding a second line for the name.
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
    EXPECT_FALSE(QFile::exists(dir.filePath(".hidden")));
    EXPECT_TRUE(HiddenFiles::isHidden(dir.filePath(".Photos.latchkeep.lkkeys")));
    // The parent directory does not exist, so the call has to report failure.
    EXPECT_FALSE(HiddenFiles::setHidden(dir.filePath("missing-dir/x"), true));
}

} // namespace
