#pragma once

#include <QString>

// The path a command works on, checked before any password is asked for:
// a wrong path is told at once, in a sentence naming it, with the exit code
// the help lists, instead of after the password in the disk-image tool's
// words. Each check throws CliError.
namespace Operands {

// A path as the command line's messages name it: in straight double quotes,
// which a terminal user can copy along with it.
QString quoted(const QString &path);

// Absolute and clean; symbolic links resolved where they lead somewhere, as
// the mount table and the disk-image tool name paths.
QString absolute(const QString &typed);

// The folder to lock: it exists and is a folder.
QString folder(const QString &typed);

enum class Use {
    keyFileOnly, // only its keys change (passwd): it may be open meanwhile
    attach,      // it is mounted (open, open-in-place, remove, repair), or renamed: it must not be open already
};
// A LatchKeep item: a regular file that holds a LUKS1 header, or whose key
// file holds a copy of the header it lost.
QString item(const QString &typed, Use use);

// Whether some process holds the disk-image tool's lock on the image, which
// it keeps for as long as the image is attached. Exposed for tests.
bool isAttached(const QString &image);

} // namespace Operands
