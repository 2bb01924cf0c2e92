#pragma once

#include <string>

// The per-user directory that holds attachments (and, beside them, the front
// ends' operation locks): $XDG_RUNTIME_DIR/latchkeep, else
// /tmp/latchkeep-<uid>, or ~/.cache/latchkeep-runtime when another user has
// taken that name in /tmp. Made with mode 0700 when missing; refused when it is
// not a real directory owned by this user, because its sockets and the
// decrypted block device inside would otherwise be someone else's to reach.
namespace RuntimeDir {
std::string path();
// Creates and checks the directory; throws ToolFailure(RuntimeDir).
std::string ensure();
// A fresh private subdirectory "<prefix>XXXXXX" inside ensure().
std::string makeAttachmentDir(const std::string &prefix);
// The process working in a directory made by makeAttachmentDir (a create,
// a supervisor) holds a lock on it for as long as it lives; the kernel lets
// go of it when the process dies, however it dies. Returns the descriptor
// that holds it (close-on-exec), or -1.
int hold(const std::string &dir);
// Whether the directory's process has died (or never took hold): nobody
// holds its lock, and either its block export is still mounted there (only
// a live holder mounts one) or it has been left alone for a minute, longer
// than any setting up takes.
bool isAbandoned(const std::string &dir);
// Removes dir and everything in it that is not a mount (best effort).
void removeTree(const std::string &dir);
// ~/Vaults, where browsable volumes are mounted.
std::string vaultsDirectory();
// The same, made (mode 0700) when missing, and resolved: a link there, or
// above it, is followed, so that the mount points are named as the mount
// table names them. Refused (ToolFailure, with the reason) when the folder
// it leads to is someone else's or other users may write to it: a volume's
// decrypted files would be shown where they could be swapped or watched.
std::string ensureVaultsDirectory();
// Removes ~/Vaults once it is empty, when ensureVaultsDirectory made it (in
// this session: the note of it is in the runtime directory) and it is still
// that folder; a ~/Vaults of the user's own stays.
void removeVaultsDirectoryIfOurs();
} // namespace RuntimeDir
