// latchkeep-image: makes, attaches and detaches LatchKeep's encrypted items.
#include "Commands.h"
#include "ExitCodes.h"
#include "ToolFailure.h"
#include "VolumeServer.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

namespace {

// One string: the compiler joins the adjacent literals, so each line brings its own \n and a comma
// between two of them would break the declaration. Callers see the exit status table at the end as
// a contract, so a change to a value in ExitCode has to be made here too. The command word
// "__serve" is dispatched below but has no entry here.
const char *helpText =
    "Usage:\n"
    "  latchkeep-image create -size <N>m -encryption AES-256 -stdinpass -volname <name>\n"
    "                         -fs APFS|JHFS+ -type SPARSE [-srcfolder <dir>] [-keyslots]\n"
    "                         [-plist] <image>\n"
    "  latchkeep-image attach -stdinpass [-plist] [-owners on] [-nobrowse] [-mountpoint <dir>]\n"
    "                         [-readonly | -grow] [-tied] [-server | -fuse2fs] <image>\n"
    "  latchkeep-image attach -stdinpass -nomount [-plist] [-tied] <image>\n"
    "  latchkeep-image detach [-force] <mount point, or the device of -nomount>\n"
    "  latchkeep-image checkpass -stdinpass [-keyslot vault|password|recovery] [-plist] <image>\n"
    "  latchkeep-image inspect <image>\n"
    "  latchkeep-image addpass -stdinpass <image>\n"
    "  latchkeep-image prunepass -stdinpass -keep|-drop <keyslot> <image>\n"
    "  latchkeep-image repair -stdinpass [-check] [-saveheader <file>] <image>\n"
    "  latchkeep-image prepare -stdinpass [-plist] [-grow] <image>\n"
    "  latchkeep-image release [-nowait] <image>\n"
    "  latchkeep-image sweep\n"
    "  latchkeep-image info [-plist]\n"
    "\n"
    "Items are LUKS1 containers (aes-xts-plain64, 512-bit key) in a sparse file with\n"
    "an ext4 filesystem inside; both -fs values give ext4. The passphrase is one line\n"
    "on standard input. Sizes are MiB, at least 200m.\n"
    "\n"
    "create -srcfolder fills the new volume with a copy of the folder while it is made\n"
    "(mkfs.ext4 -d, with no filesystem mounted), keeping what cp -a keeps: modes, owners\n"
    "(an ordinary user's own where they can't be kept), links, hard links, extended\n"
    "attributes and ACLs, holes, fifos, sockets, devices (as root) and nanosecond times.\n"
    "New volumes have no empty lost+found; e2fsck makes one when it needs it.\n"
    "\n"
    "attach mounts the volume on ~/Vaults/<volume name> (\" 2\", \" 3\"... when taken),\n"
    "with -nobrowse on a private directory under the runtime directory, with\n"
    "-mountpoint on exactly that existing empty directory. -plist prints an XML\n"
    "property list whose \"system-entities\" hold the \"mount-point\". -nomount serves\n"
    "only the decrypted device (its path is the \"dev-entry\"), without a filesystem.\n"
    "While a volume is mounted, the directory under it is sealed (no permissions, and\n"
    "immutable where this user may set that): should its processes die, nothing is\n"
    "saved there in the clear. A later attach or sweep makes it usable again.\n"
    "\n"
    "A writable volume holds its room on the host's disk while attached (given back\n"
    "at detach), so that no write it accepts can be lost to a full disk; when the\n"
    "disk lacks that room, the volume is mounted read-only and attach says so.\n"
    "-readonly mounts read-only and holds nothing. -grow first enlarges a volume\n"
    "with less than max(1 GiB, 20 %) free, as far as the host's disk allows.\n"
    "-tied ends the attachment (as a forced detach) when the process that ran\n"
    "attach ends, and holds no room: its caller checks what it wrote, and detach\n"
    "reports a write the disk refused. The property list also says \"writable\";\n"
    "read-only for want of room, \"room-needed\" and \"room-available\"; after a\n"
    "growth, \"grown-from\", \"grown-to\" and the \"room\" left (all in bytes);\n"
    "after a full repair, \"repaired\" and the number of files \"rescued\" into\n"
    "lost+found, which like all it holds belongs to the owner of the volume's top.\n"
    "\n"
    "The mounted volume is served by Debian's fuse2fs on the decrypted device (-fuse2fs\n"
    "says so explicitly, for comparisons in benchmarks); -server serves it with\n"
    "latchkeep-image's own server instead (ext4 through libext2fs, read and written\n"
    "through the encryption directly, one FUSE mount), which is still being tested.\n"
    "\n"
    "detach unmounts, refusing while files are open (\"busy\"); -force unmounts lazily.\n"
    "checkpass only tells whether the passphrase opens the image (0, or 3 when it\n"
    "doesn't); nothing is attached, and an image that is attached may be asked.\n"
    "prepare does what attach does before it mounts a volume for work (the repair\n"
    "of a volume not closed properly, -grow, the room held on the host) and serves\n"
    "nothing: the kernel opens the image itself next (a loop device, dm-crypt and\n"
    "ext4, through udisks2). Its property list names the \"image-path\", with the\n"
    "same notes as attach. release gives that room back once no loop device and no\n"
    "attachment hold the image any more, waiting up to 10 s for that (exit 8 when\n"
    "still held: a later sweep gives it back).\n"
    "sweep clears what attachments whose processes died left behind: their records\n"
    "and mounts, and the sealed directories they were mounted on in ~/Vaults; it\n"
    "also gives back the room of prepared images the kernel no longer holds.\n"
    "info lists the volumes attached for work (on ~/Vaults or a chosen mount point),\n"
    "each with its mount point and image: one tab-separated line each, or with -plist\n"
    "a property list whose \"images\" hold \"image-path\" and \"system-entities\".\n"
    "Runtime directory: $XDG_RUNTIME_DIR/latchkeep, else /tmp/latchkeep-<uid> (or\n"
    "~/.cache/latchkeep-runtime, should another user have taken that name).\n"
    "\n"
    "Exit status:\n"
    "   0  success\n"
    "   1  failure (the message says what)\n"
    "   2  bad command line\n"
    "   3  wrong passphrase (\"Authentication error: wrong passphrase\")\n"
    "   4  image missing, unreadable, or (create) already there\n"
    "   5  not a LUKS container this tool can open\n"
    "   6  image already attached\n"
    "   7  mount point is not an existing empty directory\n"
    "   8  volume busy: files on it are open\n"
    "   9  not an attached volume\n"
    "  10  runtime directory unusable or owned by someone else\n"
    "  11  filesystem damaged beyond automatic repair\n"
    "  12  create -srcfolder: the folder can't be copied in (the entry is named)\n"
    "  13  detach: the volume's file-system process is stopped or stuck (detach -force ends it)\n"
    "  14  the header asks for more key stretching than this tool writes\n"
    "  15  stopped by a signal before anything was changed\n"
    "  16  repair: the header's copy is not this image's\n";

// Picks the command by its first word and returns the process's exit status; failures leave as
// exceptions for main to report. Words match exactly and case counts. In the branches that parse,
// the Options parser runs as the argument of the run function, so when it throws on a bad command
// line the command itself has not started.
int dispatch(const std::vector<std::string> &args)
{
    // Must come before args[0], which is undefined on an empty vector. A bare call is a usage
    // error (status 2, message on stderr), while asking for help succeeds on stdout.
    if (args.empty())
        throw ToolFailure(ExitCode::Usage, "Missing command (see latchkeep-image --help)");
    // A reference into args, valid for the whole call because args is const and belongs to main.
    const std::string &command = args[0];
    // The words after the command: for "attach -stdinpass a.img" it holds "-stdinpass" and
    // "a.img". With the command alone the range is empty, which is valid since args has at least
    // one element here.
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    // Help is recognised only as the first word, and whatever follows it is ignored; "create
    // --help" goes to parseCreate instead.
    if (command == "--help" || command == "-h" || command == "help") {
        // fputs does no formatting, which matters because the text contains a bare percent sign
        // ("20 %"); as a printf format it would be misread.
        std::fputs(helpText, stdout);
        return ExitCode::Ok;
    }
    if (command == "create")
        return runCreate(Options::parseCreate(rest));
    if (command == "attach")
        return runAttach(Options::parseAttach(rest));
    if (command == "detach")
        return runDetach(Options::parseDetach(rest));
    if (command == "checkpass")
        return runCheck(Options::parseCheck(rest));
    if (command == "inspect")
        return runInspect(Options::parseInspect(rest));
    if (command == "addpass")
        return runAddPass(Options::parseAddPass(rest));
    if (command == "prunepass")
        return runPrunePass(Options::parsePrunePass(rest));
    if (command == "repair")
        return runRepair(Options::parseRepair(rest));
    // Shares runAttach with attach; only the options that parsePrepare returns tell the two apart,
    // so a change to runAttach has to hold for both commands.
    if (command == "prepare")
        return runAttach(Options::parsePrepare(rest));
    if (command == "release")
        return runRelease(Options::parseRelease(rest));
    // There is no Options parser for sweep, so the check is made here. It precedes runSweep, so
    // "sweep x" ends with status 2 before anything is cleared.
    if (command == "sweep") {
        if (!rest.empty())
            throw ToolFailure(ExitCode::Usage, "sweep takes no arguments (see latchkeep-image --help)");
        return runSweep();
    }
    // Gets the raw words, unlike the commands above with a parser of their own, so handling -plist
    // is left to runInfo.
    if (command == "info")
        return runInfo(rest);
    if (command == supervisorCommand)
        return runSupervisor(rest);
    // The command word is already stripped, so rest[0] is the mount point, followed by the source
    // name, offset, size and flags. Descriptors 3 and 4 come from the starting process; main and
    // dispatch open and close none before this call, and code added ahead of it must keep it so.
    if (command == volumeServerCommand)
        return runVolumeServer(rest);
    // Reached when no word matched, including "Attach" with a capital or an empty first argument,
    // which the quotes make visible.
    throw ToolFailure(ExitCode::Usage, "Unknown command \"" + command + "\" (see latchkeep-image --help)");
}

} // namespace

