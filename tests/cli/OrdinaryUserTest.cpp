// The command line as an ordinary user meets it: files of their own only,
// permissions that hold, and a clumsy or unlucky moment (a file deleted, a
// folder swapped, a crash) that must never cost them data.

#include "CliHarness.h"

#include "HiddenFiles.h"
#include "Leftovers.h"
#include "MountTable.h"
#include "RecoveryKey.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <memory>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int ok = 0, notFound = 7, toolFailed = 11, deleteFailed = 13, wrongKind = 16, notOpen = 19, interrupted = 130;

// Moves target away (to "<target>.moved") and replacement into its place the
// moment the first entry inside target is deleted, as a sync client or a
// user might, in the middle of whatever deletes it.
class SwapOnFirstDeletion {
public:
    SwapOnFirstDeletion(const QString &target, const QString &replacement)
        : m_target(QFile::encodeName(target)), m_replacement(QFile::encodeName(replacement))
    {
        m_inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (m_inotify < 0 || ::inotify_add_watch(m_inotify, m_target.constData(), IN_DELETE) < 0 ||
            ::pipe2(m_stop, O_CLOEXEC) != 0)
            ADD_FAILURE() << "couldn't watch " << m_target.constData();
        m_thread = std::thread([this] { watch(); });
    }
    ~SwapOnFirstDeletion()
    {
        [[maybe_unused]] const ssize_t n = ::write(m_stop[1], "x", 1);
        m_thread.join();
        for (const int fd : {m_inotify, m_stop[0], m_stop[1]})
            ::close(fd);
    }
    // How many entries the moved folder still had right after the swap: more
    // than none, and the swap came in the middle of the deletion. -1 before.
    int leftWhenSwapped() const { return m_left; }

private:
    void watch()
    {
        pollfd fds[2] = {{m_inotify, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
        if (::poll(fds, 2, 120000) <= 0 || !(fds[0].revents & POLLIN))
            return;
        const QByteArray moved = m_target + ".moved";
        if (::rename(m_target.constData(), moved.constData()) != 0 ||
            ::rename(m_replacement.constData(), m_target.constData()) != 0)
            return;
        m_left = int(QDir(QFile::decodeName(moved)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size());
    }

    QByteArray m_target, m_replacement;
    int m_inotify = -1;
    int m_stop[2] = {-1, -1};
    std::atomic<int> m_left = -1;
    std::thread m_thread;
};

class UserCli : public CliTest {
protected:
    void SetUp() override
    {
        CliTest::SetUp();
        runAsOrdinaryUser();
    }

    // Locks a sample folder with the password "pw"; keeps its recovery key.
    void lockSample(const QString &name)
    {
        Tree::makeSample(path(name));
        giveToUser(path(name));
        const Run run = cli({"lock", "--password-stdin", "--", path(name)}, "pw\npw\n");
        ASSERT_EQ(run.exitCode, ok) << run.err.toStdString();
        m_recoveryKey = run.out.trimmed();
    }
    // The mount point (or folder) a command printed.
    static QString printed(const Run &run) { return run.out.trimmed(); }

    QByteArray readAsUser(const QString &file) const { return asUser("/bin/cat", {file}).out.toUtf8(); }
    void writeAsUser(const QString &file, const QByteArray &content) const
    {
        EXPECT_EQ(asUser("/bin/sh", {"-c", "cat > \"$1\" && sync", "sh", file}, content).exitCode, 0);
    }
    QString userId() const { return QString::number(ordinaryUser().value_or(::getuid())); }
    QString groupId() const { return QString::number(ordinaryUser().value_or(::getgid())); }

    QString m_recoveryKey;
};

// A folder on a file system that refuses renameat2's RENAME_NOREPLACE
// (sshfs, NFS, some FUSE file systems: fuse2fs here, on a plain image of the
// user's). The lock did all its work and failed at its very last step,
// "Final rename failed. Invalid argument", and a removal of the password
// likewise; both now name their result without that flag, still replacing
// nothing.
TEST_F(UserCli, AFolderOnAFileSystemWithoutNoReplaceRenamesLocksAndComesBack)
{
    const QString image = path("plain.img");
    const QString disk = path("disk");
    const QString owner = userId() + QLatin1Char(':') + groupId();
    ASSERT_EQ(asUser("/usr/bin/truncate", {"-s", "400M", image}).exitCode, ok);
    const Run made = asUser("/sbin/mkfs.ext4", {"-q", "-F", "-E", "root_owner=" + owner, image});
    ASSERT_EQ(made.exitCode, ok) << made.err.toStdString();
    ASSERT_EQ(asUser("/bin/mkdir", {disk}).exitCode, ok);
    const Run mounted = asUser(QStringLiteral("fuse2fs"), {image, disk});
    if (mounted.exitCode != ok)
        GTEST_SKIP() << "fuse2fs can't mount here: " << mounted.err.toStdString();
    ASSERT_EQ(asUser("/bin/sh", {"-c", "mkdir \"$1\"/Photos && echo kept > \"$1\"/Photos/notes.txt", "sh", disk})
                  .exitCode,
              ok);

    const Run locked = cli({"lock", "--password-stdin", disk + QStringLiteral("/Photos")}, "pw\npw\n");
    EXPECT_EQ(locked.exitCode, ok) << locked.err.toStdString();
    const Run removed = cli({"remove", "--password-stdin", disk + QStringLiteral("/Photos.latchkeep")}, "pw\n");
    EXPECT_EQ(removed.exitCode, ok) << removed.err.toStdString();
    EXPECT_EQ(readAsUser(disk + QStringLiteral("/Photos/notes.txt")), "kept\n");
    EXPECT_EQ(asUser("/bin/ls", {"-A", disk}).out, QStringLiteral("Photos\nlost+found\n"));
    EXPECT_EQ(asUser(QStringLiteral("fusermount3"), {"-u", disk}).exitCode, ok);
}

// The folders that must never become an item. "lock $HOME" was accepted
// wherever the user could write the home's parent: the home folder became
// an item, and the next opening failed ("Couldn't create …/Vaults"), as
// everything else in the session would. Each is refused before the password
// is asked for, with the reason, and nothing is made.
TEST_F(UserCli, FoldersThatMustNeverBeLockedAreRefusedWithTheReason)
{
    // A home whose parent the user may write, as on many machines.
    const QString home = path("me");
    for (const char *sub : {"/Vaults", "/.config", "/.local/state", "/Documents"})
        QDir().mkpath(home + QString::fromLatin1(sub));
    giveToUser(home);
    extraEnvironment << QStringLiteral("HOME=") + home;
    const struct {
        QString folder;
        const char *says;
    } cases[] = {
        {QStringLiteral("/"), "“/” is the whole system, not a folder to lock."},
        {home, "is your home folder"},
        {home + QStringLiteral("/"), "is your home folder"},
        {path(""), "holds your home folder"},
        {home + QStringLiteral("/Vaults"), "is where LatchKeep opens items"},
        {home + QStringLiteral("/.config"), "holds LatchKeep's own files (its settings"},
        {home + QStringLiteral("/.local"), "holds LatchKeep's own files (its notes of unfinished work"},
        {runtimeDir(), "holds LatchKeep's own files (its files for the volumes open right now"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.folder.toStdString());
        const Run run = cli({"lock", "--password-stdin", c.folder}, "pw\npw\n");
        EXPECT_EQ(run.exitCode, wrongKind) << run.err.toStdString();
        EXPECT_TRUE(run.err.contains(QString::fromUtf8(c.says))) << run.err.toStdString();
    }
    EXPECT_TRUE(QDir(path("")).entryList({"*.latchkeep", ".LatchKeep-*"}, QDir::Files | QDir::Hidden).isEmpty());
    EXPECT_TRUE(QFileInfo(home).isDir());
    // What lies inside the home is the user's to lock.
    const Run inside = cli({"lock", "--password-stdin", home + QStringLiteral("/Documents")}, "pw\npw\n");
    EXPECT_EQ(inside.exitCode, ok) << inside.err.toStdString();
}

// XDG_RUNTIME_DIR still naming another user's folder, as after su: every
// command says so at once, before any prompt. Before, close said "Couldn't
// eject the volume." of a place where nothing was mounted.
TEST_F(UserCli, AnotherUsersRuntimeDirectoryIsSaidAsSuch)
{
    if (!ordinaryUser())
        GTEST_SKIP() << "needs root, to give the runtime directory to another user than the one running the CLI";
    const QString theirs = path("run-of-root");
    ASSERT_TRUE(QDir().mkpath(theirs));  // root's, as the test is
    extraEnvironment << QStringLiteral("XDG_RUNTIME_DIR=") + theirs;
    Tree::makeSample(path("Photos"));
    giveToUser(path("Photos"));
    for (const QStringList &arguments : {QStringList{"close", path("Vaults/Photos")}, QStringList{"lock", path("Photos")},
                                         QStringList{"close-in-place", path("Photos")}}) {
        SCOPED_TRACE(arguments.join(' ').toStdString());
        const Run run = cli(arguments);
        EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();
        EXPECT_EQ(run.err, "latchkeep-cli: Couldn't create the runtime directory \u201c" + theirs +
                               "/latchkeep\u201d: Permission denied. XDG_RUNTIME_DIR (" + theirs +
                               ") is another user account's folder, as after su or sudo without a login of this "
                               "user's own: log in as this user, or unset XDG_RUNTIME_DIR.\n");
    }
    EXPECT_TRUE(QFileInfo(path("Photos")).isDir());
}

// A folder whose parent the user can't write can't become an item there.
// Before, both passwords were asked for and the lock failed at 30 % naming
// its hidden image ("Couldn't create …/.LatchKeep-Stuck-<UUID>.sparseimage:
// Permission denied"). Now it is refused before any prompt (here there is
// no terminal, which asking would have hit), naming the folder that can't
// be written, and nothing is made.
TEST_F(UserCli, AFolderInAPlaceTheUserCantWriteIsRefusedBeforeThePassword)
{
    ASSERT_TRUE(QDir().mkpath(path("shared/Stuck")));
    Tree::writeFile(path("shared/Stuck/a.txt"), "a");
    giveToUser(path("shared"));
    ASSERT_TRUE(QFile::setPermissions(path("shared"), QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup |
                                                          QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther));
    const Run run = cli({"lock", path("shared/Stuck")});
    EXPECT_EQ(run.exitCode, toolFailed) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains("The folder \u201c" + path("shared") + "\u201d that holds it can't be written to"))
        << run.err.toStdString();
    EXPECT_FALSE(run.err.contains(".LatchKeep-")) << run.err.toStdString();
    EXPECT_EQ(QDir(path("shared")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{"Stuck"});
    QFile::setPermissions(path("shared"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// A folder moved away and another of the same name put in its place while
// the lock deletes the original (a sync client's or a user's "mv F F.moved;
// mv new F"). The lock went on deleting by path, and took 29 to 98 % of the
// new folder's files with it. Now it deletes only through the folders it
// held from before the copy: the new folder is never entered, whether the
// swap is of the folder itself or of a folder inside, and the lock says what
// happened; the item holds everything.
TEST_F(UserCli, AFolderSwappedDuringTheDeletionIsNeverEntered)
{
    const struct {
        const char *how;
        const char *swapped;  // below the folder being locked
        const char *says;
    } ways[] = {
        {"the folder itself", "", "was moved or replaced while it was being locked"},
        {"a folder inside", "/inner", "appeared or changed while it was being locked"},
    };
    constexpr int files = 3000;
    for (const auto &way : ways) {
        SCOPED_TRACE(way.how);
        bool swappedMidway = false;
        // A swap that comes after the deletion is over shows nothing: tried
        // again, a few times at most.
        for (int attempt = 0; attempt < 4 && !swappedMidway; ++attempt) {
            QDir(path("")).removeRecursively();
            const QString folder = path("Sync");
            const QString target = folder + QString::fromLatin1(way.swapped);
            const QString replacement = path("Replacement");
            QDir().mkpath(target);
            QDir().mkpath(replacement);
            for (int i = 0; i < files; ++i) {
                const QString name = QStringLiteral("/file%1.txt").arg(i, 4, 10, QLatin1Char('0'));
                Tree::writeFile(target + name, "original " + QByteArray::number(i));
                Tree::writeFile(replacement + name, "new " + QByteArray::number(i));
            }
            giveToUser(path(""));

            Run run;
            int left = -1;
            {
                const SwapOnFirstDeletion swap(target, replacement);
                run = cli({"lock", "--password-stdin", folder}, "pw\npw\n");
                left = swap.leftWhenSwapped();
            }
            if (left <= 0)
                continue;
            swappedMidway = true;
            EXPECT_EQ(run.exitCode, deleteFailed) << run.err.toStdString();
            EXPECT_TRUE(run.err.contains(QString::fromUtf8(way.says))) << run.err.toStdString();
            int intact = 0;
            for (int i = 0; i < files; ++i) {
                QFile file(target + QStringLiteral("/file%1.txt").arg(i, 4, 10, QLatin1Char('0')));
                intact += file.open(QIODevice::ReadOnly) && file.readAll() == "new " + QByteArray::number(i);
            }
            EXPECT_EQ(intact, files) << "files of the new folder were deleted";

            const Run opened = cli({"open", "--password-stdin", path("Sync.latchkeep")}, "pw\n");
            ASSERT_EQ(opened.exitCode, ok) << opened.err.toStdString();
            const QString copied = printed(opened) + QString::fromLatin1(way.swapped);
            EXPECT_EQ(asUser("/bin/sh", {"-c", "ls \"$1\" | wc -l", "sh", copied}).out.trimmed(),
                      QString::number(files));
            EXPECT_EQ(readAsUser(copied + QStringLiteral("/file0042.txt")), "original 42");
            EXPECT_EQ(cli({"close", printed(opened)}).exitCode, ok);
        }
        EXPECT_TRUE(swappedMidway) << "the swap never came in the middle of the deletion";
    }
}

// Another item moved onto the item's name while its password is removed
// ("mv Music.latchkeep Photos.latchkeep"). The removal ended by deleting
// whatever lay at the item's path: the other item and its key file, never
// opened. Now only the item it opened goes, and it says why it left the
// other one.
TEST_F(UserCli, ARemovalDeletesOnlyTheItemItOpened)
{
    lockSample(QStringLiteral("Photos"));
    Tree::writeFile(path("Music/only in music.txt"), "music");
    giveToUser(path("Music"));
    ASSERT_EQ(cli({"lock", "--password-stdin", path("Music")}, "pw\npw\n").exitCode, ok);

    const auto removal = startCli({"remove", "--password-stdin", path("Photos.latchkeep")}, "pw\n");
    QByteArray said;
    bool moved = false;
    while (removal->state() != QProcess::NotRunning && !moved) {
        removal->waitForReadyRead(10);
        said += removal->readAllStandardError();
        if (said.contains("Extracting contents")) {
            moved = ::rename(qPrintable(path("Music.latchkeep")), qPrintable(path("Photos.latchkeep"))) == 0 &&
                    ::rename(qPrintable(path(".Music.latchkeep.lkkeys")), qPrintable(path(".Photos.latchkeep.lkkeys"))) == 0;
        }
    }
    ASSERT_TRUE(moved) << said.toStdString();
    const Run run = finish(*removal);
    EXPECT_EQ(run.exitCode, deleteFailed) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(QLatin1String("was moved or replaced while its password was being removed")))
        << run.err.toStdString();
    EXPECT_TRUE(QFileInfo::exists(path("Photos/notes.txt")));

    const Run opened = cli({"open", "--password-stdin", path("Photos.latchkeep")}, "pw\n");
    ASSERT_EQ(opened.exitCode, ok) << opened.err.toStdString();
    EXPECT_EQ(readAsUser(printed(opened) + QStringLiteral("/only in music.txt")), "music");
    EXPECT_EQ(cli({"close", printed(opened)}).exitCode, ok);
}

// Six folders of one parent opened in place, closed at once (six commands,
// as a script or six terminals would). Each close read the parent's .hidden
// list and wrote it back: most of the items stayed listed, and looked gone
// in the file manager.
TEST_F(UserCli, SixClosesAtOnceShowEveryItemAgain)
{
    QStringList items;
    for (int i = 0; i < 6; ++i) {
        const QString name = QStringLiteral("Folder %1").arg(i);
        lockSample(name);
        items << path(name + QStringLiteral(".latchkeep"));
        const Run opened = cli({"open-in-place", "--password-stdin", items.last()}, "pw\n");
        ASSERT_EQ(opened.exitCode, ok) << opened.err.toStdString();
        ASSERT_TRUE(HiddenFiles::isHidden(items.last()));
    }
    std::vector<std::unique_ptr<QProcess>> closes;
    for (int i = 0; i < 6; ++i)
        closes.push_back(startCli({"close-in-place", path(QStringLiteral("Folder %1").arg(i))}));
    for (const auto &close : closes) {
        const Run run = finish(*close);
        EXPECT_EQ(run.exitCode, ok) << run.err.toStdString();
    }
    for (const QString &item : std::as_const(items))
        EXPECT_FALSE(HiddenFiles::isHidden(item)) << item.toStdString() << " is still listed in .hidden";
    EXPECT_FALSE(QFileInfo::exists(path(".hidden")));
}

// A smart folder whose processes were killed outright (out of memory, a
// crash) leaves its mount behind, dead. Opening the item in place again
// failed ("Couldn't create the folder …: File exists") until a sweep ran,
// which only the window's start does; now the opening clears it first.
TEST_F(UserCli, ASmartFolderComesBackAfterAHardKill)
{
    lockSample(QStringLiteral("Photos"));
    const QString item = path("Photos.latchkeep");
    // Whether the mount outlives its processes depends on who dies first:
    // tried until it did twice, or eight times.
    int deadMounts = 0;
    for (int round = 0; round < 8 && deadMounts < 2; ++round) {
        SCOPED_TRACE(round);
        const Run opened = cli({"open-in-place", "--password-stdin", item}, "pw\n");
        ASSERT_EQ(opened.exitCode, ok) << opened.err.toStdString();
        const QList<pid_t> running = helpers();
        ASSERT_FALSE(running.isEmpty());
        ASSERT_TRUE(Leftovers::killAndAwait(std::vector<pid_t>(running.begin(), running.end())));
        deadMounts += MountTable::isMountPoint(path("Photos"));

        const Run again = cli({"open-in-place", "--password-stdin", item}, "pw\n");
        ASSERT_EQ(again.exitCode, ok) << again.err.toStdString();
        EXPECT_EQ(readAsUser(path("Photos/notes.txt")), "first notes\n");
        EXPECT_EQ(cli({"close-in-place", path("Photos")}).exitCode, ok);
        EXPECT_FALSE(QFileInfo::exists(path("Photos")));
        EXPECT_FALSE(HiddenFiles::isHidden(item));
    }
    EXPECT_GE(deadMounts, 1) << "the kills left no dead mount to clear";
}

// ~/Vaults as a link elsewhere (into /tmp, onto another disk). The volume
// was mounted there but looked for under ~/Vaults, and the opening failed
// after a minute with no reason. It is followed now, as long as the folder
// it leads to is the user's alone; otherwise the opening says why not.
TEST_F(UserCli, VaultsAsALinkOpensThereOrSaysWhyNot)
{
    lockSample(QStringLiteral("Photos"));
    const QString item = path("Photos.latchkeep");
    const struct {
        const char *how;
        QFile::Permissions permissions;
        bool opens;
    } cases[] = {
        {"a folder of the user's", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther |
                                       QFile::ExeOther, true},
        {"a folder anyone may write to", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther |
                                             QFile::WriteOther | QFile::ExeOther, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.how);
        const QString elsewhere = path("Elsewhere");
        QDir(elsewhere).removeRecursively();
        QFile::remove(home() + QStringLiteral("/Vaults"));
        ASSERT_TRUE(QDir().mkpath(elsewhere));
        giveToUser(elsewhere);
        ASSERT_TRUE(QFile::setPermissions(elsewhere, c.permissions));
        ASSERT_EQ(asUser("/bin/ln", {"-s", elsewhere, home() + QStringLiteral("/Vaults")}).exitCode, ok);

        const Run opened = cli({"open", "--password-stdin", item}, "pw\n");
        if (c.opens) {
            ASSERT_EQ(opened.exitCode, ok) << opened.err.toStdString();
            EXPECT_EQ(printed(opened), elsewhere + QStringLiteral("/Photos"));
            EXPECT_EQ(readAsUser(printed(opened) + QStringLiteral("/notes.txt")), "first notes\n");
            EXPECT_EQ(cli({"close", home() + QStringLiteral("/Vaults/Photos")}).exitCode, ok);
        } else {
            EXPECT_EQ(opened.exitCode, toolFailed) << opened.err.toStdString();
            EXPECT_TRUE(opened.err.contains(QStringLiteral("(a link to %1): other users may write to it").arg(elsewhere)))
                << opened.err.toStdString();
        }
        EXPECT_TRUE(mountsBelowRoot().isEmpty());
    }
}

// A tree deeper than the system's tools reach (PATH_MAX), made inside an
// item: cp could not copy it out, and every removal of the password failed
// on it, with pages of cp's complaints. Now it is refused before anything
// is copied, naming where it lies; so is a lock of such a folder.
TEST_F(UserCli, TreesTooDeepAreRefusedUpFrontByName)
{
    const QString deepen = QStringLiteral(
        "cd \"$1\" && for i in $(seq 1 45); do mkdir \"$2\" && cd -P \"$2\" || exit 1; done && echo deep > leaf");
    const QString level = QStringLiteral("level-") + QString(94, QLatin1Char('x'));

    lockSample(QStringLiteral("Photos"));
    const QString item = path("Photos.latchkeep");
    const Run opened = cli({"open", "--password-stdin", item}, "pw\n");
    ASSERT_EQ(opened.exitCode, ok) << opened.err.toStdString();
    ASSERT_EQ(asUser("/bin/sh", {"-c", deepen, "sh", printed(opened), level}).exitCode, ok);
    ASSERT_EQ(cli({"close", printed(opened)}).exitCode, ok);
    for (int attempt = 0; attempt < 2; ++attempt) {
        const Run removed = cli({"remove", "--password-stdin", item}, "pw\n");
        EXPECT_EQ(removed.exitCode, toolFailed);
        EXPECT_TRUE(removed.err.endsWith(QStringLiteral(
                        "latchkeep-cli: Couldn't extract the contents. The encrypted vault was left untouched.\n“%1/…/%1” "
                        "lies too deep in the item: its path is longer than the 4096 bytes the system's tools can "
                        "reach. Open the item, move it nearer the top, close it, and try again.\n")
                                             .arg(level)))
            << removed.err.toStdString();
        EXPECT_EQ(QDir(path("")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name).join(' ').toStdString(),
                  ".Photos.latchkeep.lkkeys .hidden Photos.latchkeep");
    }

    ASSERT_TRUE(QDir().mkpath(path("Deep")));
    giveToUser(path("Deep"));
    ASSERT_EQ(asUser("/bin/sh", {"-c", deepen, "sh", path("Deep"), level}).exitCode, ok);
    const Run locked = cli({"lock", "--password-stdin", path("Deep")}, "pw\npw\n");
    EXPECT_EQ(locked.exitCode, toolFailed);
    EXPECT_TRUE(locked.err.contains(QStringLiteral("“%1/…/%1” lies too deep in the folder").arg(level)))
        << locked.err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(path("Deep.latchkeep")));
    EXPECT_TRUE(QDir(path("")).entryList({".LatchKeep-*"}, QDir::AllEntries | QDir::Hidden).isEmpty());
}

// Without a session's runtime directory (XDG_RUNTIME_DIR), LatchKeep
// keeps its runtime files in /tmp/latchkeep-<uid>, a name anyone may take
// first: another user who made it kept every command from working. Such a
// folder is passed over now for one in the user's home.
TEST_F(UserCli, AFallbackRuntimeDirectoryTakenByAnotherUserIsPassedOver)
{
    if (!ordinaryUser())
        GTEST_SKIP() << "needs root, to be two users";
    const QByteArray taken = "/tmp/latchkeep-" + QByteArray::number(*ordinaryUser());
    struct stat st {};
    if (::lstat(taken.constData(), &st) == 0)
        GTEST_SKIP() << taken.constData() << " exists already, and isn't this test's";
    ASSERT_EQ(::mkdir(taken.constData(), 0700), 0);
    struct Remove {
        QByteArray dir;
        ~Remove() { ::rmdir(dir.constData()); }
    } remove{taken};
    ASSERT_EQ(::chown(taken.constData(), 1234, 1234), 0);
    extraEnvironment << QStringLiteral("XDG_RUNTIME_DIR=");

    lockSample(QStringLiteral("Photos"));
    const Run opened = cli({"open", "--password-stdin", path("Photos.latchkeep")}, "pw\n");
    ASSERT_EQ(opened.exitCode, ok) << opened.err.toStdString();
    EXPECT_TRUE(QFileInfo(home() + QStringLiteral("/.cache/latchkeep-runtime")).isDir());
    EXPECT_EQ(readAsUser(printed(opened) + QStringLiteral("/notes.txt")), "first notes\n");
    EXPECT_EQ(cli({"close", printed(opened)}).exitCode, ok);
    EXPECT_EQ(QDir(QFile::decodeName(taken)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
}

// An item deleted while it is open (rm of the image, in a terminal or a
// script) used to close with "Ejected", exit 0, while everything in it was
// gone. The image lives on while its volume is open: at the close it is
// saved beside where it was, with its key file, and the close says where.
TEST_F(UserCli, AnItemDeletedWhileOpenIsSavedWithItsKeyFile)
{
    const struct {
        const char *how;
        const char *open;
        const char *close;
        bool keyFileToo;
    } ways[] = {
        {"a volume", "open", "close", false},
        {"in place", "open-in-place", "close-in-place", false},
        {"with its key file", "open", "close", true},
    };
    for (const auto &way : ways) {
        SCOPED_TRACE(way.how);
        lockSample(QStringLiteral("Photos"));
        const QString item = path("Photos.latchkeep");
        const Run opened = cli({way.open, "--password-stdin", item}, "pw\n");
        ASSERT_EQ(opened.exitCode, ok) << opened.err.toStdString();
        writeAsUser(printed(opened) + QStringLiteral("/written.txt"), "written while open");

        QStringList doomed{item};
        if (way.keyFileToo)
            doomed << path(".Photos.latchkeep.lkkeys");
        ASSERT_EQ(asUser("/bin/rm", doomed).exitCode, 0);
        const Run closed = cli({way.close, printed(opened)});
        EXPECT_EQ(closed.exitCode, ok) << closed.err.toStdString();
        const QString saved = path("Photos (recovered).latchkeep");
        EXPECT_TRUE(closed.err.contains(QStringLiteral("“Photos.latchkeep” was deleted while it was open; it was "
                                                       "saved as “%1” with its key file.")
                                            .arg(saved)))
            << closed.err.toStdString();

        const Run reopened = cli({"open", "--password-stdin", saved}, "pw\n");
        ASSERT_EQ(reopened.exitCode, ok) << reopened.err.toStdString();
        EXPECT_EQ(readAsUser(printed(reopened) + QStringLiteral("/written.txt")), "written while open");
        EXPECT_EQ(readAsUser(printed(reopened) + QStringLiteral("/notes.txt")), "first notes\n");
        EXPECT_EQ(cli({"close", printed(reopened)}).exitCode, ok);
        for (const QString &name : QDir(path("")).entryList(QDir::Files | QDir::Hidden))
            QFile::remove(path(name));
    }
}

// A volume whose file-system process dies mid-write is repaired at its next
// opening. e2fsck made lost+found root's, mode 0700, inside the user's own
// volume, though the opening's note sent the user there, and removing the
// password then failed on it. Now it is the user's, the note says how many
// files it holds, and removing the password brings it back like any folder.
TEST_F(UserCli, WhatARepairRescuesIsTheUsersAndComesBack)
{
    lockSample(QStringLiteral("Photos"));
    const QString item = path("Photos.latchkeep");
    const Run opened = cli({"open", "--password-stdin", item}, "pw\n");
    ASSERT_EQ(opened.exitCode, ok) << opened.err.toStdString();
    const QString mountPoint = printed(opened);
    writeAsUser(mountPoint + QStringLiteral("/late.txt"), "written just before the crash");
    // Killed while a program writes, line after line, until its writes fail.
    const auto writer = startAsUser(QStringLiteral("/bin/sh"),
                                    {"-c", "i=0; while echo line $i >> \"$1\"; do i=$((i+1)); done", "sh",
                                     mountPoint + QStringLiteral("/stream.txt")});
    ASSERT_TRUE(waitUntil([&] { return asUser("/usr/bin/test", {"-s", mountPoint + "/stream.txt"}).exitCode == 0; },
                          10000));
    ASSERT_TRUE(Leftovers::killFilesystemOf(QFile::encodeName(mountPoint).toStdString()));
    finish(*writer);
    ASSERT_TRUE(waitUntil([&] { return !MountTable::isMountPoint(mountPoint); }, 10000));
    cli({"close", mountPoint});
    // The dead volume's supervisor lets go of the image as it ends: on a busy
    // machine, after the close has returned.
    ASSERT_TRUE(waitForHelpers().isEmpty());

    // What the crash left for the repair to rescue: a file whose entry in
    // its folder never reached the disk.
    const QByteArray passphrase = VaultKeys::fromRecoveryKey(m_recoveryKey).bytes.toBase64() + '\n';
    const Run attached = asUser(imageTool(), {"attach", "-stdinpass", "-nomount", "-plist", item}, passphrase);
    ASSERT_EQ(attached.exitCode, ok) << attached.err.toStdString();
    const QString device = attached.out.section(QStringLiteral("<string>"), 1).section(QStringLiteral("</string>"), 0, 0);
    for (const char *request : {"unlink /notes.txt", "ssv state 0"}) {
        const Run damage = asUser(QStringLiteral("/sbin/debugfs"), {"-w", "-R", request, device});
        ASSERT_EQ(damage.exitCode, ok) << damage.err.toStdString();
    }
    ASSERT_EQ(asUser(imageTool(), {"detach", device}).exitCode, ok);

    const Run repaired = cli({"open", "--password-stdin", item}, "pw\n");
    ASSERT_EQ(repaired.exitCode, ok) << repaired.err.toStdString();
    // The crash may have left more loose than the file cut off here.
    const QString lostFound = printed(repaired) + QStringLiteral("/lost+found");
    const QString files = asUser("/bin/sh", {"-c", "find \"$1\" -type f | wc -l", "sh", lostFound}).out.trimmed();
    EXPECT_NE(files, QStringLiteral("0"));
    EXPECT_TRUE(repaired.err.contains(files == QLatin1String("1")
                                          ? QStringLiteral("1 file the repair found loose is in the folder lost+found.")
                                          : QStringLiteral("%1 files the repair found loose are in the folder "
                                                           "lost+found.")
                                                .arg(files)))
        << repaired.err.toStdString();
    const Run owners = asUser(QStringLiteral("/usr/bin/find"), {lostFound, "-printf", "%U:%G\n"});
    EXPECT_EQ(owners.exitCode, ok) << owners.err.toStdString();
    for (const QString &owner : owners.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        EXPECT_EQ(owner, userId() + ':' + groupId());
    EXPECT_EQ(readAsUser(printed(repaired) + QStringLiteral("/late.txt")), "written just before the crash");
    ASSERT_EQ(cli({"close", printed(repaired)}).exitCode, ok);

    const Run removed = cli({"remove", "--password-stdin", item}, "pw\n");
    ASSERT_EQ(removed.exitCode, ok) << removed.err.toStdString();
    const Run rescued = asUser(QStringLiteral("/bin/sh"), {"-c", "grep -rl 'first notes' \"$1\"/lost+found", "sh",
                                                           path("Photos")});
    EXPECT_EQ(rescued.exitCode, ok) << "the rescued notes didn't come back";
}

// A volume whose file-system process is stopped (SIGSTOP, a debugger):
// a plain close says it isn't answering and how to close it by force, and
// leaves it as it is; close --force ends it within 10 s and says what may
// be lost, for a volume opened for work and one opened in place alike.
// Nothing is left mounted or running, a second close finds nothing to
// close (it once warned that the last changes may be missing), and the
// item opens again with what was synced. close-in-place --force of such a
// volume used to fail.
TEST_F(UserCli, AStoppedVolumeSaysSoAndCloseForceEndsIt)
{
    lockSample(QStringLiteral("Photos"));
    const QString item = path("Photos.latchkeep");
    const struct {
        const char *open;
        const char *close;
        int again;  // a close after the volume is gone
    } ways[] = {
        {"open", "close", notFound},
        {"open-in-place", "close-in-place", notOpen},
        {"open-in-place", "close", notFound},
    };
    for (const auto &way : ways) {
        SCOPED_TRACE(std::string(way.open) + ", then " + way.close);
        const Run opened = cli({way.open, "--password-stdin", item}, "pw\n");
        ASSERT_EQ(opened.exitCode, ok) << opened.err.toStdString();
        const QString mountPoint = printed(opened);
        writeAsUser(mountPoint + QStringLiteral("/synced.txt"), "on disk");
        const std::vector<pid_t> process = Leftovers::filesystemOf(QFile::encodeName(mountPoint).toStdString());
        ASSERT_EQ(process.size(), 1u);
        Leftovers::Stopped stopped(process);

        const Run plain = cli({way.close, mountPoint});
        EXPECT_EQ(plain.exitCode, toolFailed);
        EXPECT_TRUE(plain.err.contains(QLatin1String("isn't answering"))) << plain.err.toStdString();
        EXPECT_TRUE(plain.err.contains(QLatin1String("latchkeep-cli close --force"))) << plain.err.toStdString();
        EXPECT_TRUE(MountTable::isMountPoint(mountPoint));

        QElapsedTimer clock;
        clock.start();
        const Run forced = cli({way.close, "--force", mountPoint});
        EXPECT_LT(clock.elapsed(), 10000);
        EXPECT_EQ(forced.exitCode, ok) << forced.err.toStdString();
        EXPECT_TRUE(forced.err.contains(QLatin1String("may be lost"))) << forced.err.toStdString();
        EXPECT_TRUE(waitForHelpers().isEmpty());
        EXPECT_TRUE(mountsBelowRoot().isEmpty());
        EXPECT_FALSE(QFileInfo::exists(path("Photos")));
        EXPECT_FALSE(HiddenFiles::isHidden(item));

        const Run again = cli({way.close, mountPoint});
        EXPECT_EQ(again.exitCode, way.again) << again.err.toStdString();
        EXPECT_FALSE(again.err.contains(QLatin1String("may be missing"))) << again.err.toStdString();

        const Run reopened = cli({"open", "--password-stdin", item}, "pw\n");
        ASSERT_EQ(reopened.exitCode, ok) << reopened.err.toStdString();
        EXPECT_EQ(readAsUser(printed(reopened) + QStringLiteral("/synced.txt")), "on disk");
        EXPECT_EQ(cli({"close", printed(reopened)}).exitCode, ok);
    }
}

// Ctrl-C during a close that waits (the volume's process waits on the
// disk that holds the image, here another volume whose process is stopped,
// as a share or a disk gone away would leave it) ends the command at once,
// saying that the close goes on by itself and how to hear how it ended; it
// used to be ignored. Once the disk answers the close ends by itself, and
// the item opens again with what was synced.
TEST_F(UserCli, CtrlCLeavesAWaitingCloseThatGoesOnByItself)
{
    lockSample(QStringLiteral("Outer"));
    const Run outer = cli({"open", "--password-stdin", path("Outer.latchkeep")}, "pw\n");
    ASSERT_EQ(outer.exitCode, ok) << outer.err.toStdString();
    const QString disk = printed(outer);
    // Locked where it is opened: a new item takes the room its disk can give.
    Tree::makeSample(path("Photos"));
    giveToUser(path("Photos"));
    ASSERT_EQ(asUser(QStringLiteral("/bin/mv"), {path("Photos"), disk}).exitCode, ok);
    const Run locked = cli({"lock", "--password-stdin", "--", disk + QStringLiteral("/Photos")}, "pw\npw\n");
    ASSERT_EQ(locked.exitCode, ok) << locked.err.toStdString();
    const QString item = disk + QStringLiteral("/Photos.latchkeep");
    const Run opened = cli({"open", "--password-stdin", item}, "pw\n");
    ASSERT_EQ(opened.exitCode, ok) << opened.err.toStdString();
    const QString mountPoint = printed(opened);
    writeAsUser(mountPoint + QStringLiteral("/synced.txt"), "on disk");

    {
        Leftovers::Stopped stopped(Leftovers::filesystemOf(QFile::encodeName(disk).toStdString()));
        const auto closing = startCli({"close", mountPoint});
        // Interrupted once the disk-image tool is at it.
        const auto detaching = [&] {
            for (const pid_t pid : helpers()) {
                QFile command(QStringLiteral("/proc/%1/cmdline").arg(pid));
                if (command.open(QIODevice::ReadOnly) && command.readAll().contains("detach"))
                    return true;
            }
            return false;
        };
        ASSERT_TRUE(waitUntil(detaching, 20000));
        ::kill(pid_t(closing->processId()), SIGINT);
        ASSERT_TRUE(closing->waitForFinished(5000)) << "Ctrl-C ended the waiting close at once";
        const Run left = finish(*closing);
        EXPECT_EQ(left.exitCode, interrupted);
        EXPECT_TRUE(left.err.contains(QLatin1String("latchkeep-cli: stopped waiting. A close that has begun goes on by "
                                                    "itself: run the same command again")))
            << left.err.toStdString();
    }

    // Closed by itself meanwhile, or still closing: never the warning of a
    // volume that ended without its close.
    const Run again = cli({"close", mountPoint});
    EXPECT_TRUE(again.exitCode == ok || again.exitCode == notFound) << again.err.toStdString();
    EXPECT_FALSE(again.err.contains(QLatin1String("may be missing"))) << again.err.toStdString();
    ASSERT_TRUE(waitUntil([&] { return !MountTable::isMountPoint(mountPoint); }, 20000));
    const Run reopened = cli({"open", "--password-stdin", item}, "pw\n");
    ASSERT_EQ(reopened.exitCode, ok) << reopened.err.toStdString();
    EXPECT_EQ(readAsUser(printed(reopened) + QStringLiteral("/synced.txt")), "on disk");
    EXPECT_EQ(cli({"close", printed(reopened)}).exitCode, ok);
    EXPECT_EQ(cli({"close", disk}).exitCode, ok);
    EXPECT_TRUE(waitForHelpers().isEmpty());
}

} // namespace
