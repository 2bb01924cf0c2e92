/*
 * Turns the argument list of each command into a struct of options, or throws ToolFailure with
 * ExitCode::Usage. The commands' parsers share one pattern: an ArgReader hands out the arguments
 * one by one, known options fill the struct, the last argument is taken as the operand when it
 * doesn't start with a dash, and anything else is refused. What depends on several arguments, or
 * on one being absent, is tested after the loop. An option given twice is no error, and the later
 * value wins. Only text is looked at: no path is opened and no passphrase is read.
 */
#include "Options.h"

#include "ToolFailure.h"

namespace {

// Never returns, so the parsers can carry on after a call as if the test had passed, with no
// return of their own.
[[noreturn]] void usage(const std::string &message)
{
    throw ToolFailure(ExitCode::Usage, message + " (see latchkeep-image --help)");
}

// Walks the arguments of one command: options first, one operand at the end.
class ArgReader {
public:
    // Keeps a reference, not a copy: the vector has to outlive the reader.
    explicit ArgReader(const std::vector<std::string> &args) : m_args(args) {}
    bool atEnd() const { return m_pos >= m_args.size(); }
    // Call it only while atEnd() is false. The reference points into the caller's vector, so an
    // arg taken in a loop stays valid while value() moves on.
    const std::string &next() { return m_args[m_pos++]; }
    // Whether arg, just taken with next(), is the operand: the last
    // argument, and no option.
    bool isOperand(const std::string &arg) const { return atEnd() && !arg.empty() && arg[0] != '-'; }
    // Takes the next argument whatever it looks like: "-volname -plist" names the volume "-plist"
    // and doesn't switch the plist on.
    std::string value(const std::string &option)
    {
        if (atEnd())
            usage("Missing value after " + option);
        return next();
    }

private:
    const std::vector<std::string> &m_args;
    std::size_t m_pos = 0;
};

// An empty string can stand for "not given" because isOperand refuses an empty argument. A path
// that starts with a dash has to be written with "./" in front.
void requireOperand(const std::string &operand, const char *what)
{
    if (operand.empty())
        usage(std::string("Missing ") + what);
}

// The flag is demanded but not stored in the options: there is no other way to pass a passphrase,
// so it carries no choice.
void requireStdinpass(bool stdinpass, const char *command)
{
    if (!stdinpass)
        usage(std::string(command) + " needs -stdinpass: the passphrase is read from standard input");
}

} // namespace

