#include "CliHarness.h"

#include "HiddenFiles.h"
#include "KeyDerivation.h"
#include "KeyStore.h"
#include "Leftovers.h"
#include "MountTable.h"
#include "RecoveryKey.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <functional>
#include <sys/stat.h>
#include <vector>

namespace {

// Exit codes as documented in `latchkeep-cli --help`; scripts rely on them.
constexpr int ok = 0, usage = 2, noInput = 3, badInput = 4, wrongCredential = 5, keyFileProblem = 6,
              notFound = 7, alreadyExists = 8, busy = 10, toolFailed = 11, deleteFailed = 13, inProgress = 15, wrongKind = 16,
              alreadyOpen = 17, notOpen = 19, interrupted = 130;

const QRegularExpression recoveryKeyLine(QStringLiteral("^[A-Z2-7]{4}(-[A-Z2-7]{4}){7}\n$"));

QStringList leftovers(const QString &dir)
{
    // Items, temporary images and key files: none may survive a refused command.
    return QDir(dir).entryList({QStringLiteral("*.latchkeep"), QStringLiteral(".LatchKeep-*"),
                                QStringLiteral("*.lkkeys")},
                               QDir::Files | QDir::Hidden);
}

// A key file for item, wrapping the vault key behind recoveryKey under
// password with that many iterations.
void writeKeyFile(const QString &item, const QString &recoveryKey, const QString &password, qint64 iterations)
{
    const QByteArray salt = SecureRandom::bytes(16);
    const QByteArray derived = KDF::pbkdf2(password, salt, quint32(iterations), AesGcm::keyLength);
    const QByteArray sealed = AesGcm::seal(derived, VaultKeys::fromRecoveryKey(recoveryKey).bytes);
    KeyMetadata metadata;
    metadata.iterations = iterations;
    metadata.salt = QString::fromLatin1(salt.toBase64());
    metadata.wrapped = QString::fromLatin1(sealed.toBase64());
    KeyStore::write(metadata, item);
}

// Whether some command holds one of the per-folder operation locks in
// runtime: the kernel's list of flocks names the lock files' inodes.
bool operationUnderWay(const QString &runtime)
{
    QSet<QByteArray> inodes;
    const QDir locks(runtime + QStringLiteral("/latchkeep/operations"));
    for (const QString &name : locks.entryList(QDir::Files)) {
        struct stat st {};
        if (::stat(QFile::encodeName(locks.filePath(name)).constData(), &st) == 0)
            inodes.insert(':' + QByteArray::number(quint64(st.st_ino)));
    }
    QFile table(QStringLiteral("/proc/locks"));
    if (inodes.isEmpty() || !table.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray &line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() > 5 && fields.at(1) == "FLOCK") {
            const QByteArray &where = fields.at(5);
            if (inodes.contains(where.mid(where.lastIndexOf(':'))))
                return true;
        }
    }
    return false;
}

class Cli : public CliTest {
protected:
    // Locks a sample folder named name in the work folder; returns the recovery key.
    QString lockSample(const QString &name, const QByteArray &password)
    {
        Tree::makeSample(path(name));
        const Run run = cli({QStringLiteral("lock"), QStringLiteral("--password-stdin"), QStringLiteral("--"),
                             path(name)},
                            password + '\n' + password + '\n');
        EXPECT_EQ(run.exitCode, ok) << run.err.toStdString();
        return run.out.trimmed();
    }

    // An item as LatchKeep made them before their headers held the password:
    // the vault passphrase alone opens the image, and the key file (without
    // the image's UUID) is the only way from the password to it.
    QString lockLegacySample(const QString &name, const QString &password)
    {
        Tree::makeSample(path(name));
        const QString recoveryKey = Base32::encodeGrouped(SecureRandom::bytes(20), 4);
        QProcess create;
        create.start(imageTool(), {QStringLiteral("create"), QStringLiteral("-size"), QStringLiteral("200m"),
                                   QStringLiteral("-encryption"), QStringLiteral("AES-256"), QStringLiteral("-stdinpass"),
                                   QStringLiteral("-volname"), name, QStringLiteral("-fs"), QStringLiteral("APFS"),
                                   QStringLiteral("-type"), QStringLiteral("SPARSE"), QStringLiteral("-srcfolder"),
                                   path(name), path(name + QStringLiteral(".latchkeep"))});
        create.write(VaultKeys::fromRecoveryKey(recoveryKey).bytes.toBase64() + '\n');
        create.closeWriteChannel();
        EXPECT_TRUE(create.waitForFinished(60000));
        EXPECT_EQ(create.exitCode(), 0) << create.readAllStandardError().toStdString();
        writeKeyFile(path(name + QStringLiteral(".latchkeep")), recoveryKey, password, 210000);
        QDir(path(name)).removeRecursively();
        return recoveryKey;
    }
};

TEST_F(Cli, EveryCommandHasHelp)
{
    const QStringList commands{"lock", "open", "close", "remove", "passwd", "open-in-place", "close-in-place"};
    const Run overview = cli({QStringLiteral("--help")});
    EXPECT_EQ(overview.exitCode, ok);
    EXPECT_TRUE(overview.out.contains(QLatin1String("Exit status:")));
    EXPECT_TRUE(overview.out.contains(QLatin1String("  5    wrong password or recovery key")));
    for (const QString &command : commands) {
        SCOPED_TRACE(command.toStdString());
        EXPECT_TRUE(overview.out.contains(QStringLiteral("  ") + command + QLatin1Char(' ')));
        for (const QStringList &arguments : {QStringList{command, QStringLiteral("--help")},
                                             QStringList{QStringLiteral("help"), command}}) {
            const Run run = cli(arguments);
            EXPECT_EQ(run.exitCode, ok);
            EXPECT_TRUE(run.out.startsWith(QStringLiteral("Usage: latchkeep-cli ") + command + QLatin1Char(' ')))
                << run.out.toStdString();
            EXPECT_TRUE(run.err.isEmpty());
        }
    }
}

TEST_F(Cli, WrongCommandLinesAreUsageErrors)
{
    const struct {
        QStringList arguments;
        const char *message;
    } cases[] = {
        {{}, "No command given."},
        {{"frobnicate", "x"}, "Unknown command \"frobnicate\"."},
        {{"lock"}, "lock needs a DIR."},
        {{"open", "a", "b"}, "open takes one ITEM, but got also \"b\"."},
        {{"open", "--bogus", "x"}, "Unknown option \"--bogus\"."},
        {{"lock", "--recovery-key", "x"}, "lock doesn't take --recovery-key."},
        {{"close", "--password-stdin", "x"}, "close doesn't read a password."},
        {{"open", "--force", "x"}, "open doesn't take --force."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arguments.join(QLatin1Char(' ')).toStdString());
        const Run run = cli(c.arguments);
        EXPECT_EQ(run.exitCode, usage);
        EXPECT_TRUE(run.out.isEmpty());
        EXPECT_TRUE(run.err.contains(QLatin1String(c.message))) << run.err.toStdString();
        EXPECT_TRUE(run.err.contains(QLatin1String("Try 'latchkeep-cli --help'.")));
    }
}

