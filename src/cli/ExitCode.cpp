/*
 * Turns an exception that ended a command into the number the process exits with, and holds the
 * help text that explains those numbers. Commands::run catches the exception, prints its message
 * and passes it to exitCodeFor, which finds the concrete type and either takes the code the error
 * carries or hands its inner code to one of two mapping functions. Several inner codes may share
 * one exit status, so the finer cause survives only in the printed message. Nothing here keeps
 * state, so calls may come in any order.
 */
#include "ExitCode.h"

#include "ProcessRunner.h"
#include "RecoveryKey.h"
#include "VaultError.h"

namespace {

// The switch has no default, so a compiler that checks enum switches can point out a newly added
// code. Until such a code gets its case, it falls through to the plain failure below.
ExitCode forVaultError(VaultError::Code code)
{
    using C = VaultError::Code;
    switch (code) {
    case C::alreadyLocked:
    case C::targetFolderExists:
        return ExitCode::alreadyExists;
    case C::insufficientSpace:
        return ExitCode::noSpace;
    case C::createFailed:
    case C::attachFailed:
    case C::copyFailed:
    case C::detachFailed:
    case C::renameFailed:
    case C::extractFailed:
    case C::mountPointNotFound:
    case C::headerWriteFailed:
        return ExitCode::toolFailed;
    case C::verificationFailed:
        return ExitCode::verificationFailed;
    case C::deleteFailed:
        return ExitCode::deleteFailed;
    // Input refused for its form gives 4: passwordMismatch means two typed passwords differ. A
    // well-formed password that doesn't open the item is wrongPassword further down, which gives
    // 5.
    case C::emptyPassword:
    case C::passwordMismatch:
    case C::nameNotUtf8:
    case C::nameTooLong:
    case C::passwordHasLineBreak:
    case C::invalidName:
        return ExitCode::badInput;
    case C::headerDamaged:
        return ExitCode::headerDamaged;
    case C::cancelled:
        return ExitCode::interrupted;
    case C::sourceMissing:
        return ExitCode::notFound;
    case C::notADirectory:
    case C::notAnItem:
    case C::protectedFolder:
        return ExitCode::wrongKind;
    case C::wrongPassword:
    case C::wrongRecoveryKey:
        return ExitCode::wrongCredential;
    // Three kinds of "in use" stay apart for scripts: 10 for files open on the volume, 15 for
    // another operation at work, 17 for an item already open.
    case C::detachBusy:
        return ExitCode::busy;
    case C::operationInProgress:
        return ExitCode::inProgress;
    case C::itemOpen:
        return ExitCode::alreadyOpen;
    }
    return ExitCode::failure;
}

ExitCode forRecoveryError(RecoveryError::Code code)
{
    using C = RecoveryError::Code;
    switch (code) {
    case C::invalidRecoveryKey:
        return ExitCode::badInput;
    case C::metadataMissing:
    case C::metadataCorrupt:
        return ExitCode::keyFileProblem;
    case C::wrongPassword:
        return ExitCode::wrongCredential;
    case C::wrapFailed:
        return ExitCode::failure;
    }
    return ExitCode::failure;
}

} // namespace

ExitCode exitCodeFor(const std::exception &error)
{
    // The pointer form of dynamic_cast yields null on a mismatch instead of throwing, so each test
    // simply falls to the next.
    if (const auto *e = dynamic_cast<const CliError *>(&error))
        return e->code();
    if (const auto *e = dynamic_cast<const VaultError *>(&error))
        return forVaultError(e->code());
    if (const auto *e = dynamic_cast<const RecoveryError *>(&error))
        return forRecoveryError(e->code());
    if (dynamic_cast<const ProcessLaunchError *>(&error))
        return ExitCode::toolFailed;
    // Other standard exceptions, std::bad_alloc for one, end here with 1.
    return ExitCode::failure;
}

// The numbers are typed by hand, so a change to the enum must be repeated here. The literals join
// into one static string, which the caller must not free.
const char *exitCodeHelp()
{
    return "  0    success\n"
           "  1    any other failure, such as a file-system error\n"
           "  2    wrong command line\n"
           "  3    a password was needed but there is no terminal, or standard input ran out\n"
           "  4    empty password, passwords don't match, malformed recovery key, a folder name\n"
           "       that isn't UTF-8 or is too long\n"
           "  5    wrong password or recovery key\n"
           "  6    the key file beside the item is missing, unreadable or damaged\n"
           "  7    the item or folder doesn't exist, or nothing is mounted there\n"
           "  8    the item or the folder to create already exists\n"
           "  9    not enough free disk space\n"
           "  10   files on the volume are still open\n"
           "  11   creating, mounting, copying, ejecting or renaming failed\n"
           "  12   the copy didn't match; the original was left untouched\n"
           "  13   the data is safe, but the original couldn't be deleted\n"
           "  14   the result couldn't be written to standard output\n"
           "  15   another window or command is working on the same folder or item\n"
           "  16   the path isn't what the command takes: a file given to lock, a folder that must\n"
           "       never be locked (the home folder, one LatchKeep needs), or no LatchKeep item\n"
           "  17   the item is open already, or another command is working on it\n"
           "  18   the item's header is damaged: 'latchkeep-cli repair' rebuilds it from the key file\n"
           "  19   close-in-place of a folder that isn't open in place: there is nothing to close\n"
           "  130  interrupted (or an unlock stopped) before anything was changed, or while a close\n"
           "       waited (the close goes on by itself)\n";
}