namespace Options {

std::uint64_t parseSize(const std::string &text)
{
    // The length comes first: back() must not be called on an empty string, and a bare "m" has no
    // digits to convert.
    if (text.size() < 2 || text.back() != 'm')
        usage("Invalid size \"" + text + "\": expected a number of MiB such as 200m");
    const std::string digits = text.substr(0, text.size() - 1);
    // Nine digits keep stoull from throwing and the product from overflowing: 999999999 MiB is
    // about 1.05e15 bytes, far below the 64-bit limit. Looking for digits alone also refuses a
    // sign or a space, which stoull would accept.
    if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
        usage("Invalid size \"" + text + "\": expected a number of MiB such as 200m");
    const std::uint64_t mib = std::stoull(digits);
    if (mib < minimumSizeMiB)
        usage("Invalid size \"" + text + "\": images are at least " + std::to_string(minimumSizeMiB) + "m");
    // 200m gives 209715200 bytes.
    return mib * 1024 * 1024;
}

CreateOptions parseCreate(const std::vector<std::string> &args)
{
    CreateOptions options;
    bool stdinpass = false;
    // Kept apart from sizeBytes, so that a missing -size is noticed whatever that field starts out
    // as.
    bool haveSize = false;
    ArgReader reader(args);
    while (!reader.atEnd()) {
        const std::string &arg = reader.next();
        if (arg == "-size") {
            options.sizeBytes = parseSize(reader.value(arg));
            haveSize = true;
        } else if (arg == "-encryption") {
            // Checked and then dropped, as with -fs and -type: the value changes nothing in the
            // options, and leaving the option out is fine too.
            const std::string value = reader.value(arg);
            if (value != "AES-256")
                usage("Unsupported encryption \"" + value + "\": only AES-256 is available");
        } else if (arg == "-stdinpass") {
            stdinpass = true;
        } else if (arg == "-volname") {
            options.volumeName = reader.value(arg);
        } else if (arg == "-fs") {
            // Both names give ext4: they are the caller's vocabulary, not ours.
            const std::string value = reader.value(arg);
            if (value != "APFS" && value != "JHFS+")
                usage("Unsupported filesystem \"" + value + "\": use APFS or JHFS+");
        } else if (arg == "-srcfolder") {
            options.sourceFolder = reader.value(arg);
            // sourceFolder is optional, so an empty string would count as a folder that was given;
            // it is refused here instead.
            if (options.sourceFolder->empty())
                usage("Empty -srcfolder");
        } else if (arg == "-keyslots") {
            options.keyslots = true;
        } else if (arg == "-plist") {
            options.plist = true;
        } else if (arg == "-type") {
            const std::string value = reader.value(arg);
            if (value != "SPARSE")
                usage("Unsupported image type \"" + value + "\": only SPARSE is available");
        } else if (reader.isOperand(arg)) {
            options.imagePath = arg;
        } else {
            usage("Unknown argument \"" + arg + "\" for create");
        }
    }
    // Only after the loop is it known what is missing, since the options may come in any order
    // before the image path.
    if (!haveSize)
        usage("Missing -size for create");
    requireStdinpass(stdinpass, "create");
    requireOperand(options.imagePath, "image path for create");
    return options;
}

AttachOptions parseAttach(const std::vector<std::string> &args)
{
    AttachOptions options;
    bool stdinpass = false;
    ArgReader reader(args);
    while (!reader.atEnd()) {
        const std::string &arg = reader.next();
        if (arg == "-stdinpass") {
            stdinpass = true;
        } else if (arg == "-plist") {
            options.plist = true;
        } else if (arg == "-owners") {
            // Nothing is stored: "on" describes what happens anyway, and other values are refused
            // rather than silently ignored.
            const std::string value = reader.value(arg);
            if (value != "on")
                usage("Unsupported -owners " + value + ": ownership is always honoured (-owners on)");
        } else if (arg == "-nobrowse") {
            options.nobrowse = true;
        } else if (arg == "-nomount") {
            options.nomount = true;
        } else if (arg == "-readonly") {
            options.readOnly = true;
        } else if (arg == "-tied") {
            options.tied = true;
        } else if (arg == "-grow") {
            options.grow = true;
        } else if (arg == "-fuse2fs") {
            options.fuse2fs = true;
        } else if (arg == "-server") {
            options.server = true;
        } else if (arg == "-mountpoint") {
            options.mountPoint = reader.value(arg);
            if (options.mountPoint->empty())
                usage("Empty -mountpoint");
        } else if (reader.isOperand(arg)) {
            options.imagePath = arg;
        } else {
            usage("Unknown argument \"" + arg + "\" for attach");
        }
    }
    requireStdinpass(stdinpass, "attach");
    // These pairs are tested once all arguments are read, so that they are caught in whichever
    // order they were given.
    if (options.nomount && options.mountPoint)
        usage("-nomount and -mountpoint exclude each other");
    if (options.server && options.fuse2fs)
        usage("-server and -fuse2fs exclude each other");
    // The options not listed, -tied and -nobrowse among them, may still go together with -nomount.
    if (options.nomount && (options.readOnly || options.grow || options.fuse2fs || options.server))
        usage("-nomount serves the device only: -readonly, -grow, -server and -fuse2fs need a mounted volume");
    if (options.readOnly && options.grow)
        usage("-readonly and -grow exclude each other");
    requireOperand(options.imagePath, "image path for attach");
    return options;
}

DetachOptions parseDetach(const std::vector<std::string> &args)
{
    DetachOptions options;
    ArgReader reader(args);
    while (!reader.atEnd()) {
        const std::string &arg = reader.next();
        if (arg == "-force")
            options.force = true;
        else if (reader.isOperand(arg))
            options.target = arg;
        else
            usage("Unknown argument \"" + arg + "\" for detach");
    }
    requireOperand(options.target, "mount point for detach");
    return options;
}

CheckOptions parseCheck(const std::vector<std::string> &args)
{
    CheckOptions options;
    bool stdinpass = false;
    ArgReader reader(args);
    while (!reader.atEnd()) {
        const std::string &arg = reader.next();
        if (arg == "-stdinpass") {
            stdinpass = true;
        } else if (arg == "-plist") {
            options.plist = true;
        } else if (arg == "-keyslot") {
            options.keyslot = reader.value(arg);
            // The words correspond to the vault, password and recovery values of
            // LuksContainer::Slots. Slots::any has no word here, so asking for it by name is
            // refused.
            if (options.keyslot != "vault" && options.keyslot != "password" && options.keyslot != "recovery")
                usage("Unknown keyslot \"" + options.keyslot + "\": use vault, password or recovery");
        } else if (reader.isOperand(arg)) {
            options.imagePath = arg;
        } else {
            usage("Unknown argument \"" + arg + "\" for checkpass");
        }
    }
    requireStdinpass(stdinpass, "checkpass");
    requireOperand(options.imagePath, "image path for checkpass");
    return options;
}

InspectOptions parseInspect(const std::vector<std::string> &args)
{
    InspectOptions options;
    ArgReader reader(args);
    while (!reader.atEnd()) {
        const std::string &arg = reader.next();
        if (arg == "-plist")
            continue; // its only output
        if (!reader.isOperand(arg))
            usage("Unknown argument \"" + arg + "\" for inspect");
        // isOperand is true for the last argument only, so the loop ends here and no second path
        // can replace the first.
        options.imagePath = arg;
    }
    requireOperand(options.imagePath, "image path for inspect");
    return options;
}

AddPassOptions parseAddPass(const std::vector<std::string> &args)
{
    AddPassOptions options;
    bool stdinpass = false;
    ArgReader reader(args);
    while (!reader.atEnd()) {
        const std::string &arg = reader.next();
        if (arg == "-stdinpass")
            stdinpass = true;
        else if (arg == "-plist")
            continue; // its only output
        else if (reader.isOperand(arg))
            options.imagePath = arg;
        else
            usage("Unknown argument \"" + arg + "\" for addpass");
    }
    requireStdinpass(stdinpass, "addpass");
    requireOperand(options.imagePath, "image path for addpass");
    return options;
}

PrunePassOptions parsePrunePass(const std::vector<std::string> &args)
{
    PrunePassOptions options;
    bool stdinpass = false;
    ArgReader reader(args);
    while (!reader.atEnd()) {
        const std::string &arg = reader.next();
        if (arg == "-stdinpass") {
            stdinpass = true;
        } else if (arg == "-keep" || arg == "-drop") {
            const std::string value = reader.value(arg);
            // Exactly one digit, so "12" and "-1" are refused and "3" becomes 3 by subtracting
            // '0'. The value therefore can't be negative, which the test after the loop relies on.
            // The range is that of the header's eight keyslots, not just those that may hold a
            // password.
            if (value.size() != 1 || value[0] < '0' || value[0] > '7')
                usage("Invalid keyslot \"" + value + "\" after " + arg + ": expected 0 to 7");
            (arg == "-keep" ? options.keep : options.drop) = value[0] - '0';
        } else if (reader.isOperand(arg)) {
            options.imagePath = arg;
        } else {
            usage("Unknown argument \"" + arg + "\" for prunepass");
        }
    }
    requireStdinpass(stdinpass, "prunepass");
    // A negative number means "not given", so equal answers mean that both are missing or both are
    // there. With -keep 3 alone the comparison is false against true and passes; with -keep 3
    // -drop 1 it is false against false and is refused.
    if ((options.keep < 0) == (options.drop < 0))
        usage("prunepass takes one of -keep and -drop");
    requireOperand(options.imagePath, "image path for prunepass");
    return options;
}

RepairOptions parseRepair(const std::vector<std::string> &args)
{
    RepairOptions options;
    bool stdinpass = false;
    ArgReader reader(args);
    while (!reader.atEnd()) {
        const std::string &arg = reader.next();
        if (arg == "-stdinpass") {
            stdinpass = true;
        } else if (arg == "-check") {
            options.check = true;
        } else if (arg == "-plist") {
            continue; // its only output
        } else if (arg == "-saveheader") {
            options.saveHeader = reader.value(arg);
            // saveHeader is optional like attach's mount point, so an empty path would otherwise
            // count as given.
            if (options.saveHeader->empty())
                usage("Empty -saveheader");
        } else if (reader.isOperand(arg)) {
            options.imagePath = arg;
        } else {
            usage("Unknown argument \"" + arg + "\" for repair");
        }
    }
    requireStdinpass(stdinpass, "repair");
    requireOperand(options.imagePath, "image path for repair");
    return options;
}

AttachOptions parsePrepare(const std::vector<std::string> &args)
{
    AttachOptions options;
    // Shares attach's options, and this flag tells the two commands apart. Of attach's own options
    // only -stdinpass, -plist and -grow are known here, so the combinations parseAttach rules out
    // can't arise and aren't tested.
    options.prepare = true;
    bool stdinpass = false;
    ArgReader reader(args);
    while (!reader.atEnd()) {
        const std::string &arg = reader.next();
        if (arg == "-stdinpass")
            stdinpass = true;
        else if (arg == "-plist")
            options.plist = true;
        else if (arg == "-grow")
            options.grow = true;
        else if (reader.isOperand(arg))
            options.imagePath = arg;
        else
            usage("Unknown argument \"" + arg + "\" for prepare");
    }
    requireStdinpass(stdinpass, "prepare");
    requireOperand(options.imagePath, "image path for prepare");
    return options;
}

ReleaseOptions parseRelease(const std::vector<std::string> &args)
{
    ReleaseOptions options;
    ArgReader reader(args);
    while (!reader.atEnd()) {
        const std::string &arg = reader.next();
        // Without -nowait the waiting time that ReleaseOptions starts out with stays in force; it
        // can't be chosen on the command line.
        if (arg == "-nowait")
            options.waitMs = 0;
        else if (reader.isOperand(arg))
            options.imagePath = arg;
        else
            usage("Unknown argument \"" + arg + "\" for release");
    }
    requireOperand(options.imagePath, "image path for release");
    return options;
}

} // namespace Options
