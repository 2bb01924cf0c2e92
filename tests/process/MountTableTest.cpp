/*
 * Checks the parser of the Linux mountinfo format on fixed texts, and the lookups built on it
 * against the mount table of the running system. The parser takes the mount point from each line,
 * decodes its escapes and can keep the mounts of one user; the lookups then compare whole paths.
 */
#include "MountTable.h"

#include <gtest/gtest.h>

TEST(MountTable, ParsesMountPointsAndDecodesEscapes)
{
    // An escape is a backslash and exactly three octal digits: "\0402" is a space followed by the
    // digit 2, and \303\251 are the two UTF-8 bytes of "é". "\04" is a digit short and stays as it
    // is. The empty line and the one without fields are skipped.
    const QByteArray text =
        "22 1 0:21 / /proc rw,nosuid shared:12 - proc proc rw\n"
        "90 29 0:45 / /a/Photos\\0402 rw,nosuid - fuse.fuse2fs /dev/fuse rw\n"
        "91 29 0:46 / /a/tab\\011and\\012line rw - fuse /dev/fuse rw\n"
        "92 29 0:47 / /a/back\\134slash rw - fuse /dev/fuse rw\n"
        "93 29 0:48 / /a/\\303\\251t\\303\\251 rw - fuse /dev/fuse rw\n"
        "94 29 0:49 / /a/trailing\\04 rw - fuse /dev/fuse rw\n"
        "\n"
        "garbage\n";
    const QStringList expected = {
        QStringLiteral("/proc"),
        QStringLiteral("/a/Photos 2"),
        QStringLiteral("/a/tab\tand\nline"),
        QStringLiteral("/a/back\\slash"),
        QStringLiteral("/a/\u00e9t\u00e9"),
        QStringLiteral("/a/trailing\\04"),
    };
    EXPECT_EQ(MountTable::parseMountInfo(text), expected);
}

TEST(MountTable, ReadsTheLiveTableAndMatchesWholePathsOnly)
{
    EXPECT_TRUE(MountTable::mountPoints().contains(QStringLiteral("/")));
    EXPECT_TRUE(MountTable::isMountPoint(QStringLiteral("/proc")));
    // A slash at the end makes no difference, but a folder inside a mount, such as /proc/self, is
    // not a mount point itself.
    EXPECT_TRUE(MountTable::isMountPoint(QStringLiteral("/proc/")));
    EXPECT_FALSE(MountTable::isMountPoint(QStringLiteral("/pro")));
    EXPECT_FALSE(MountTable::isMountPoint(QStringLiteral("/proc/self")));
    EXPECT_FALSE(MountTable::isMountPoint(QString()));
}

TEST(MountTable, PrefixOfAMountPointIsNotMounted)
{
    // "/a/Photos" is a prefix of "/a/Photos 2": only the exact name counts.
    const QStringList points = MountTable::parseMountInfo("90 29 0:45 / /a/Photos\\0402 rw - fuse x rw\n");
    EXPECT_FALSE(points.contains(QStringLiteral("/a/Photos")));
    EXPECT_TRUE(points.contains(QStringLiteral("/a/Photos 2")));
}

// Whose a mount is: a FUSE mount names its user, any other is root's.
TEST(MountTable, MountsOfOneUser)
{
    // The owner stands in the options after the " - ", as user_id. The proc line has none and so
    // counts for user 0, together with the FUSE mount that names 0.
    const QByteArray text = "22 1 0:21 / /proc rw,nosuid shared:12 - proc proc rw\n"
                            "90 29 0:45 / /home/ann/Photos rw,nosuid - fuse /dev/fuse rw,user_id=1001,group_id=1001\n"
                            "91 29 0:46 / /home/bob/Music rw,nosuid - fuse.fuse2fs /dev/fuse rw,user_id=1002,group_id=1002\n"
                            "92 29 0:47 / /root/Vaults/X rw - fuse /dev/fuse rw,user_id=0,group_id=0\n";
    EXPECT_EQ(MountTable::parseMountInfo(text, 1001u), QStringList{QStringLiteral("/home/ann/Photos")});
    EXPECT_EQ(MountTable::parseMountInfo(text, 0u),
              (QStringList{QStringLiteral("/proc"), QStringLiteral("/root/Vaults/X")}));
    // A user without mounts gets an empty list, not root's mounts.
    EXPECT_EQ(MountTable::parseMountInfo(text, 1003u), QStringList());
}
