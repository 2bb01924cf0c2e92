#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// The kernel's mount table (/proc/self/mountinfo), read in-process.
namespace MountTable {
// Every mount point, with the octal escapes (\040, \011, \012, \134) decoded.
// An unreadable table lists nothing.
QStringList mountPoints();
// Exactly equal to a mount point ("/a/Photos" is not "/a/Photos 2").
bool isMountPoint(const QString &path);
// What is mounted at mountPoint (the source the file system names, such
// as its device); empty when nothing is.
QString sourceOf(const QString &mountPoint);
// Where source is mounted now (a mount goes along when a folder above it is
// renamed or moved).
QStringList mountPointsOf(const QString &source);
// Parses the text of a mountinfo file; exposed for tests. With ownedBy,
// only the mounts of that user: FUSE mounts name the user who made them,
// and any other mount counts as root's.
QStringList parseMountInfo(const QByteArray &text, std::optional<uint> ownedBy = std::nullopt);
} // namespace MountTable
