#include "Commands.h"

#include "CommandLine.h"
#include "ExitCode.h"
#include "Interrupt.h"
#include "MountTable.h"
#include "Operands.h"
#include "OperationLock.h"
#include "PasswordStrength.h"
#include "ProgressLine.h"
#include "SecretReader.h"
#include "SecureWipe.h"
#include "SyncFolders.h"
#include "VaultEngine.h"

#include <QDir>
#include <QFileInfo>

#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {

using Command = CommandLine::Command;
using VaultEngine::Credential;

// Wipes a typed secret however the command ends.
class WipedText {
public:
    WipedText() = default;
    WipedText(const WipedText &) = delete;
    WipedText &operator=(const WipedText &) = delete;
    ~WipedText() { SecureWipe::wipe(text); }
    QString text;
};

class WipedCredential {
public:
    explicit WipedCredential(Credential credential) : value(std::move(credential)) {}
    WipedCredential(const WipedCredential &) = delete;
    WipedCredential &operator=(const WipedCredential &) = delete;
    ~WipedCredential() { value.wipe(); }
    Credential value;
};

// Lives until the process ends: the copy watcher may report once more after
// an engine call has returned.
ProgressLine &progressLine()
{
    static ProgressLine *line = new ProgressLine(STDERR_FILENO);
    return *line;
}

const ProgressCallback &progress()
{
    static const ProgressCallback *callback =
        new ProgressCallback([](const VaultProgress &p) { progressLine().report(p); });
    return *callback;
}

void tell(const QString &text)
{
    std::fputs((text + QLatin1Char('\n')).toUtf8().constData(), stderr);
}

// The one result a command prints on standard output, for scripts to read.
void printResult(const QString &text, const QString &whenLost)
{
    // Only now: tools started earlier must not inherit an ignored SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    // The text may be a recovery key: no copy of it outlives the write.
    QByteArray bytes = text.toUtf8();
    const SecureWipe::Guard wipeBytes(bytes);
    const bool written = std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout) == size_t(bytes.size()) &&
                         std::fputc('\n', stdout) != EOF;
    if (std::fflush(stdout) != 0 || !written)
        throw CliError(ExitCode::outputFailed,
                       QStringLiteral("Couldn't write to standard output. %1").arg(whenLost));
}

// A new password that Debian's policy finds weak is said so, as the window
// says it, and used only once the user answers yes; a script's (standard
// input) is used with the warning alone.
void acceptIfWeak(SecretReader &reader, const QString &password)
{
    const PasswordStrength::Verdict verdict = PasswordStrength::assess(password);
    if (!verdict.weak())
        return;
    tell(QStringLiteral("latchkeep-cli: warning: this password is weak. %1").arg(verdict.reason));
    if (!reader.confirm(QStringLiteral("Use this weak password? [y/N] ")))
        throw CliError(ExitCode::badInput, QStringLiteral("Not used: choose a stronger password and try again."));
}

Credential readCredential(SecretReader &reader, bool recoveryKey, const QString &passwordPrompt)
{
    if (recoveryKey)
        return Credential::recoveryKey(reader.read(QStringLiteral("Recovery key: "), QStringLiteral("recovery key")));
    return Credential::password(reader.read(passwordPrompt, QStringLiteral("password")));
}

int lock(const CommandLine &line, SecretReader &reader)
{
    const QString folder = Operands::folder(line.operand);
    // What would make the lock fail whatever the password: said before it is
    // asked for.
    VaultEngine::checkLockable(folder);
    // Said before the password is asked for, so the user can still stop; the lock goes on.
    if (const QString note = SyncFolders::warning(folder, false); !note.isEmpty())
        tell(QStringLiteral("latchkeep-cli: warning: %1").arg(note));

    WipedText password;
    WipedText confirmation;
    password.text = reader.read(QStringLiteral("Password: "), QStringLiteral("password"));
    // Refused before a second prompt asks to repeat what can't be used.
    if (password.text.isEmpty())
        throw VaultError::emptyPassword();
    acceptIfWeak(reader, password.text);
    confirmation.text = reader.read(QStringLiteral("Repeat password: "), QStringLiteral("repeated password"));

    Interrupt::beginWork("the lock can't stop half-way without putting your files at risk, so it goes on to its "
                         "end; undo it afterwards with 'latchkeep-cli remove'.");
    VaultEngine::LockResult result;
    try {
        result = VaultEngine::lock(folder, password.text, confirmation.text, VaultFilesystem::apfs, progress());
    } catch (const VaultError &error) {
        // The item was made but the folder stayed: the key is printed as
        // after a successful lock, then the error follows.
        if (!error.recoveryKey().isEmpty()) {
            progressLine().finish();
            WipedText recoveryKey;
            recoveryKey.text = SecureWipe::privateCopy(error.recoveryKey());
            tell(QStringLiteral("Recovery key, shown only now (keep it somewhere safe; it opens the item when the "
                                "password is lost):"));
            printResult(recoveryKey.text,
                        QStringLiteral("The item opens with its password, but its recovery key is lost: remove the "
                                       "password and lock the folder again to get a new one."));
        }
        throw;
    }
    progressLine().finish();
    WipedText recoveryKey;
    recoveryKey.text = std::exchange(result.recoveryKey, QString());

    tell(QStringLiteral("Locked: %1\nRecovery key, shown only now (keep it somewhere safe; it opens the item "
                        "when the password is lost):")
             .arg(result.container));
    printResult(recoveryKey.text,
                QStringLiteral("The item is locked and opens with its password, but its recovery key is lost: "
                               "remove the password and lock the folder again to get a new one."));
    return int(ExitCode::ok);
}

