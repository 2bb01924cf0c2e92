/*
 * Turns the program's arguments into a CommandLine and writes the help texts, both from one table
 * of commands. Parsing first sorts the arguments into options and positional words, then looks the
 * first word up in the table and checks the operands and options against that row. Whatever
 * doesn't fit ends in a CliError with the usage exit code, so a caller gets either a checked
 * result or an exception. The help text reads the same rows, so the options a command accepts and
 * those its help lists follow the same flags, except --kernel and --fuse, which both places tie to
 * the open command directly.
 */
#include "CommandLine.h"

#include "ExitCode.h"

#include <array>

namespace {

using Command = CommandLine::Command;

// One row of the command table. The strings are literals and are wrapped in QLatin1String wherever
// they are used, so their text has to stay within Latin-1.
struct CommandInfo {
    // The value parse() hands back for this row, and the key by which helpText() finds it again.
    Command command;
    // The word the user types. It is compared exactly, so "Lock" doesn't find "lock".
    const char *name;
    // The placeholder for the path, shown in usage lines and put into error messages, as in "lock
    // needs a DIR."
    const char *operand;
    // Not null makes the command take exactly two operands; null means exactly one.
    const char *secondOperand; // or null
    // Whether --recovery-key is accepted. In the table this is set only where readsSecrets is set
    // too, and helpText() relies on that.
    bool takesRecoveryKey;
    // Whether --password-stdin is accepted. It is separate from takesRecoveryKey because lock
    // reads a password but takes no recovery key.
    bool readsSecrets;
    // Whether --force is accepted; the two closing commands have it.
    bool takesForce;
    // One line for the list of commands, without a line break, since helpText() adds that.
    const char *summary;
    // The body of the command's own help. It must end with a line break, because the template adds
    // just one more to make the blank line before "Options:".
    const char *details;
};

// The rows stand in the order in which the general help lists them. The array size must equal the
// number of rows: a spare element would be zero-filled, which is Command::overview with null
// strings, and find() would then return it for the overview instead of null.
const std::array<CommandInfo, 9> &commands()
{
    // Built on the first call and kept until the program ends, so the row pointers that find()
    // returns stay valid.
    static const std::array<CommandInfo, 9> table = {{
        {Command::lock, "lock", "DIR", nullptr, false, true, false, "lock a folder in place; prints the recovery key",
         "Turns the folder DIR into the encrypted item DIR.latchkeep beside it, after its\n"
         "contents were copied in and checked; the folder is then deleted. A hidden key\n"
         "file beside the item lets the password open it.\n"
         "\n"
         "The recovery key is printed once on standard output: keep it somewhere safe,\n"
         "it opens the item when the password is lost.\n"
         "\n"
         "Asks for the password twice (with --password-stdin: two lines).\n"},
        {Command::open, "open", "ITEM", nullptr, true, true, false, "mount an item as a working volume; prints the mount point",
         "Unlocks ITEM and mounts its volume where file managers show it, and prints the\n"
         "mount point on standard output. Close it with 'latchkeep-cli close MOUNTPOINT'\n"
         "(or ITEM) to lock it again.\n"
         "\n"
         "Where the desktop allows it without asking (udisks2 running, and this an\n"
         "active local session), the kernel opens it itself: a loop device, dm-crypt\n"
         "and ext4, at the kernel's speed, mounted under /media/<user>. Elsewhere (over\n"
         "ssh, in a session that isn't active, without udisks2) LatchKeep's own volume\n"
         "server mounts it under ~/Vaults. --kernel and --fuse choose one of the two.\n"
         "\n"
         "An item without its key file (renamed, moved or copied without it) opens with\n"
         "its password through its own header, and gets its key file again. A damaged\n"
         "header is said so: 'latchkeep-cli repair' rebuilds it. Ctrl-C while the item\n"
         "is being unlocked stops the opening.\n"
         "\n"
         "While it is open, the volume's whole size is set aside on the disk that holds\n"
         "ITEM, and what it didn't use is given back when it closes; when that disk lacks\n"
         "the room, the volume opens read-only and a note says how much it needs. A\n"
         "volume with little room left inside is enlarged first, as far as the disk\n"
         "allows.\n"
         "\n"
         "Asks for the password (with --recovery-key: the recovery key); with\n"
         "--password-stdin it is the first line of standard input.\n"},
        {Command::close, "close", "MOUNTPOINT", nullptr, false, false, true, "eject a volume opened with 'open'",
         "Ejects the volume mounted at MOUNTPOINT, which locks its item again; an item\n"
         "the kernel opened may also be named by its own path. While\n"
         "files on it are open it refuses, naming the programs that hold them; quit\n"
         "them and try again, or eject it anyway with --force. A folder opened with\n"
         "'open-in-place' is closed as 'close-in-place' does.\n"},
        {Command::remove, "remove", "ITEM", nullptr, true, true, false, "turn an item back into a normal folder; prints the folder",
         "Copies the contents of ITEM out into a normal folder of the item's name beside\n"
         "it, checks the copy, then deletes the item and its key file. The copy is made\n"
         "in a hidden folder that takes that name only once it is checked, so a removal\n"
         "stopped half-way leaves no partial folder. The restored folder is printed on\n"
         "standard output.\n"
         "\n"
         "Asks for the password (with --recovery-key: the recovery key); with\n"
         "--password-stdin it is the first line of standard input.\n"},
        {Command::passwd, "passwd", "ITEM", nullptr, true, true, false, "change an item's password",
         "Gives ITEM a new password: its key file and the password's keyslot in its\n"
         "header are rewritten, the encrypted data and the recovery key stay as they are.\n"
         "Stopped at any moment, it leaves the old password or the new one working.\n"
         "\n"
         "Asks for the current password (with --recovery-key: the recovery key), which\n"
         "is checked at once, then the new password twice (at a terminal, again after\n"
         "a mismatch, three times at most); with --password-stdin these are three lines.\n"},
        {Command::openInPlace, "open-in-place", "ITEM", nullptr, true, true, false,
         "mount an item where its folder was; prints the mount path",
         "Mounts the volume of ITEM on a folder of the item's name beside it, so that the\n"
         "folder seems to be back, and hides the item and its key file meanwhile. The\n"
         "mount path is printed on standard output. Close it with\n"
         "'latchkeep-cli close-in-place MOUNTPATH'. Its room on the disk is set aside as\n"
         "for 'open'.\n"
         "\n"
         "Asks for the password (with --recovery-key: the recovery key); with\n"
         "--password-stdin it is the first line of standard input.\n"},
        {Command::closeInPlace, "close-in-place", "MOUNTPATH", nullptr, false, false, true,
         "close an item opened in place",
         "Ejects the volume mounted at MOUNTPATH, removes the empty folder and shows the\n"
         "item MOUNTPATH.latchkeep and its key file again. While files on the volume\n"
         "are open it refuses, naming the programs that hold them (--force closes it\n"
         "anyway). When nothing is mounted there any more (say, after a crash), it\n"
         "only tidies up.\n"},
        {Command::repair, "repair", "ITEM", nullptr, true, true, false,
         "rebuild a damaged header from the key file, then open the item",
         "Rebuilds the header of ITEM (the part that holds its keys) from the copy its\n"
         "key file keeps, after checking that the copy opens with the password and\n"
         "belongs to this item; the damaged header is kept beside it as\n"
         ".ITEM.lkhead. Then opens the item as 'open' does and prints the mount point.\n"
         "A sound header is left as it is.\n"
         "\n"
         "Asks for the password (with --recovery-key: the recovery key); with\n"
         "--password-stdin it is the first line of standard input.\n"},
        {Command::rename, "rename", "ITEM", "NEWNAME", false, false, false,
         "give an item a new name, its key file with it; prints the new path",
         "Renames ITEM to NEWNAME in the same folder (\".latchkeep\" is added when\n"
         "NEWNAME doesn't end so), and its hidden key file with it. A file manager's\n"
         "own rename leaves the key file behind; the item still opens with its\n"
         "password, and its key file is written again beside it then. Refused while\n"
         "the item is open, and when something has the new name already.\n"},
    }};
    return table;
}

// Null for overview and version, which have no row; helpText() takes that as the sign to print the
// general help.
const CommandInfo *find(Command command)
{
    for (const CommandInfo &info : commands())
        if (info.command == command)
            return &info;
    return nullptr;
}

// Null for a word that is no command. "help" is such a word too, so parse() has to deal with it
// before it looks here.
const CommandInfo *find(const QString &name)
{
    for (const CommandInfo &info : commands())
        if (name == QLatin1String(info.name))
            return &info;
    return nullptr;
}

// Being noreturn, it lets parse() use a row pointer right after the null check that calls this,
// without an else branch.
[[noreturn]] void usageError(const QString &text)
{
    throw CliError(ExitCode::usage, text);
}

} // namespace