// A wrong operand is reported before any password is asked for, naming the
// path: without a terminal, asking first would end in "no terminal" instead.
TEST_F(Cli, WrongTargetsAreReportedBeforeAnyPrompt)
{
    Tree::writeFile(path("plain file"), "x");
    Tree::writeFile(path("stray.latchkeep"), "not an item");
    Tree::writeFile(path("Old.latchkeep"), "not an item either");
    ASSERT_TRUE(QDir().mkpath(path("Folder")));
    ASSERT_TRUE(QFile::link(path("Folder"), path("Shortcut")));
    // A folder beside an item of its name that was never opened in place.
    ASSERT_TRUE(QDir().mkpath(path("Kept")));
    Tree::writeFile(path("Kept/letter.txt"), "a folder of its own");
    Tree::writeFile(path("Kept.latchkeep"), "an item, as far as its name goes");
    const auto q = [](const QString &p) { return QLatin1Char('"') + p + QLatin1Char('"'); };
    const struct {
        QStringList arguments;
        int exitCode;
        QString message;
    } cases[] = {
        {{"lock", path("missing")}, notFound, q(path("missing")) + " doesn't exist."},
        {{"lock", path("Old")}, notFound,
         q(path("Old")) + " doesn't exist. It may be locked already: " + q(path("Old.latchkeep")) + " is there."},
        {{"lock", path("plain file")}, wrongKind, q(path("plain file")) + " isn't a folder: lock takes a folder."},
        // Named as typed: its target is a folder all right.
        {{"lock", path("Shortcut")}, wrongKind,
         q(path("Shortcut")) + " is a link to the folder " + q(path("Folder")) +
             ", not a folder itself: lock the folder where it lies."},
        {{"open", path("missing.latchkeep")}, notFound, q(path("missing.latchkeep")) + " doesn't exist."},
        {{"remove", path("Old")}, notFound,
         q(path("Old")) + " doesn't exist. Did you mean " + q(path("Old.latchkeep")) + "?"},
        {{"passwd", path("Folder")}, wrongKind, q(path("Folder")) + " is a folder, not a LatchKeep item."},
        {{"open-in-place", path("stray.latchkeep")}, wrongKind,
         q(path("stray.latchkeep")) + " isn't a LatchKeep item."},
        {{"open", path("plain file")}, wrongKind, q(path("plain file")) + " isn't a LatchKeep item."},
        {{"remove", "/dev/null"}, wrongKind, "\"/dev/null\" isn't a LatchKeep item."},
        {{"close", path("")}, notFound, "Nothing is mounted at " + q(QDir::cleanPath(path(""))) + "."},
        {{"close-in-place", path("Photos")}, notFound, "Nothing is mounted at " + q(path("Photos")) + "."},
        {{"close-in-place", path("Kept")}, notOpen,
         q(path("Kept")) + " isn't open in place, so there is nothing to close; its item " + q(path("Kept.latchkeep")) +
             " is there as it was."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arguments.join(QLatin1Char(' ')).toStdString());
        const Run run = cli(c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode);
        EXPECT_EQ(run.err, QStringLiteral("latchkeep-cli: ") + c.message + QLatin1Char('\n'));
        EXPECT_TRUE(run.out.isEmpty());
    }
}