// What a signal does once the unlock is over: the volume is up, and only a
// close takes it down.
const char *const openingGoesOn = "opening goes on to its end; close the volume afterwards with 'latchkeep-cli close'.";

int openVolume(const QString &item, const Credential &credential,
               VaultEngine::OpenPath path = VaultEngine::OpenPath::automatic)
{
    const VaultEngine::OpenResult result = [&] {
        // Until the volume is up, a Ctrl-C stops the opening.
        const ProcessRunner::StopScope stoppable(Interrupt::stopSignal());
        return VaultEngine::open(item, credential, progress(), path);
    }();
    Interrupt::beginWork(openingGoesOn);
    progressLine().finish();
    if (!result.note.isEmpty())
        tell(result.note);
    printResult(result.mountPoint, QStringLiteral("The item is open; close it with 'latchkeep-cli close'."));
    return int(ExitCode::ok);
}

int open(const CommandLine &line, SecretReader &reader)
{
    const QString item = Operands::item(line.operand, Operands::Use::attach);
    WipedCredential credential(readCredential(reader, line.recoveryKey, QStringLiteral("Password: ")));
    return openVolume(item, credential.value,
                      line.kernel ? VaultEngine::OpenPath::kernel
                      : line.fuse ? VaultEngine::OpenPath::server
                                  : VaultEngine::OpenPath::automatic);
}

int repair(const CommandLine &line, SecretReader &reader)
{
    const QString item = Operands::item(line.operand, Operands::Use::attach);
    WipedCredential credential(readCredential(reader, line.recoveryKey, QStringLiteral("Password: ")));
    progressLine().report(VaultProgress{std::nullopt, QStringLiteral("Checking the item's header…")});
    const VaultEngine::RepairResult repaired = [&] {
        const ProcessRunner::StopScope stoppable(Interrupt::stopSignal());
        return VaultEngine::repairItem(item, credential.value);
    }();
    progressLine().finish();
    if (!repaired.repaired) {
        tell(QStringLiteral("The item's header is sound: nothing was changed."));
    } else {
        tell(QStringLiteral("The header was rebuilt from the copy in the key file; the damaged one is kept as %1.")
                 .arg(Operands::quoted(repaired.keptHeader)));
        if (repaired.passwordKeyslotDropped)
            tell(QStringLiteral("The password opens it through its key file as before; change the password to let "
                                "it open without the key file again."));
    }
    return openVolume(item, credential.value);
}

int rename(const CommandLine &line)
{
    const QString item = Operands::item(line.operand, Operands::Use::attach);
    Interrupt::beginWork("renaming goes on to its end.");
    printResult(VaultEngine::renameItem(item, line.secondOperand), QStringLiteral("The item was renamed."));
    return int(ExitCode::ok);
}

[[noreturn]] void nothingMountedAt(const QString &path)
{
    throw CliError(ExitCode::notFound, QStringLiteral("Nothing is mounted at %1.").arg(Operands::quoted(path)));
}

// Where open-in-place takes the item from: "<name>.latchkeep" beside "<name>".
QString inPlaceItem(const QString &mountPath) { return mountPath + QStringLiteral(".latchkeep"); }

// A close run from inside the volume (cd ~/Vaults/Photos) must not be what
// keeps it busy.
void leaveVolumes() { [[maybe_unused]] const int rc = ::chdir("/"); }

VaultEngine::WhenBusy whenBusy(const CommandLine &line)
{
    return line.force ? VaultEngine::WhenBusy::force : VaultEngine::WhenBusy::refuse;
}