// Works in two passes, because options may come before the command: which of them are allowed is
// known only once all arguments are sorted and the command is found. The checks of the second pass
// run in a fixed order, so a line with several mistakes reports the first one: command, then
// operands, then options.
CommandLine CommandLine::parse(const QStringList &arguments)
{
    CommandLine line;
    QStringList positional;
    bool optionsEnded = false;
    for (const QString &argument : arguments) {
        // A lone "-" counts as a positional word, as does everything after "--". So "lock -- -x"
        // gives the words "lock" and "-x", and a second "--" would be a word as well.
        if (optionsEnded || !argument.startsWith(QLatin1Char('-')) || argument == QLatin1String("-")) {
            positional.append(argument);
        } else if (argument == QLatin1String("--")) {
            optionsEnded = true;
        } else if (argument == QLatin1String("-h") || argument == QLatin1String("--help")) {
            line.help = true;
        } else if (argument == QLatin1String("--version")) {
            // Sorting goes on after this, so an unknown option later on the line is still an
            // error.
            line.command = Command::version;
        } else if (argument == QLatin1String("--password-stdin")) {
            line.passwordStdin = true;
        } else if (argument == QLatin1String("--recovery-key")) {
            line.recoveryKey = true;
        } else if (argument == QLatin1String("--force")) {
            line.force = true;
        } else if (argument == QLatin1String("--kernel")) {
            line.kernel = true;
        } else if (argument == QLatin1String("--fuse")) {
            line.fuse = true;
        } else {
            usageError(QStringLiteral("Unknown option \"%1\".").arg(argument));
        }
    }

    // --version wins over any command: with "--version lock" the word "lock" is never looked up.
    if (line.command == Command::version || positional.isEmpty()) {
        // With -h alone the command stays overview, for which helpText() prints the general help.
        if (line.command != Command::version && !line.help)
            usageError(QStringLiteral("No command given."));
        return line;
    }

    QString name = positional.takeFirst();
    // "help lock" comes to the same as "lock --help", and "help" alone to the same as "--help".
    // Only the first word is treated so: "help help" ends as an unknown command.
    if (name == QLatin1String("help")) {
        line.help = true;
        if (positional.isEmpty())
            return line;
        name = positional.takeFirst();
    }
    const CommandInfo *info = find(name);
    if (!info)
        usageError(QStringLiteral("Unknown command \"%1\".").arg(name));
    line.command = info->command;
    // Help needs no path, so this returns before the operand and option checks. Both operands stay
    // empty, and surplus words, as in "help lock x", are ignored.
    if (line.help)
        return line;

    // The command's name is already taken off the list, so what is left are the operands. Only
    // their number is checked here, not what they say.
    if (positional.isEmpty())
        usageError(QStringLiteral("%1 needs a %2.").arg(QLatin1String(info->name), QLatin1String(info->operand)));
    // For "rename a" this says "rename needs a NEWNAME after the ITEM."
    if (info->secondOperand && positional.size() < 2)
        usageError(
            QStringLiteral("%1 needs a %2 after the %3.")
                .arg(QLatin1String(info->name), QLatin1String(info->secondOperand), QLatin1String(info->operand)));
    const qsizetype operands = info->secondOperand ? 2 : 1;
    // The index equals the allowed number, so it names the first surplus word: "lock a b" allows
    // 1, has 2, and reports "b". All values go into one arg() call, so a "%1" within the user's
    // word isn't taken for a placeholder.
    if (positional.size() > operands)
        usageError(QStringLiteral("%1 takes %2, but got also \"%3\".")
                       .arg(QLatin1String(info->name),
                            info->secondOperand ? QStringLiteral("%1 and %2").arg(QLatin1String(info->operand),
                                                                                QLatin1String(info->secondOperand))
                                                : QStringLiteral("one %1").arg(QLatin1String(info->operand)),
                            positional.at(operands)));
    line.operand = positional.first();
    if (info->secondOperand)
        line.secondOperand = positional.at(1);
    // From here on, an option that the command has no use for is refused rather than ignored.
    if (line.recoveryKey && !info->takesRecoveryKey)
        usageError(QStringLiteral("%1 doesn't take --recovery-key.").arg(QLatin1String(info->name)));
    if (line.passwordStdin && !info->readsSecrets)
        usageError(QStringLiteral("%1 doesn't read a password.").arg(QLatin1String(info->name)));
    if (line.force && !info->takesForce)
        usageError(QStringLiteral("%1 doesn't take --force.").arg(QLatin1String(info->name)));
    // The table has no flag for these two, so the command itself is compared. When both are given
    // to another command, the message names --kernel.
    if ((line.kernel || line.fuse) && info->command != Command::open)
        usageError(QStringLiteral("%1 doesn't take --%2.")
                       .arg(QLatin1String(info->name), QLatin1String(line.kernel ? "kernel" : "fuse")));
    // Reached with both set only for open, since other commands were refused above.
    if (line.kernel && line.fuse)
        usageError(QStringLiteral("--kernel and --fuse exclude each other."));
    return line;
}