TEST_F(Cli, RefusedPasswordsLeaveTheFolderAlone)
{
    Tree::makeSample(path("Photos"));
    const QStringList before = Tree::describe(path("Photos"));
    const struct {
        QStringList arguments;
        QByteArray stdinBytes;
        int exitCode;
        const char *message;
    } cases[] = {
        {{"lock", path("Photos")}, {}, noInput, "There is no terminal to type the password in."},
        {{"lock", "--password-stdin", path("Photos")}, "only once\n", noInput,
         "Standard input ended before the repeated password"},
        {{"lock", "--password-stdin", path("Photos")}, "one\nOne\n", badInput, "The two passwords don't match."},
        {{"lock", "--password-stdin", path("Photos")}, "\n\n", badInput, "Password can't be empty."},
        {{"lock", "--password-stdin", path("Photos")}, "caf\xe9\ncaf\xe9\n", badInput,
         "The password isn't valid UTF-8 text."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        const Run run = cli(c.arguments, c.stdinBytes);
        EXPECT_EQ(run.exitCode, c.exitCode);
        EXPECT_TRUE(run.err.contains(QLatin1String(c.message))) << run.err.toStdString();
        EXPECT_TRUE(run.out.isEmpty());
        EXPECT_EQ(Tree::describe(path("Photos")), before);
        EXPECT_TRUE(leftovers(path("")).isEmpty()) << leftovers(path("")).join(' ').toStdString();
    }
}

// Lock, open with either credential, close, change the password, remove it:
// through the outputs and exit codes a script sees.
TEST_F(Cli, LockOpenChangeAndRemoveRoundTrip)
{
    const QString name = QStringLiteral("-My \"Photos\" ü");
    const QString folder = path(name);
    const QString item = folder + QStringLiteral(".latchkeep");
    Tree::makeSample(folder);
    const QStringList original = Tree::describe(folder);
    const QStringList originalContents = Tree::describe(folder, false);

    const Run locked = cli({"lock", "--password-stdin", "--", folder}, "old pw\nold pw\n");
    ASSERT_EQ(locked.exitCode, ok) << locked.err.toStdString();
    EXPECT_TRUE(recoveryKeyLine.match(locked.out).hasMatch()) << locked.out.toStdString();
    EXPECT_TRUE(locked.err.contains(QLatin1String("Done. Your folder is now protected.")));
    EXPECT_FALSE(locked.err.contains(QLatin1Char('\r'))) << "progress is plain lines off a terminal";
    EXPECT_FALSE(QFileInfo::exists(folder));
    EXPECT_TRUE(QFileInfo::exists(item));
    const QString recoveryKey = locked.out.trimmed();

    // The ~/Vaults the tool made goes with the last volume; one of the
    // user's own stays.
    bool usersOwnVaults = false;
    const auto openAndCheck = [&](const QStringList &arguments, const QByteArray &secret) {
        const Run opened = cli(arguments, secret + '\n');
        ASSERT_EQ(opened.exitCode, ok) << opened.err.toStdString();
        const QString mountPoint = opened.out.chopped(1);
        EXPECT_TRUE(opened.out.endsWith(QLatin1Char('\n')));
        EXPECT_TRUE(mountPoint.startsWith(home() + QStringLiteral("/Vaults/"))) << mountPoint.toStdString();
        EXPECT_TRUE(MountTable::isMountPoint(mountPoint));
        // Contents and links; the modes are the engine's business and are
        // checked on the restored folder below.
        QStringList inside = Tree::describe(mountPoint, false);
        inside.removeIf([](const QString &l) { return l.startsWith(QLatin1String("lost+found")); });
        EXPECT_EQ(inside.join('\n').toStdString(), originalContents.join('\n').toStdString());
        // While it is open nothing else may mount it, and nobody is asked
        // for a password first (there is no terminal here to ask on).
        for (const char *command : {"open", "remove", "open-in-place"}) {
            const Run again = cli({command, "--", item});
            EXPECT_EQ(again.exitCode, alreadyOpen) << command;
            EXPECT_EQ(again.err, "latchkeep-cli: \"" + item + "\" is open already, or another LatchKeep command is "
                                 "working on it: close it first with 'latchkeep-cli close' and its mount point.\n");
        }
        // Closed from inside, as after "cd" there: the command itself must
        // not be what keeps the volume busy.
        const Run closed = cliIn(mountPoint + QStringLiteral("/deep"), {"close", ".."});
        EXPECT_EQ(closed.exitCode, ok) << closed.err.toStdString();
        EXPECT_FALSE(MountTable::isMountPoint(mountPoint));
        EXPECT_EQ(QFileInfo::exists(home() + QStringLiteral("/Vaults")), usersOwnVaults);
    };
    openAndCheck({"open", "--password-stdin", "--", item}, "old pw");

    const Run mismatch = cli({"passwd", "--password-stdin", "--", item}, "old pw\nnew pw\nnew pW\n");
    EXPECT_EQ(mismatch.exitCode, badInput);
    EXPECT_TRUE(mismatch.err.contains(QLatin1String("The two new passwords don't match.")));
    const Run changed = cli({"passwd", "--password-stdin", "--", item}, "old pw\nnew pw\nnew pw\n");
    EXPECT_EQ(changed.exitCode, ok) << changed.err.toStdString();

    const Run refused = cli({"open", "--password-stdin", "--", item}, "old pw\n");
    EXPECT_EQ(refused.exitCode, wrongCredential);
    EXPECT_TRUE(refused.err.endsWith(QStringLiteral("\nlatchkeep-cli: Wrong password.\n"))) << refused.err.toStdString();
    EXPECT_TRUE(refused.out.isEmpty());
    EXPECT_TRUE(mountsBelowRoot().isEmpty());

    usersOwnVaults = true;
    ASSERT_TRUE(QDir().mkpath(home() + QStringLiteral("/Vaults")));
    QFile::setPermissions(home() + QStringLiteral("/Vaults"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    openAndCheck({"open", "--recovery-key", "--password-stdin", "--", item}, recoveryKey.toLower().toUtf8());

    // Something in the way: the engine's text, the documented code, nothing touched.
    ASSERT_TRUE(QDir().mkdir(folder));
    const Run blocked = cli({"remove", "--password-stdin", "--", item}, "new pw\n");
    EXPECT_EQ(blocked.exitCode, alreadyExists);
    EXPECT_TRUE(blocked.err.endsWith("latchkeep-cli: A folder named “" + name +
                                     "” already exists here. Rename or remove it before removing the password.\n"))
        << blocked.err.toStdString();
    const Run relock = cli({"lock", "--password-stdin", "--", folder}, "x\nx\n");
    EXPECT_EQ(relock.exitCode, alreadyExists);
    EXPECT_TRUE(relock.err.contains("“" + name + ".latchkeep” already exists here.")) << relock.err.toStdString();
    EXPECT_TRUE(QDir().rmdir(folder));

    const Run removed = cli({"remove", "--password-stdin", "--", item}, "new pw\n");
    ASSERT_EQ(removed.exitCode, ok) << removed.err.toStdString();
    EXPECT_EQ(removed.out, folder + QLatin1Char('\n'));
    EXPECT_EQ(Tree::describe(folder).join('\n').toStdString(), original.join('\n').toStdString());
    EXPECT_TRUE(leftovers(path("")).isEmpty()) << leftovers(path("")).join(' ').toStdString();
}

TEST_F(Cli, OpenInPlaceCloseAndTidyAfterAnEject)
{
    lockSample(QStringLiteral("Photos"), "pw");
    const QString item = path("Photos.latchkeep");
    const QString mountPath = path("Photos");

    const Run wrong = cli({"open-in-place", "--password-stdin", item}, "nope\n");
    EXPECT_EQ(wrong.exitCode, wrongCredential);
    EXPECT_FALSE(QFileInfo::exists(mountPath));
    EXPECT_FALSE(HiddenFiles::isHidden(item));

    // However it ends, the item shows again and the folder goes. A plain
    // close of the folder is an in-place close too: only detaching would
    // leave an empty folder and the item hidden, as if the data were gone.
    const struct {
        const char *how;
        const char *command;
        bool ejectedElsewhere;
    } ways[] = {
        {"closed in place", "close-in-place", false},
        {"closed like a volume", "close", false},
        {"ejected by someone else", "close-in-place", true},
    };
    for (const auto &way : ways) {
        SCOPED_TRACE(way.how);
        const Run opened = cli({"open-in-place", "--password-stdin", item}, "pw\n");
        ASSERT_EQ(opened.exitCode, ok) << opened.err.toStdString();
        EXPECT_EQ(opened.out, mountPath + QLatin1Char('\n'));
        EXPECT_TRUE(MountTable::isMountPoint(mountPath));
        EXPECT_TRUE(QFileInfo::exists(mountPath + QStringLiteral("/notes.txt")));
        EXPECT_TRUE(HiddenFiles::isHidden(item));

        const Run again = cli({"open", item});
        EXPECT_EQ(again.exitCode, alreadyOpen);
        EXPECT_EQ(again.err, "latchkeep-cli: \"" + item + "\" is open already, in place at \"" + mountPath +
                                 "\": close it first with 'latchkeep-cli close-in-place'.\n");
        const Run folderAsItem = cli({"remove", mountPath});
        EXPECT_EQ(folderAsItem.exitCode, wrongKind);
        EXPECT_TRUE(folderAsItem.err.endsWith("Did you mean \"" + item + "\"?\n")) << folderAsItem.err.toStdString();

        if (way.ejectedElsewhere)
            QProcess::execute(QStringLiteral("fusermount3"), {QStringLiteral("-u"), mountPath});
        const Run closed = cli({way.command, mountPath});
        EXPECT_EQ(closed.exitCode, ok) << closed.err.toStdString();
        EXPECT_FALSE(MountTable::isMountPoint(mountPath));
        EXPECT_FALSE(QFileInfo::exists(mountPath));
        EXPECT_FALSE(HiddenFiles::isHidden(item));
        EXPECT_TRUE(QFileInfo::exists(item));
    }
    // After an eject by someone else the tool's helper winds down on its own.
    waitUntil([&] { return mountsBelowRoot().isEmpty(); }, 10000);
}

// A volume whose filesystem's process was killed closes itself; its close
// then says its last changes may be missing instead of "nothing is mounted",
// and the item opens again with what was written out before.
TEST_F(Cli, CloseOfAVolumeThatEndedByItselfSaysSo)
{
    lockSample(QStringLiteral("Photos"), "pw");
    const QString item = path("Photos.latchkeep");
    const Run opened = cli({"open", "--password-stdin", item}, "pw\n");
    ASSERT_EQ(opened.exitCode, ok) << opened.err.toStdString();
    const QString mountPoint = opened.out.chopped(1);
    Tree::writeFile(mountPoint + QStringLiteral("/saved.txt"), "written out");
    ::sync();
    ASSERT_TRUE(Leftovers::killFilesystemOf(QFile::encodeName(mountPoint).toStdString()));
    waitUntil([&] { return !MountTable::isMountPoint(mountPoint); }, 10000);
    ASSERT_FALSE(MountTable::isMountPoint(mountPoint));

    const Run closed = cli({"close", mountPoint});
    EXPECT_EQ(closed.exitCode, toolFailed);
    EXPECT_TRUE(closed.err.contains(QLatin1String("closed by itself"))) << closed.err.toStdString();
    EXPECT_TRUE(closed.err.contains(QLatin1String("its last changes may be missing"))) << closed.err.toStdString();
    EXPECT_FALSE(closed.err.contains(QLatin1String("()"))) << closed.err.toStdString();
    const Run again = cli({"close", mountPoint});
    EXPECT_EQ(again.exitCode, notFound) << again.err.toStdString();

    const Run reopened = cli({"open", "--password-stdin", item}, "pw\n");
    ASSERT_EQ(reopened.exitCode, ok) << reopened.err.toStdString();
    QFile saved(reopened.out.chopped(1) + QStringLiteral("/saved.txt"));
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), "written out");
    saved.close();
    EXPECT_EQ(cli({"close", reopened.out.chopped(1)}).exitCode, ok);
}

// Closes of one volume at once (a double click, a script and the window):
// the one that came second found the supervisor gone, and said the volume's
// last changes may be missing, though the first had closed it properly.
TEST_F(Cli, ClosesOfOneVolumeAtOnceAllTellTheTruth)
{
    lockSample(QStringLiteral("Photos"), "pw");
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const Run opened = cli({"open", "--password-stdin", path("Photos.latchkeep")}, "pw\n");
        ASSERT_EQ(opened.exitCode, ok) << opened.err.toStdString();
        const QString mountPoint = opened.out.chopped(1);
        std::vector<std::unique_ptr<QProcess>> closes;
        for (int i = 0; i < 3; ++i)
            closes.push_back(startCli({"close", mountPoint}));
        int ejected = 0;
        for (const auto &close : closes) {
            const Run run = finish(*close);
            // Whichever came after the volume was gone finds nothing there.
            EXPECT_TRUE(run.exitCode == ok || run.exitCode == notFound) << run.err.toStdString();
            EXPECT_FALSE(run.err.contains(QLatin1String("may be missing"))) << run.err.toStdString();
            ejected += run.exitCode == ok;
        }
        EXPECT_GE(ejected, 1);
        EXPECT_FALSE(MountTable::isMountPoint(mountPoint));
    }
}