// A close waits on the volume's supervisor, which carries it on by itself
// should the command end, and a command killed half-way leaves the item in
// view: Ctrl-C leaves the wait at once, and says where things stand.
void letInterruptLeaveTheClose()
{
    Interrupt::leaveOnInterrupt("stopped waiting. A close that has begun goes on by itself: run the same command "
                                "again to hear how it ended, or with --force to end it at once, losing what the "
                                "volume had not written yet.");
}

// A volume no longer mounted may still be attached: its close under way
// (unmounted, its file-system process still writing it out, or stuck), or
// ended by itself, which the disk-image tool knows (its last writes may be
// missing, which "nothing is mounted" would hide). Waits for that close, or
// forces it with --force; false when nothing was attached there at all.
bool closeWhatIsLeft(const CommandLine &line, const QString &mountPoint, QString &note)
{
    try {
        VaultEngine::detach(VaultEngine::MountInfo{std::nullopt, mountPoint}, whenBusy(line), &note);
        return true;
    } catch (const VaultError &error) {
        if (!VaultEngine::foundNothingAttached(error))
            throw;
        return false;
    }
}

void tellClosed(const QString &path, const QString &note, const char *verb)
{
    tell(QStringLiteral("%1 %2.").arg(QLatin1String(verb), path));
    if (!note.isEmpty())
        tell(note);
}

int closeInPlace(const CommandLine &line)
{
    const QString mountPath = Operands::absolute(line.operand);
    const QString item = inPlaceItem(mountPath);
    letInterruptLeaveTheClose();
    QString note;
    if (!MountTable::isMountPoint(mountPath)) {
        if (!QFileInfo::exists(item))
            nothingMountedAt(mountPath);
        // The mount went away without a close (a crash, an eject elsewhere,
        // a close that is still writing the volume out): the hidden item and
        // the empty folder are tidied whatever the tool says of its end.
        bool closedNow = false;
        try {
            closedNow = closeWhatIsLeft(line, mountPath, note);
        } catch (...) {
            VaultEngine::recoverIfOrphaned(item, mountPath);
            throw;
        }
        // Opening in place hides the item and mounts on an empty folder,
        // which a volume that ended leaves empty (or sealed). An item that
        // shows, with nothing of it attached, beside anything else was never
        // opened so: a folder beside an item of its name is just that, and
        // there is nothing to show again.
        const QFileInfo folder(mountPath);
        const bool leftOver = folder.isDir() && !folder.isSymLink() &&
                              (QDir(mountPath).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System |
                                                       QDir::NoDotAndDotDot) ||
                               (folder.permissions() & (QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)) == 0);
        if (!closedNow && !VaultEngine::isHidden(item) && !leftOver)
            throw CliError(ExitCode::notOpen,
                           QStringLiteral("%1 isn't open in place, so there is nothing to close; its item %2 is "
                                          "there as it was.")
                               .arg(Operands::quoted(mountPath), Operands::quoted(item)));
        VaultEngine::recoverIfOrphaned(item, mountPath);
        if (closedNow) {
            tellClosed(mountPath, note, "Closed");
            return int(ExitCode::ok);
        }
        tell(QStringLiteral("Nothing was mounted at %1 any more; %2 is shown again.").arg(mountPath, item));
        return int(ExitCode::ok);
    }
    leaveVolumes();
    VaultEngine::closeInPlace(item, mountPath, whenBusy(line), &note);
    tellClosed(mountPath, note, "Closed");
    return int(ExitCode::ok);
}

// An item opened through the kernel closes by its own path too: after a
// crash, or an eject that only unmounted it, that is all there is to name.
int closeKernelItem(const CommandLine &line, const QString &item)
{
    const std::optional<VaultEngine::KernelVolume> volume = VaultEngine::kernelVolumeOf(item);
    if (!volume)
        throw CliError(ExitCode::notFound, QStringLiteral("%1 isn't open.").arg(Operands::quoted(item)));
    leaveVolumes();
    QString note;
    VaultEngine::detach(VaultEngine::MountInfo{volume->loopDevice, volume->mountPoint}, whenBusy(line), &note);
    tellClosed(volume->mountPoint.isEmpty() ? item : volume->mountPoint, note, "Ejected");
    return int(ExitCode::ok);
}