QString helpText(Command command)
{
    if (const CommandInfo *info = find(command)) {
        // Assumes a command that reads secrets; the line is dropped again below for one that
        // doesn't.
        QString options = QStringLiteral("  --password-stdin   read the lines described above from standard input\n");
        if (info->takesRecoveryKey)
            options += QStringLiteral("  --recovery-key     prove the right with the recovery key, not the password\n");
        // This empties everything gathered so far, so it must come before the options that don't
        // depend on secrets. For close, that leaves --force and --help.
        if (!info->readsSecrets)
            options.clear();
        if (info->takesForce)
            options += QStringLiteral("  --force            close even while files on it are open; the programs' later\n"
                                      "                     reads and writes there fail\n");
        if (info->command == Command::open)
            options += QStringLiteral("  --kernel           open it through the kernel only (udisks2); fails where the\n"
                                      "                     desktop doesn't allow that\n"
                                      "  --fuse             open it with LatchKeep's own volume server only\n");
        options += QStringLiteral("  -h, --help         show this help\n");
        const QString operands = info->secondOperand ? QStringLiteral("%1 %2").arg(QLatin1String(info->operand),
                                                                                   QLatin1String(info->secondOperand))
                                                     : QLatin1String(info->operand);
        // Filled in by a single arg() call, so a percent sign in an inserted text stays as it is.
        return QStringLiteral("Usage: latchkeep-cli %1 [OPTIONS] [--] %2\n\n%3\nOptions:\n%4")
            .arg(QLatin1String(info->name), operands, QLatin1String(info->details), options);
    }

    // No row was found, so this is the general help.
    QString list;
    for (const CommandInfo &info : commands()) {
        QString head = QStringLiteral("%1 %2").arg(QLatin1String(info.name), QLatin1String(info.operand));
        if (info.secondOperand)
            head += QLatin1Char(' ') + QLatin1String(info.secondOperand);
        // The negative width pads on the right to 26 characters, so the summaries line up with
        // that of the "help COMMAND" line below. "close-in-place MOUNTPATH" has 24 and gets two
        // spaces; a longer head wouldn't be cut but would push its summary out of line.
        list += QStringLiteral("  %1 %2\n").arg(head, -26).arg(QLatin1String(info.summary));
    }
    // The list already ends with a line break, which is why "%1" is followed directly by the "help
    // COMMAND" line.
    return QStringLiteral("Usage: latchkeep-cli COMMAND [OPTIONS] [--] PATH\n"
                          "\n"
                          "Puts a password on a folder right where it lies, and opens it again.\n"
                          "\n"
                          "Commands:\n"
                          "%1"
                          "  help COMMAND               show the help of one command\n"
                          "\n"
                          "Options:\n"
                          "  --password-stdin   read passwords from standard input, one per line, instead\n"
                          "                     of from the terminal without echo\n"
                          "  --recovery-key     use the recovery key instead of the password\n"
                          "  --force            close even while files on the volume are open\n"
                          "  --kernel, --fuse   open through the kernel (udisks2), or with LatchKeep's own\n"
                          "                     volume server, only\n"
                          "  -h, --help         show help (also after a command)\n"
                          "  --version          show the version\n"
                          "\n"
                          "Put \"--\" before a path that starts with \"-\".\n"
                          "\n"
                          "Exit status:\n"
                          "%2")
        .arg(list, QLatin1String(exitCodeHelp()));
}