// Killed (power cut, out of memory) while it opens or closes in place, a
// command leaves the item in view: hidden beside no folder it would look
// lost, and the command line keeps no record to show it again from. What
// the disk-image tool finishes after the kill is set right as usual.
TEST_F(Cli, KilledWhileOpeningOrClosingInPlaceLeavesTheItemInView)
{
    lockSample(QStringLiteral("Photos"), "pw");
    const QString item = path("Photos.latchkeep");
    const QString mountPath = path("Photos");
    const QString marker = home() + QStringLiteral("/tool at work");
    // The real tool, held still a moment as it attaches or detaches, after
    // writing its process id where the test waits for it.
    extraEnvironment << QStringLiteral("LATCHKEEP_IMAGE_TOOL=") +
                            writeScript(QStringLiteral("held-image-tool"),
                                        "#!/bin/sh\ncase \"$1\" in attach|detach) echo $$ > '" +
                                            QFile::encodeName(marker) + "'; sleep 1 ;; esac\nexec '" +
                                            QFile::encodeName(imageTool()) + "' \"$@\"\n");
    const auto toolPid = [&] {
        QElapsedTimer waited;
        waited.start();
        for (;;) {
            QFile file(marker);
            const QByteArray text = file.open(QIODevice::ReadOnly) ? file.readAll().trimmed() : QByteArray();
            if (!text.isEmpty() || waited.elapsed() > 20000)
                return text.toInt();
            QThread::msleep(10);
        }
    };
    const auto waitForEnd = [](int pid) {
        // Gone, or a zombie nobody reaps (its parent was the killed command).
        const auto ended = [pid] {
            QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
            return !stat.open(QIODevice::ReadOnly) || stat.readAll().contains(") Z ");
        };
        return waitUntil(ended, 60000);
    };

    const struct {
        const char *when;
        QStringList command;
        QByteArray input;
    } cases[] = {
        {"opening", {"open-in-place", "--password-stdin", item}, "pw\n"},
        {"closing", {"close-in-place", mountPath}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.when);
        if (c.command.first() == QLatin1String("close-in-place")) {
            ASSERT_EQ(cli({"open-in-place", "--password-stdin", item}, "pw\n").exitCode, ok);
        }
        QFile::remove(marker);
        const auto killed = startCli(c.command, c.input);
        const int tool = toolPid();
        ASSERT_GT(tool, 0);
        ::kill(pid_t(killed->processId()), SIGKILL);
        killed->waitForFinished();
        EXPECT_FALSE(HiddenFiles::isHidden(item));
        ASSERT_TRUE(waitForEnd(tool));
        EXPECT_FALSE(HiddenFiles::isHidden(item));

        // Whatever the tool got done, the data is there and closes as usual.
        if (!MountTable::isMountPoint(mountPath)) {
            ASSERT_EQ(cli({"open-in-place", "--password-stdin", item}, "pw\n").exitCode, ok);
        }
        EXPECT_TRUE(QFileInfo::exists(mountPath + QStringLiteral("/notes.txt")));
        const Run closed = cli({"close-in-place", mountPath});
        EXPECT_EQ(closed.exitCode, ok) << closed.err.toStdString();
        EXPECT_FALSE(QFileInfo::exists(mountPath));
        EXPECT_FALSE(HiddenFiles::isHidden(item));
    }
}

// A close while a program has a file open there refuses, names the program
// and leaves everything as it was; --force closes anyway. Opened either way.
TEST_F(Cli, CloseRefusesWhileFilesAreOpenAndNamesThePrograms)
{
    lockSample(QStringLiteral("Photos"), "pw");
    const QString item = path("Photos.latchkeep");
    const struct {
        const char *open;
        const char *close;
    } ways[] = {{"open", "close"}, {"open-in-place", "close-in-place"}};
    for (const auto &way : ways) {
        SCOPED_TRACE(way.open);
        const Run opened = cli({way.open, "--password-stdin", item}, "pw\n");
        ASSERT_EQ(opened.exitCode, ok) << opened.err.toStdString();
        const QString mountPoint = opened.out.trimmed();

        QProcess writer;
        writer.setStandardOutputFile(mountPoint + QStringLiteral("/log"));
        writer.start(QStringLiteral("sleep"), {QStringLiteral("600")});
        ASSERT_TRUE(writer.waitForStarted());
        const Run refused = cli({way.close, mountPoint});
        EXPECT_EQ(refused.exitCode, busy);
        EXPECT_EQ(refused.err.toStdString(),
                  QStringLiteral("latchkeep-cli: \"%1\" is in use: files on it are open.\n"
                                 "Programs using it: sleep (pid %2).\n"
                                 "Quit them, or close their files there, and try again; --force closes it anyway, "
                                 "and their later reads and writes there fail.\n")
                      .arg(mountPoint)
                      .arg(writer.processId())
                      .toStdString());
        EXPECT_TRUE(MountTable::isMountPoint(mountPoint));

        const Run forced = cli({way.close, "--force", mountPoint});
        EXPECT_EQ(forced.exitCode, ok) << forced.err.toStdString();
        EXPECT_FALSE(MountTable::isMountPoint(mountPoint));
        EXPECT_FALSE(HiddenFiles::isHidden(item));
        writer.kill();
        writer.waitForFinished();
    }
}

// The item is complete when the folder can't be deleted: its recovery key
// is printed as after a successful lock, then the error.
TEST_F(Cli, ALockWhoseFolderStaysStillPrintsTheRecoveryKey)
{
    Tree::makeSample(path("Photos"));
    const QString stuck = path("Photos/stuck");
    Tree::writeFile(stuck, "x");
    // Immutable, so that not even root can delete it; undone however the test ends.
    const Leftovers::Immutable immutable(QFile::encodeName(stuck).toStdString());
    if (!immutable.isSet())
        GTEST_SKIP() << Leftovers::Immutable::whyNot();

    const QString item = path("Photos.latchkeep");
    const Run locked = cli({"lock", "--password-stdin", path("Photos")}, "pw\npw\n");
    EXPECT_EQ(locked.exitCode, deleteFailed);
    EXPECT_TRUE(recoveryKeyLine.match(locked.out).hasMatch()) << locked.out.toStdString();
    EXPECT_TRUE(locked.err.endsWith(QStringLiteral("latchkeep-cli: Your data is safe in the vault (%1), but the "
                                                   "original folder “%2” couldn't be deleted. Delete it manually.\n")
                                        .arg(item, path("Photos"))))
        << locked.err.toStdString();

    const Run opened = cli({"open", "--recovery-key", "--password-stdin", item}, locked.out.toUtf8());
    ASSERT_EQ(opened.exitCode, ok) << opened.err.toStdString();
    EXPECT_EQ(cli({"close", opened.out.trimmed()}).exitCode, ok);
}