int close(const CommandLine &line)
{
    const QString mountPoint = Operands::absolute(line.operand);
    letInterruptLeaveTheClose();
    // Looked at only when it is no mount point: one whose file-system
    // process is stuck would hang the look.
    if (!MountTable::isMountPoint(mountPoint) && QFileInfo(mountPoint).isFile())
        return closeKernelItem(line, mountPoint);
    QString note;
    if (!MountTable::isMountPoint(mountPoint)) {
        if (!closeWhatIsLeft(line, mountPoint, note))
            nothingMountedAt(mountPoint);
        if (QFileInfo(inPlaceItem(mountPoint)).isFile())
            VaultEngine::recoverIfOrphaned(inPlaceItem(mountPoint), mountPoint);
        tellClosed(mountPoint, note, "Ejected");
        return int(ExitCode::ok);
    }
    // Only detaching a folder opened in place would leave an empty folder
    // where the item was, and the item hidden: the data would look gone.
    if (QFileInfo(inPlaceItem(mountPoint)).isFile())
        return closeInPlace(line);
    leaveVolumes();
    VaultEngine::detach(VaultEngine::MountInfo{std::nullopt, mountPoint}, whenBusy(line), &note);
    tellClosed(mountPoint, note, "Ejected");
    return int(ExitCode::ok);
}

int remove(const CommandLine &line, SecretReader &reader)
{
    const QString item = Operands::item(line.operand, Operands::Use::attach);
    WipedCredential credential(readCredential(reader, line.recoveryKey, QStringLiteral("Password: ")));

    // Until the item is unlocked a Ctrl-C stops the removal; from its
    // first step after that, it goes on to its end.
    const ProgressCallback removing = [](const VaultProgress &p) {
        if (p.fraction && *p.fraction > 0.15)
            Interrupt::beginWork("removing the password can't stop half-way without putting your files at risk, so "
                                 "it goes on to its end; lock the folder again afterwards to undo it.");
        progress()(p);
    };
    const ProcessRunner::StopScope stoppable(Interrupt::stopSignal());
    const QString folder = VaultEngine::removePassword(item, credential.value, removing);
    progressLine().finish();
    printResult(folder, QStringLiteral("The item was turned back into a folder."));
    return int(ExitCode::ok);
}

int passwd(const CommandLine &line, SecretReader &reader)
{
    // Only the key file changes: an item open meanwhile is fine.
    const QString item = Operands::item(line.operand, Operands::Use::keyFileOnly);
    WipedCredential current(readCredential(reader, line.recoveryKey, QStringLiteral("Current password: ")));
    // Checked before the new password is asked for: a mistyped current one
    // (or recovery key) would otherwise show only after the new one was
    // typed twice.
    VaultEngine::checkCredential(item, current.value);
    WipedText newPassword;
    WipedText confirmation;
    // At a terminal, two new passwords that differ are typed again, up to
    // three times; a script's lines are what they are.
    constexpr int tries = 3;
    for (int attempt = 1;; ++attempt) {
        newPassword.text = reader.read(QStringLiteral("New password: "), QStringLiteral("new password"));
        // Typed as is: no trimming, as everywhere passwords are compared.
        if (newPassword.text.isEmpty())
            throw CliError(ExitCode::badInput, QStringLiteral("The new password can't be empty."));
        acceptIfWeak(reader, newPassword.text);
        confirmation.text =
            reader.read(QStringLiteral("Repeat new password: "), QStringLiteral("repeated new password"));
        if (newPassword.text == confirmation.text)
            break;
        if (!reader.fromTerminal() || attempt == tries)
            throw CliError(ExitCode::badInput, QStringLiteral("The two new passwords don't match."));
        SecureWipe::wipe(newPassword.text);
        SecureWipe::wipe(confirmation.text);
        tell(QStringLiteral("The two new passwords don't match. Type the new one again."));
    }

    Interrupt::beginWork("the password change goes on to its end.");
    VaultEngine::changePassword(item, current.value, newPassword.text);
    tell(QStringLiteral("Password changed. The recovery key stays the same."));
    return int(ExitCode::ok);
}

int openInPlace(const CommandLine &line, SecretReader &reader)
{
    const QString item = Operands::item(line.operand, Operands::Use::attach);
    WipedCredential credential(readCredential(reader, line.recoveryKey, QStringLiteral("Password: ")));

    progressLine().report(VaultProgress{std::nullopt, QStringLiteral("Opening the vault…")});
    const VaultEngine::SmartMount mount = [&] {
        const ProcessRunner::StopScope stoppable(Interrupt::stopSignal());
        return VaultEngine::openAsFolder(item, credential.value);
    }();
    Interrupt::beginWork("opening goes on to its end; close the folder afterwards with "
                         "'latchkeep-cli close-in-place'.");
    progressLine().finish();
    if (!mount.note.isEmpty())
        tell(mount.note);
    printResult(mount.mountPath,
                QStringLiteral("The item is open in place; close it with 'latchkeep-cli close-in-place'."));
    return int(ExitCode::ok);
}

