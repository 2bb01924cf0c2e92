#pragma once

#include <QString>

// The hidden attribute on Linux: a leading dot, plus the freedesktop ".hidden"
// convention, where a folder's ".hidden" file lists the names of its entries
// that file managers should not show, one per line.
namespace HiddenFiles {
// True for a name with a leading dot or one listed in its folder's .hidden.
bool isHidden(const QString &path);
// Adds or removes the name in its folder's .hidden, keeping the other lines.
// Best effort: returns false when the .hidden file couldn't be written.
bool setHidden(const QString &path, bool hidden);
} // namespace HiddenFiles
