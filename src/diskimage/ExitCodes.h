#pragma once

// Exit statuses of latchkeep-image. Callers match on the words in stderr, but
// scripts and tests may rely on these numbers, so they never change meaning.
namespace ExitCode {
enum : int {
    Ok = 0,
    Failure = 1,          // anything not listed below; stderr says what
    Usage = 2,            // unknown argument, bad size, missing operand
    WrongPassphrase = 3,  // the passphrase opens no keyslot
    ImageUnreadable = 4,  // image missing, unreadable or already exists (create)
    NotContainer = 5,     // the file is not a LUKS container this tool can open
    AlreadyAttached = 6,  // another attachment holds the image's lock
    BadMountPoint = 7,    // -mountpoint is not an existing empty directory
    Busy = 8,             // detach refused: files on the volume are open
    NotAttached = 9,      // detach target is no attached volume of ours
    RuntimeDir = 10,      // runtime directory unusable or owned by someone else
    Damaged = 11,         // the filesystem inside needs a repair e2fsck could not do
    SourceFailed = 12,    // create -srcfolder: the folder can't be copied in as it is
    Hung = 13,            // detach: the volume's file-system process is stopped or stuck, or -force could not end it yet
    HeaderRefused = 14,   // the LUKS header asks for more key stretching than this tool writes
    Stopped = 15,         // stopped by a signal before anything was changed
    BackupMismatch = 16,  // repair: the header's copy is not this image's
};
} // namespace ExitCode