// A folder that a sync client uploads: one warning line naming the client
// and its folder before the password is asked for, and the lock goes on.
TEST_F(Cli, LockingInsideASyncedFolderWarnsAndGoesOn)
{
    const QString h = home();
    Tree::writeFile(h + "/.local/state/syncthing/config.xml",
                    "<configuration><folder id=\"s\" path=\"" + path("Sync").toUtf8() + "\"/></configuration>");
    Tree::writeFile(h + "/.config/Nextcloud/nextcloud.cfg",
                    "[Accounts]\n0\\Folders\\1\\localPath=" + path("Cloud").toUtf8() + "/\n");
    Tree::writeFile(h + "/.dropbox/info.json", R"({"personal": {"path": ")" + path("Dropbox").toUtf8() + "\"}}");
    const struct {
        const char *folder;
        const char *client; // nullptr: no warning
        const char *synced;
    } cases[] = {
        {"Sync/Photos", "Syncthing", "Sync"},
        {"Cloud/Photos", "Nextcloud", "Cloud"},
        {"Dropbox/Deep/Photos", "Dropbox", "Dropbox"},
        {"Dropbox2/Photos", nullptr, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.folder);
        Tree::makeSample(path(c.folder));
        const Run run = cli({"lock", "--password-stdin", path(c.folder)}, "correct horse\ncorrect horse\n");
        ASSERT_EQ(run.exitCode, ok) << run.err.toStdString();
        EXPECT_TRUE(QFileInfo::exists(path(c.folder) + ".latchkeep"));
        const QString warning = QStringLiteral("latchkeep-cli: warning: %1 syncs \u201C%2\u201D, which holds this folder.")
                                    .arg(QLatin1String(c.client), c.synced ? path(c.synced) : QString());
        if (c.client) {
            EXPECT_TRUE(run.err.startsWith(warning)) << run.err.toStdString();
            EXPECT_EQ(run.err.count(QLatin1String("warning")), 1);
        } else {
            EXPECT_FALSE(run.err.contains(QLatin1String("warning"))) << run.err.toStdString();
        }
    }
}

// Stopping half-way could lose the only copy of the recovery key, or leave a
// half-built image behind: a termination request waits for the end.
TEST_F(Cli, ATerminationRequestLetsTheLockFinish)
{
    Tree::makeSample(path("Photos"));
    const Run run = cli({"lock", "--password-stdin", path("Photos")}, "pw\npw\n", "Checking the folder");
    EXPECT_EQ(run.exitCode, ok) << run.err.toStdString();
    // What it says is what happens: the lock goes on to its end.
    EXPECT_TRUE(run.err.contains("\nlatchkeep-cli: the lock can't stop half-way without putting your files at risk, "
                                 "so it goes on to its end; undo it afterwards with 'latchkeep-cli remove'.\n"))
        << run.err.toStdString();
    EXPECT_TRUE(recoveryKeyLine.match(run.out).hasMatch()) << run.out.toStdString();
    EXPECT_TRUE(QFileInfo::exists(path("Photos.latchkeep")));
    EXPECT_FALSE(QFileInfo::exists(path("Photos")));
}

// Ctrl-C at the terminal goes to every process of the foreground group: the
// tools a command runs must not get it, or the lock the command promised to
// see to its end dies under it half-way (and so does a removal's copy). The
// command decides: while an item is only being unlocked, nothing has changed
// yet, and the Ctrl-C stops it.
TEST_F(Cli, CtrlCAtTheTerminalLetsTheWorkGoOnToItsEndOrStopsAnUnlock)
{
    // The real tool, held still a moment as it starts to make or attach a
    // volume, and saying so on the terminal: the Ctrl-C comes while it runs.
    extraEnvironment << QStringLiteral("LATCHKEEP_IMAGE_TOOL=") +
                            writeScript(QStringLiteral("slow-image-tool"),
                                        "#!/bin/sh\ncase \"$1\" in create|attach) echo \"[tool at work]\" >/dev/tty; "
                                        "sleep 1 ;; esac\nexec '" +
                                            QFile::encodeName(imageTool()) + "' \"$@\"\n");
    Tree::makeSample(path("Photos"));
    const QStringList original = Tree::describe(path("Photos"));

    const TerminalRun locked = cliOnTerminal({"lock", path("Photos")}, {{"Password: ", "pw"},
                                                                        {"Use this weak password? [y/N] ", "y"},
                                                                        {"Repeat password: ", "pw"},
                                                                        {"[tool at work]", "\x03"}});
    ASSERT_EQ(locked.exitCode, ok) << locked.terminal.toStdString();
    EXPECT_TRUE(locked.terminal.contains("so it goes on to its end")) << locked.terminal.toStdString();
    EXPECT_TRUE(QFileInfo(path("Photos.latchkeep")).isFile());
    EXPECT_FALSE(QFileInfo::exists(path("Photos")));

    // Stopped while the volume was being set up: nothing is mounted.
    for (const char *command : {"open", "remove"}) {
        SCOPED_TRACE(command);
        const TerminalRun stopped =
            cliOnTerminal({command, path("Photos.latchkeep")}, {{"Password: ", "pw"}, {"[tool at work]", "\x03"}});
        EXPECT_EQ(stopped.exitCode, interrupted) << stopped.terminal.toStdString();
        EXPECT_TRUE(stopped.terminal.contains("Stopped: the item was not opened.")) << stopped.terminal.toStdString();
        EXPECT_TRUE(mountsBelowRoot().isEmpty());
        EXPECT_TRUE(waitForHelpers().isEmpty());
        EXPECT_FALSE(QFileInfo::exists(path("Photos")));
    }

    // Once the contents are being copied out, a removal goes on to its end.
    extraEnvironment << QStringLiteral("LATCHKEEP_CP=") +
                            writeScript(QStringLiteral("slow-cp"), "#!/bin/sh\necho \"[copy at work]\" >/dev/tty; "
                                                                   "sleep 1\nexec cp \"$@\"\n");
    extraEnvironment.removeFirst();
    const TerminalRun removed =
        cliOnTerminal({"remove", path("Photos.latchkeep")}, {{"Password: ", "pw"}, {"[copy at work]", "\x03"}});
    ASSERT_EQ(removed.exitCode, ok) << removed.terminal.toStdString();
    EXPECT_TRUE(removed.terminal.contains("so it goes on to its end")) << removed.terminal.toStdString();
    EXPECT_EQ(Tree::describe(path("Photos")).join('\n').toStdString(), original.join('\n').toStdString());
    EXPECT_TRUE(leftovers(path("")).isEmpty()) << leftovers(path("")).join(' ').toStdString();
}

// passwd at a terminal: the current password is checked before the new one
// is asked for, and new passwords that differ are typed again (three tries).
// Before, a wrong current password showed only after the new one was typed
// twice, and a mismatch ended the command.
TEST_F(Cli, PasswdChecksTheCurrentPasswordFirstAndAsksAgainAfterAMismatch)
{
    Tree::makeSample(path("Photos"));
    ASSERT_EQ(cli({"lock", "--password-stdin", path("Photos")}, "old pw\nold pw\n").exitCode, ok);
    const QString item = path("Photos.latchkeep");
    const QByteArray strong = "vX7#qLm2-Tr9!pZ";

    const TerminalRun wrong = cliOnTerminal({"passwd", item}, {{"Current password: ", "old pW"}});
    EXPECT_EQ(wrong.exitCode, wrongCredential) << wrong.terminal.toStdString();
    EXPECT_FALSE(wrong.terminal.contains("New password: ")) << wrong.terminal.toStdString();

    const TerminalRun retyped = cliOnTerminal({"passwd", item}, {{"Current password: ", "old pw"},
                                                                 {"New password: ", strong},
                                                                 {"Repeat new password: ", strong + "?"},
                                                                 {"New password: ", strong},
                                                                 {"Repeat new password: ", strong}});
    EXPECT_EQ(retyped.exitCode, ok) << retyped.terminal.toStdString();
    EXPECT_TRUE(retyped.terminal.contains("The two new passwords don't match. Type the new one again."))
        << retyped.terminal.toStdString();
    const Run opened = cli({"open", "--password-stdin", item}, strong + "\n");
    ASSERT_EQ(opened.exitCode, ok) << opened.err.toStdString();
    EXPECT_EQ(cli({"close", opened.out.trimmed()}).exitCode, ok);

    QList<QPair<QByteArray, QByteArray>> threeTimes{{"Current password: ", strong}};
    for (int i = 0; i < 3; ++i)
        threeTimes << qMakePair(QByteArray("New password: "), QByteArray("aB3$") + strong)
                   << qMakePair(QByteArray("Repeat new password: "), QByteArray("aB3%") + strong);
    const TerminalRun mismatched = cliOnTerminal({"passwd", item}, threeTimes);
    EXPECT_EQ(mismatched.exitCode, badInput) << mismatched.terminal.toStdString();
    EXPECT_EQ(mismatched.terminal.count("New password: "), 3) << mismatched.terminal.toStdString();
    EXPECT_EQ(cli({"passwd", "--password-stdin", item}, strong + "\nnext pw\nnext pw\n").exitCode, ok)
        << "the password stayed what it was";
}