// Turns the outcome of dispatch into the exit status: its return value on success, otherwise a
// code chosen by the handler, with one message on stderr. SIGPIPE is ignored before any command
// runs, and an ignored signal stays ignored across exec, so programs started from here inherit
// that unless it is reset.
int main(int argc, char **argv)
{
    // A caller that stops reading must not turn a half-done step into a
    // silent death; writes fail with EPIPE instead.
    std::signal(SIGPIPE, SIG_IGN);
    // Drops the program's name, so args[0] is the command; with argc 1 the vector is empty and
    // dispatch reports the missing command.
    std::vector<std::string> args(argv + 1, argv + argc);
    // Catching here also guarantees that the stack is unwound and destructors run; for an uncaught
    // exception C++ leaves that to the implementation.
    try {
        // Handlers are tried in order, so the one for ToolFailure stands first to keep its
        // specific code from being flattened to the general failure.
        return dispatch(args);
    } catch (const ToolFailure &failure) {
        // The message goes through %s because it can hold the user's own words, such as an unknown
        // command containing a percent sign.
        std::fprintf(stderr, "latchkeep-image: %s\n", failure.what());
        // The code given where the failure was thrown becomes the status: an unknown command ends
        // with 2.
        return failure.code();
    } catch (const std::exception &error) {
        std::fprintf(stderr, "latchkeep-image: %s\n", error.what());
        // Exceptions from the standard library, such as std::bad_alloc, carry no exit code, so
        // they all end as the general failure, 1.
        return ExitCode::Failure;
    }
}
