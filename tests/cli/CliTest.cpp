#include "CliHarness.h"

#include "HiddenFiles.h"
#include "MountTable.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>

namespace {

// Exit codes as documented in `latchkeep-cli --help`; scripts rely on them.
constexpr int ok = 0, usage = 2, noInput = 3, badInput = 4, wrongCredential = 5, keyFileProblem = 6,
              notFound = 7, alreadyExists = 8, deleteFailed = 13, interrupted = 130;

const QRegularExpression recoveryKeyLine(QStringLiteral("^[A-Z2-7]{4}(-[A-Z2-7]{4}){7}\n$"));

QStringList leftovers(const QString &dir)
{
    // Items, temporary images and key files: none may survive a refused command.
    return QDir(dir).entryList({QStringLiteral("*.latchkeep"), QStringLiteral(".LatchKeep-*"),
                                QStringLiteral("*.lkkeys")},
                               QDir::Files | QDir::Hidden);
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

// A missing operand is reported before any password is asked for: without a
// terminal, asking first would end in "no terminal" instead.
TEST_F(Cli, MissingTargetsAreReportedBeforeAnyPrompt)
{
    Tree::writeFile(path("plain file"), "x");
    const QString missing = path("missing.latchkeep");
    const struct {
        QStringList arguments;
        QString message;
    } cases[] = {
        {{"lock", path("missing")}, "The selected item no longer exists."},
        {{"lock", path("plain file")}, "The selected item isn't a folder."},
        {{"open", missing}, "The selected item no longer exists."},
        {{"remove", missing}, "The selected item no longer exists."},
        {{"passwd", missing}, "The selected item no longer exists."},
        {{"open-in-place", missing}, "The selected item no longer exists."},
        {{"close", path("")}, "Nothing is mounted at \"" + QDir::cleanPath(path("")) + "\"."},
        {{"close-in-place", path("Photos")}, "Nothing is mounted at \"" + path("Photos") + "\"."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arguments.join(QLatin1Char(' ')).toStdString());
        const Run run = cli(c.arguments);
        EXPECT_EQ(run.exitCode, notFound);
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
        const Run closed = cli({"close", mountPoint});
        EXPECT_EQ(closed.exitCode, ok) << closed.err.toStdString();
        EXPECT_FALSE(MountTable::isMountPoint(mountPoint));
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

    openAndCheck({"open", "--recovery-key", "--password-stdin", "--", item}, recoveryKey.toLower().toUtf8());

    // Something in the way: the engine's text, the documented code, nothing touched.
    ASSERT_TRUE(QDir().mkdir(folder));
    const Run blocked = cli({"remove", "--password-stdin", "--", item}, "new pw\n");
    EXPECT_EQ(blocked.exitCode, alreadyExists);
    EXPECT_TRUE(blocked.err.endsWith("latchkeep-cli: A folder named \"" + name +
                                     "\" already exists here. Rename or remove it before removing the password.\n"))
        << blocked.err.toStdString();
    const Run relock = cli({"lock", "--password-stdin", "--", folder}, "x\nx\n");
    EXPECT_EQ(relock.exitCode, alreadyExists);
    EXPECT_TRUE(relock.err.contains("\"" + name + ".latchkeep\" already exists here.")) << relock.err.toStdString();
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

    for (const bool ejectedElsewhere : {false, true}) {
        SCOPED_TRACE(ejectedElsewhere ? "ejected by someone else" : "closed");
        const Run opened = cli({"open-in-place", "--password-stdin", item}, "pw\n");
        ASSERT_EQ(opened.exitCode, ok) << opened.err.toStdString();
        EXPECT_EQ(opened.out, mountPath + QLatin1Char('\n'));
        EXPECT_TRUE(MountTable::isMountPoint(mountPath));
        EXPECT_TRUE(QFileInfo::exists(mountPath + QStringLiteral("/notes.txt")));
        EXPECT_TRUE(HiddenFiles::isHidden(item));

        if (ejectedElsewhere)
            QProcess::execute(QStringLiteral("fusermount3"), {QStringLiteral("-u"), mountPath});
        const Run closed = cli({"close-in-place", mountPath});
        EXPECT_EQ(closed.exitCode, ok) << closed.err.toStdString();
        EXPECT_FALSE(MountTable::isMountPoint(mountPath));
        EXPECT_FALSE(QFileInfo::exists(mountPath));
        EXPECT_FALSE(HiddenFiles::isHidden(item));
        EXPECT_TRUE(QFileInfo::exists(item));
    }
    // After an eject by someone else the tool's helper winds down on its own.
    QElapsedTimer waited;
    waited.start();
    while (!mountsBelowRoot().isEmpty() && waited.elapsed() < 10000)
        QThread::msleep(20);
}

// The item is complete when the folder can't be deleted: its recovery key
// is printed as after a successful lock, then the error.
TEST_F(Cli, ALockWhoseFolderStaysStillPrintsTheRecoveryKey)
{
    Tree::makeSample(path("Photos"));
    const QString stuck = path("Photos/stuck");
    Tree::writeFile(stuck, "x");
    // Immutable, so that not even root can delete it; undone however the test ends.
    if (QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("+i"), stuck}) != 0)
        GTEST_SKIP() << "this file system has no immutable flag";
    struct Unstick {
        QString file;
        ~Unstick() { QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("-i"), file}); }
    } unstick{stuck};

    const QString item = path("Photos.latchkeep");
    const Run locked = cli({"lock", "--password-stdin", path("Photos")}, "pw\npw\n");
    EXPECT_EQ(locked.exitCode, deleteFailed);
    EXPECT_TRUE(recoveryKeyLine.match(locked.out).hasMatch()) << locked.out.toStdString();
    EXPECT_TRUE(locked.err.endsWith(QStringLiteral("latchkeep-cli: Your data is safe in the vault (%1), but the "
                                                   "original folder \"%2\" couldn't be deleted. Delete it manually.\n")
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
        const Run run = cli({"lock", "--password-stdin", path(c.folder)}, "pw\npw\n");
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
    EXPECT_TRUE(run.err.contains(QLatin1String("finishing the current step first"))) << run.err.toStdString();
    EXPECT_TRUE(recoveryKeyLine.match(run.out).hasMatch()) << run.out.toStdString();
    EXPECT_TRUE(QFileInfo::exists(path("Photos.latchkeep")));
    EXPECT_FALSE(QFileInfo::exists(path("Photos")));
}

// The real terminal path: prompts on /dev/tty, nothing typed is echoed, the
// progress line is rewritten in place, and only the key reaches stdout.
TEST_F(Cli, TerminalPromptsDoNotEchoAndProgressStaysOnOneLine)
{
    Tree::makeSample(path("Photos"));
    const TerminalRun run = cliOnTerminal({"lock", path("Photos")},
                                          {{"Password: ", "sw0rdfish"}, {"Repeat password: ", "sw0rdfish"}});
    ASSERT_EQ(run.exitCode, ok) << run.terminal.toStdString();
    EXPECT_FALSE(run.terminal.contains("sw0rdfish"));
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

    // The key file's absence is only found after all three secrets were read.
    Tree::writeFile(path("stray.latchkeep"), "not an item");
    const TerminalRun stray = cliOnTerminal(
        {"passwd", path("stray.latchkeep")},
        {{"Current password: ", "a"}, {"New password: ", "b"}, {"Repeat new password: ", "b"}});
    EXPECT_EQ(stray.exitCode, keyFileProblem);
    EXPECT_TRUE(stray.terminal.contains("The key file next to the item is missing"));
}

} // namespace