// The typed password, and the keys made from it, must reach no core file,
// even for a user who allows core files of any size (desktops collect them
// without asking), and no other program of the user may read the memory.
TEST_F(Cli, NoCoreFileAndNoPeekingIntoTheMemory)
{
    const auto waitFor = [](const std::function<bool()> &condition) { return waitUntil(condition, 10000, 10); };
    const auto procFile = [](const QString &name) {
        QFile file(QStringLiteral("/proc/") + name);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };

    Tree::makeSample(path("Photos"));
    const auto crashing = waitingCli({"lock", "--password-stdin", path("Photos")});
    ASSERT_EQ(crashing->state(), QProcess::Running);
    const QString pid = QString::number(crashing->processId());
    crashing->write("sw0rdfish\n"); // it holds the password while it waits for the repeat
    const QRegularExpression noCore(QStringLiteral("\nMax core file size +0 +0 "));
    EXPECT_TRUE(waitFor([&] { return noCore.match(QString::fromLatin1(procFile(pid + "/limits"))).hasMatch(); }))
        << procFile(pid + "/limits").toStdString();
    ::kill(crashing->processId(), SIGABRT);
    ASSERT_TRUE(crashing->waitForFinished());
    EXPECT_EQ(crashing->exitStatus(), QProcess::CrashExit);
    const QByteArray pattern = procFile(QStringLiteral("sys/kernel/core_pattern")).trimmed();
    if (!pattern.startsWith('|') && !pattern.contains('/')) { // a file in the working folder
        EXPECT_TRUE(QDir(path("")).entryList({"core", "core.*"}, QDir::Files).isEmpty());
    }

    // Undumpable: the kernel gives such a process's /proc files (all but the
    // folder itself) to root, out of reach of the user's other programs. Seen from an unprivileged user
    // (nobody, when the test runs as root) on a folder that one may reach.
    QTemporaryDir reachable;
    ASSERT_TRUE(reachable.isValid());
    const QFile::Permissions open = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                                    QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
    QFile::setPermissions(reachable.path(), open);
    ASSERT_TRUE(QDir(reachable.path()).mkdir(QStringLiteral("Photos")));
    const uint user = ::getuid() == 0 ? 65534 : ::getuid();
    // That user's own runtime directory: the command refuses, at once, one
    // of another user's.
    const QString userRuntime = reachable.filePath(QStringLiteral("run"));
    ASSERT_TRUE(QDir().mkdir(userRuntime));
    ASSERT_EQ(::chown(QFile::encodeName(userRuntime).constData(), user, user), 0);
    QFile::setPermissions(userRuntime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    extraEnvironment << QStringLiteral("XDG_RUNTIME_DIR=") + userRuntime;
    const auto watched = waitingCli({"lock", "--password-stdin", reachable.filePath(QStringLiteral("Photos"))}, user);
    if (watched->state() != QProcess::Running)
        GTEST_SKIP() << "an unprivileged user can't run the built program here";
    const QString watchedPid = QString::number(watched->processId());
    struct stat st = {};
    EXPECT_TRUE(waitFor([&] { return ::stat(qPrintable("/proc/" + watchedPid + "/status"), &st) == 0 && st.st_uid == 0; }))
        << "owner " << st.st_uid;
    EXPECT_TRUE(procFile(watchedPid + "/status").contains("\nUid:\t" + QByteArray::number(user) + '\t'));
    watched->kill();
    watched->waitForFinished();
}

// A lock killed outright, while its new volume is made and filled or while
// it is mounted for the check. Before, its temporary volume stayed mounted
// and readable in the clear under the runtime directory, with its helpers
// and an orphaned copy still running, and its hidden image stayed for good,
// even after a retry. Now everything it started ends with it, and the next
// lock of the folder clears any image it left.
TEST_F(Cli, AKilledLockLeavesNothingRunningAndTheNextLockClearsItsImage)
{
    for (const bool whileChecking : {false, true}) {
        SCOPED_TRACE(whileChecking ? "while its volume is mounted for the check" : "while the volume is made");
        Tree::makeSample(path("Photos"));
        Tree::writeFile(path("Photos/large.bin"), QByteArray(150 * 1000 * 1000, 'L'));
        const QStringList before = Tree::describe(path("Photos"));
        const std::unique_ptr<QProcess> lock = startCli({"lock", "--password-stdin", path("Photos")}, "pw\npw\n");
        QByteArray progress;
        while (lock->state() != QProcess::NotRunning) {
            lock->waitForReadyRead(10);
            progress += lock->readAllStandardError();
            // The check is reported once its volume is mounted. Read from the
            // lock's own words, not looked for among the processes: a look
            // through /proc on a busy machine can take longer than the check.
            if (progress.contains(whileChecking ? "Verifying your data is safe" : "Copying contents")) {
                ::kill(pid_t(lock->processId()), SIGKILL);
                break;
            }
        }
        EXPECT_EQ(finish(*lock).exitCode, -1) << "the lock went by before it could be killed";

        waitUntil([&] { return helpers().isEmpty() && mountsBelowRoot().isEmpty(); }, 20000, 50);
        EXPECT_EQ(helpers(), QList<pid_t>()) << "the volume's helpers and the tools end with the lock";
        EXPECT_EQ(mountsBelowRoot().join(QLatin1Char(' ')).toStdString(), "");
        EXPECT_EQ(Tree::describe(path("Photos")), before);
        // Killed half-way, the image tool removes what it was making; a made
        // image stays until the next lock.
        const qsizetype images =
            QDir(path("")).entryList({QStringLiteral(".LatchKeep-*")}, QDir::Files | QDir::Hidden).size();
        if (whileChecking) {
            EXPECT_EQ(images, 1) << "the killed lock had made its image";
        }

        const Run again = cli({"lock", "--password-stdin", path("Photos")}, "pw\npw\n");
        EXPECT_EQ(again.exitCode, ok) << again.err.toStdString();
        EXPECT_EQ(leftovers(path("")).join(QLatin1Char(' ')).toStdString(), ".Photos.latchkeep.lkkeys Photos.latchkeep");
        QFile::remove(path("Photos.latchkeep"));
        QFile::remove(path(".Photos.latchkeep.lkkeys"));
    }
}

// The real terminal path: prompts on /dev/tty, nothing typed is echoed, the
// progress line is rewritten in place, and only the key reaches stdout.
TEST_F(Cli, TerminalPromptsDoNotEchoAndProgressStaysOnOneLine)
{
    Tree::makeSample(path("Photos"));
    const TerminalRun run = cliOnTerminal({"lock", path("Photos")}, {{"Password: ", "sw0rdfish in the sea"},
                                                                     {"Repeat password: ", "sw0rdfish in the sea"}});
    ASSERT_EQ(run.exitCode, ok) << run.terminal.toStdString();
    EXPECT_FALSE(run.terminal.contains("sw0rdfish"));
    EXPECT_FALSE(run.terminal.contains("weak")) << run.terminal.toStdString();
    EXPECT_TRUE(run.terminal.contains("\r\033[2K[100%] Done. Your folder is now protected.\r\n"))
        << run.terminal.toStdString();
    EXPECT_TRUE(recoveryKeyLine.match(QString::fromLatin1(run.out)).hasMatch()) << run.out.toStdString();
    EXPECT_FALSE(run.terminal.contains(run.out.trimmed()));
    EXPECT_TRUE(run.echoOn);

    // Ctrl-C at a prompt cancels, with the echo back on and nothing locked.
    Tree::makeSample(path("Music"));
    const TerminalRun cancelled = cliOnTerminal({"lock", path("Music")}, {{"Password: ", "\x03"}});
    EXPECT_EQ(cancelled.exitCode, interrupted);
    EXPECT_TRUE(cancelled.terminal.contains("Cancelled.")) << cancelled.terminal.toStdString();
    EXPECT_TRUE(cancelled.echoOn);
    EXPECT_TRUE(QFileInfo(path("Music")).isDir());
    EXPECT_FALSE(QFileInfo::exists(path("Music.latchkeep")));

    // A password that can't be used is refused before it is asked again.
    const TerminalRun empty = cliOnTerminal({"lock", path("Music")}, {{"Password: ", ""}});
    EXPECT_EQ(empty.exitCode, badInput);
    EXPECT_TRUE(empty.terminal.contains("Password can't be empty.")) << empty.terminal.toStdString();
    EXPECT_FALSE(empty.terminal.contains("Repeat"));
    const TerminalRun emptyNew = cliOnTerminal({"passwd", path("Photos.latchkeep")},
                                               {{"Current password: ", "sw0rdfish in the sea"}, {"New password: ", ""}});
    EXPECT_EQ(emptyNew.exitCode, badInput);
    EXPECT_TRUE(emptyNew.terminal.contains("The new password can't be empty.")) << emptyNew.terminal.toStdString();
    EXPECT_FALSE(emptyNew.terminal.contains("Repeat"));

    // A weak one is said so, as the window says it, and asked about once
    // more; anything but yes uses nothing. The answer is echoed.
    const TerminalRun weak = cliOnTerminal({"lock", path("Music")},
                                           {{"Password: ", "abc"}, {"Use this weak password? [y/N] ", "n"}});
    EXPECT_EQ(weak.exitCode, badInput);
    EXPECT_TRUE(weak.terminal.contains("warning: this password is weak. It is shorter than 8 characters."))
        << weak.terminal.toStdString();
    EXPECT_TRUE(weak.terminal.contains("Not used: choose a stronger password")) << weak.terminal.toStdString();
    EXPECT_FALSE(weak.terminal.contains("Repeat"));
    EXPECT_FALSE(weak.terminal.contains("abc"));
    EXPECT_TRUE(QFileInfo(path("Music")).isDir());
    const TerminalRun weakNew = cliOnTerminal({"passwd", path("Photos.latchkeep")},
                                              {{"Current password: ", "sw0rdfish in the sea"},
                                               {"New password: ", "password"},
                                               {"Use this weak password? [y/N] ", "yes"},
                                               {"Repeat new password: ", "password"}});
    EXPECT_EQ(weakNew.exitCode, ok) << weakNew.terminal.toStdString();
    EXPECT_TRUE(weakNew.terminal.contains("it is based on a dictionary word.")) << weakNew.terminal.toStdString();
    // From a script: the warning alone.
    const Run scripted = cli({"lock", "--password-stdin", path("Music")}, "abc\nabc\n");
    EXPECT_EQ(scripted.exitCode, ok) << scripted.err.toStdString();
    EXPECT_TRUE(scripted.err.startsWith(QStringLiteral("latchkeep-cli: warning: this password is weak."))) << scripted.err.toStdString();
}

// One command at a time per item: a second one, from another process, is
// refused at once and changes nothing, and the first one ends as if alone.
// Before, two password changes at once both reported success and only the
// last password worked.
TEST_F(Cli, ASecondCommandOnABusyItemIsRefusedAtOnce)
{
    const QString recoveryKey = lockSample(QStringLiteral("Photos"), "pw");
    const QString item = path("Photos.latchkeep");
    // The most stretching a key file may ask for, so that the first change
    // is still at work while the others come.
    writeKeyFile(item, recoveryKey, QStringLiteral("pw"), 2100000);

    const std::unique_ptr<QProcess> first = startCli({"passwd", "--password-stdin", item}, "pw\nfirst\nfirst\n");
    QElapsedTimer waited;
    waited.start();
    bool ended = false;
    while (!operationUnderWay(runtimeDir()) && !(ended = first->waitForFinished(1)) && waited.elapsed() < 60000) {
    }
    ASSERT_FALSE(ended) << "the first change ended before the others could come";
    // Held still while the others try, whatever the machine's load.
    ::kill(pid_t(first->processId()), SIGSTOP);
    struct Resume {
        QProcess &process;
        ~Resume() { ::kill(pid_t(process.processId()), SIGCONT); }
    } resume{*first};
    const QByteArray heldKeyFile = [&] {
        QFile f(KeyStore::keyFilePath(item));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();

    const struct {
        QStringList arguments;
        QByteArray stdinBytes;
    } seconds[] = {
        {{"passwd", "--password-stdin", item}, "pw\nsecond\nsecond\n"},
        {{"remove", "--password-stdin", item}, "pw\n"},
        {{"open", "--password-stdin", item}, "pw\n"},
        {{"open-in-place", "--recovery-key", "--password-stdin", item}, recoveryKey.toUtf8() + '\n'},
    };
    const QStringList beside = QDir(path("")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const auto &second : seconds) {
        SCOPED_TRACE(second.arguments.join(' ').toStdString());
        const Run run = cli(second.arguments, second.stdinBytes);
        EXPECT_EQ(run.exitCode, inProgress);
        EXPECT_TRUE(run.err.endsWith(QStringLiteral("latchkeep-cli: LatchKeep is already working on “Photos” in "
                                                    "another window or command. Try again once that is done.\n")))
            << run.err.toStdString();
        EXPECT_TRUE(run.out.isEmpty());
        EXPECT_EQ(QDir(path("")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), beside);
        QFile now(KeyStore::keyFilePath(item));
        EXPECT_EQ(now.open(QIODevice::ReadOnly) ? now.readAll() : QByteArray(), heldKeyFile);
        EXPECT_TRUE(mountsBelowRoot().isEmpty());
    }

    ::kill(pid_t(first->processId()), SIGCONT);
    const Run changed = finish(*first);
    EXPECT_EQ(changed.exitCode, ok) << changed.err.toStdString();
    const Run opened = cli({"open", "--password-stdin", item}, "first\n");
    ASSERT_EQ(opened.exitCode, ok) << opened.err.toStdString();
    EXPECT_EQ(cli({"close", opened.out.trimmed()}).exitCode, ok);
    EXPECT_EQ(cli({"open", "--password-stdin", item}, "second\n").exitCode, wrongCredential);
}

// A removal killed half-way leaves the item whole and no folder that looks
// like the whole one, at most a hidden one, which the next removal clears.
TEST_F(Cli, AKilledRemovalLeavesTheItemWholeAndTheNextOneClearsUp)
{
    Tree::makeSample(path("Photos"));
    // Enough small files that the copy out is still under way when it dies.
    for (int i = 0; i < 1500; ++i)
        Tree::writeFile(path("Photos/many/%1.txt").arg(i), QByteArray::number(i));
    const QStringList original = Tree::describe(path("Photos"));
    const Run locked = cli({"lock", "--password-stdin", path("Photos")}, "pw\npw\n");
    ASSERT_EQ(locked.exitCode, ok) << locked.err.toStdString();
    const QString item = path("Photos.latchkeep");
    const auto digest = [](const QString &file) {
        QFile f(file);
        return f.open(QIODevice::ReadOnly) ? QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256)
                                           : QByteArray();
    };
    const QByteArray keyFileDigest = digest(KeyStore::keyFilePath(item));

    const Run killed = cli({"remove", "--password-stdin", item}, "pw\n", "Extracting contents", SIGKILL);
    EXPECT_EQ(killed.exitCode, -1) << killed.err.toStdString();
    // The dead command's volume goes by itself, with everything that served it.
    EXPECT_TRUE(waitForHelpers().isEmpty()) << "the dead command's volume outlived it";
    EXPECT_FALSE(QFileInfo::exists(path("Photos")));
    const QStringList hidden = QDir(path("")).entryList({QStringLiteral(".LatchKeep-*")}, QDir::AllEntries | QDir::Hidden);
    EXPECT_LE(hidden.size(), 1) << hidden.join(' ').toStdString();
    for (const QString &name : hidden)
        EXPECT_TRUE(QFileInfo(path(name)).isDir()) << name.toStdString();
    // Whole: it was only read from (its volume's own bookkeeping aside), its
    // key file is as it was, and all of it comes out next time.
    EXPECT_TRUE(QFileInfo(item).isFile());
    EXPECT_EQ(digest(KeyStore::keyFilePath(item)), keyFileDigest);
    // The hidden folder is a copy in the clear: it must not wait for a
    // removal of this item that may never come. Any lock clears it, as does
    // the next start of the window.
    Tree::makeSample(path("elsewhere/Other"));
    ASSERT_EQ(cli({"lock", "--password-stdin", path("elsewhere/Other")}, "pw\npw\n").exitCode, ok);
    EXPECT_TRUE(QDir(path("")).entryList({QStringLiteral(".LatchKeep-*")}, QDir::AllEntries | QDir::Hidden).isEmpty())
        << "the dead removal's copy in the clear is still there";

    const Run removed = cli({"remove", "--password-stdin", item}, "pw\n");
    ASSERT_EQ(removed.exitCode, ok) << removed.err.toStdString();
    EXPECT_EQ(Tree::describe(path("Photos")).join('\n').toStdString(), original.join('\n').toStdString());
    EXPECT_TRUE(leftovers(path("")).isEmpty()) << leftovers(path("")).join(' ').toStdString();
    EXPECT_TRUE(QDir(path("")).entryList({QStringLiteral(".LatchKeep-*")}, QDir::AllEntries | QDir::Hidden).isEmpty());
}

// A key file that is gone or damaged is named, with the way back in; a
// recovery key that doesn't fit is not called a wrong password.
// An item made before headers held the password has only its key file to
// go from the password to its key: trouble with the key file is named.
TEST_F(Cli, KeyFileTroubleIsNamedAndWrongRecoveryKeysAreSaidSo)
{
    const QString recoveryKey = lockLegacySample(QStringLiteral("Photos"), QStringLiteral("pw"));
    const QString item = path("Photos.latchkeep");
    const QString keyFile = KeyStore::keyFilePath(item);
    const QString otherKey = Base32::encodeGrouped(SecureRandom::bytes(20), 4);
    const struct {
        const char *what;
        std::function<void()> damage;
        QStringList flags;
        QByteArray secret;
        int exitCode;
        QString message;
    } cases[] = {
        {"key file missing", [&] { QFile::remove(keyFile); }, {}, "pw", keyFileProblem,
         "The key file next to the item is missing: use your recovery key to get back in.\nThe key file would be “" +
             keyFile + "”"},
        {"key file not a record", [&] { Tree::writeFile(keyFile, "{\"version\":"); }, {}, "pw", keyFileProblem,
         "The key file is unreadable: use your recovery key to get back in.\nThe key file is “" + keyFile + "”."},
        // It would otherwise keep the command busy for hours, deaf to signals.
        {"absurd iteration count",
         [&] {
             writeKeyFile(item, recoveryKey, QStringLiteral("pw"), 1000);
             QFile f(keyFile);
             ASSERT_TRUE(f.open(QIODevice::ReadOnly));
             const QByteArray json = f.readAll().replace("\"iterations\":1000,", "\"iterations\":2000000000,");
             f.close();
             Tree::writeFile(keyFile, json);
         },
         {}, "pw", keyFileProblem,
         "The key file is unreadable: use your recovery key to get back in.\nThe key file is “" + keyFile + "”."},
        {"wrong recovery key", [] {}, {"--recovery-key"}, otherKey.toUtf8(), wrongCredential,
         "Wrong recovery key: can't open the vault."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        c.damage();
        for (const QString &command : {QStringLiteral("open"), QStringLiteral("open-in-place"), QStringLiteral("remove")}) {
            SCOPED_TRACE(command.toStdString());
            const Run run = cli(QStringList{command} + c.flags + QStringList{"--password-stdin", item}, c.secret + '\n');
            EXPECT_EQ(run.exitCode, c.exitCode);
            EXPECT_TRUE(run.err.contains(c.message)) << run.err.toStdString();
            EXPECT_TRUE(mountsBelowRoot().isEmpty());
            EXPECT_FALSE(QFileInfo::exists(path("Photos")));
        }
        // The recovery key still opens it.
        const Run opened = cli({"open", "--recovery-key", "--password-stdin", item}, recoveryKey.toUtf8() + '\n');
        ASSERT_EQ(opened.exitCode, ok) << opened.err.toStdString();
        EXPECT_EQ(cli({"close", opened.out.trimmed()}).exitCode, ok);
        writeKeyFile(item, recoveryKey, QStringLiteral("pw"), 210000);
    }

    // Its next change of password gives its header the password too: then
    // it opens without its key file, and the key file is written again.
    const Run changed = cli({"passwd", "--password-stdin", item}, "pw\nnew\nnew\n");
    ASSERT_EQ(changed.exitCode, ok) << changed.err.toStdString();
    QFile::remove(keyFile);
    const Run opened = cli({"open", "--password-stdin", item}, "new\n");
    ASSERT_EQ(opened.exitCode, ok) << opened.err.toStdString();
    EXPECT_TRUE(opened.err.contains("a new key file")) << opened.err.toStdString();
    EXPECT_EQ(cli({"close", opened.out.trimmed()}).exitCode, ok);
    EXPECT_TRUE(QFileInfo::exists(keyFile));
}

// A folder name that can't be used is said so before anything is asked or
// made: one that isn't UTF-8 (a look-alike is all a command line can name),
// one too long for its item's key file to be named after it.
TEST_F(Cli, FolderNamesThatCantBeUsedAreSaidSo)
{
    const QByteArray latin1 = QFile::encodeName(path("caf")) + "\xe9";
    ASSERT_EQ(::mkdir(latin1.constData(), 0755), 0);
    struct Remove {
        QByteArray dir;
        ~Remove() { ::rmdir(dir.constData()); }
    } remove{latin1};
    const QString tooLong = QString(240, QLatin1Char('n'));
    ASSERT_TRUE(QDir().mkdir(path(tooLong)));

    const struct {
        QString folder;
        QString message;
    } cases[] = {
        {QFile::decodeName(latin1), "The name of “" + QFile::decodeName(latin1) + "” isn't valid UTF-8 text"},
        {path(tooLong), "The name “" + tooLong + "” is too long to lock"},
    };
    for (const auto &c : cases) {
        const Run run = cli({"lock", "--password-stdin", c.folder}, "pw\npw\n");
        EXPECT_EQ(run.exitCode, badInput);
        EXPECT_TRUE(run.err.contains(c.message)) << run.err.toStdString();
        EXPECT_TRUE(leftovers(path("")).isEmpty()) << leftovers(path("")).join(' ').toStdString();
    }
}

} // namespace
