#pragma once

#include <QString>

// A smart folder's item wears a folder icon where the file manager reads a
// per-file custom icon: GIO's metadata::custom-icon-name, kept by GVfs and
// shown by GNOME Files and its relatives. Other file managers show the
// item's file-type icon; there is no per-file icon for them to read.
namespace FolderLook {

// Gives item the folder icon with `gio set`. Best effort: false when the
// desktop keeps no such metadata (no gio, no GVfs, no session bus), the
// tool fails or takes too long. Blocks up to a few seconds: call it off the
// main thread.
bool apply(const QString &item);

} // namespace FolderLook