// The engine words its errors for the window, where the chosen item is in
// view and a busy smart folder is tried again later; here the path is named,
// and nothing is promised that only the window does.
QString textFor(const std::exception &error, const QString &target)
{
    const auto *vault = dynamic_cast<const VaultError *>(&error);
    if (!vault)
        return errorText(error);
    const QString path = Operands::quoted(target);
    switch (vault->code()) {
    case VaultError::Code::sourceMissing:
        return QStringLiteral("%1 doesn't exist any more.").arg(path);
    case VaultError::Code::notADirectory:
        return QStringLiteral("%1 isn't a folder.").arg(path);
    case VaultError::Code::detachBusy: {
        const QString text = QStringLiteral("%1 is in use: files on it are open.").arg(path);
        // The kernel can't cut programs off a volume it has: forcing only
        // takes it out of view.
        const bool kernel = VaultEngine::kernelVolumeAt(target).has_value();
        const QString force = kernel ? QStringLiteral("--force takes it out of view anyway, but the programs keep "
                                                      "their open files on it, and it stays unlocked until they quit.")
                                     : QString();
        // Programs of other users, or hidden from us, can't be named.
        if (vault->holders().isEmpty())
            return text + (kernel ? QStringLiteral("\nClose them and try again; ") + force
                                  : QStringLiteral("\nClose them and try again; --force closes it anyway, and the "
                                                   "programs' later reads and writes there fail."));
        return text + QLatin1Char('\n') + VaultError::holdersSentence(vault->holders()) +
               (kernel ? QStringLiteral("\nQuit them, or close their files there, and try again; ") + force
                       : QStringLiteral("\nQuit them, or close their files there, and try again; --force closes it "
                                        "anyway, and their later reads and writes there fail."));
    }
    case VaultError::Code::headerDamaged:
        if (vault->repairable())
            return vault->description() +
                   QStringLiteral("\nRepair it with 'latchkeep-cli repair %1'.").arg(Operands::quoted(target));
        return vault->description();
    default:
        return vault->description();
    }
}

int dispatch(const CommandLine &line)
{
    // Every command keeps its locks, and the disk-image tool its volumes'
    // records, there: one that can't be used is said as such at once,
    // before any prompt, instead of as the failure of a step later on.
    OperationLock::ensureRuntimeDirectory();
    // A volume the kernel opened and something else only unmounted (a file
    // manager's eject) is locked now, and its room given back: the state
    // of every item is what the command sees. A close sees to its own.
    if (line.command != Command::close && line.command != Command::closeInPlace)
        VaultEngine::finishEjectedKernelVolumes();
    SecretReader reader(line.passwordStdin ? SecretReader::Source::standardInput : SecretReader::Source::terminal);
    switch (line.command) {
    case Command::lock:
        return lock(line, reader);
    case Command::open:
        return open(line, reader);
    case Command::close:
        return close(line);
    case Command::remove:
        return remove(line, reader);
    case Command::passwd:
        return passwd(line, reader);
    case Command::openInPlace:
        return openInPlace(line, reader);
    case Command::closeInPlace:
        return closeInPlace(line);
    case Command::repair:
        return repair(line, reader);
    case Command::rename:
        return rename(line);
    case Command::overview:
    case Command::version:
        break;
    }
    return int(ExitCode::usage);
}

} // namespace

namespace Commands {

int run(const QStringList &arguments)
{
    CommandLine line;
    try {
        line = CommandLine::parse(arguments);
    } catch (const CliError &error) {
        tell(QStringLiteral("latchkeep-cli: %1\nTry 'latchkeep-cli --help'.").arg(QString::fromUtf8(error.what())));
        return int(error.code());
    }
    if (line.command == Command::version) {
        std::fputs("latchkeep-cli " LATCHKEEP_VERSION "\n", stdout);
        return int(ExitCode::ok);
    }
    if (line.help || line.command == Command::overview) {
        std::fputs(helpText(line.command).toUtf8().constData(), stdout);
        return std::fflush(stdout) == 0 ? int(ExitCode::ok) : int(ExitCode::outputFailed);
    }

    // Resolved now: closing leaves the working folder, in case it is on the volume.
    const QString target = Operands::absolute(line.operand);
    try {
        return dispatch(line);
    } catch (const std::exception &error) {
        progressLine().finish();
        tell(QStringLiteral("latchkeep-cli: %1").arg(textFor(error, target)));
        return int(exitCodeFor(error));
    } catch (...) {
        progressLine().finish();
        tell(QStringLiteral("latchkeep-cli: An unexpected error occurred."));
        return int(ExitCode::failure);
    }
}

} // namespace Commands
