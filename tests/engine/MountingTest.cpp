// Attach and detach against scripted disk-image tools: the outputs and
// refusals that the real tool never gives (several disks, no mount point,
// each wording of a wrong passphrase, a detach that only a force gets done).

#include "EngineFixture.h"

#include "EngineSupport.h"

#include "SystemTools.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <algorithm>
#include <memory>
#include <vector>

using namespace VaultEngine;

namespace {

// Two whole disks, each with one partition, and just disk5s1 carries a mount point. A reader that
// takes the first entry gets /dev/disk4, and one that takes the mounted entry gets /dev/disk5s1;
// the device expected below is /dev/disk5, the whole disk above the mounted partition.
const char *kTwoDisks = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict><key>system-entities</key><array>
<dict><key>dev-entry</key><string>/dev/disk4</string></dict>
<dict><key>dev-entry</key><string>/dev/disk4s1</string></dict>
<dict><key>dev-entry</key><string>/dev/disk5</string></dict>
<dict><key>dev-entry</key><string>/dev/disk5s1</string><key>mount-point</key><string>/Volumes/Photos</string></dict>
</array></dict></plist>)";

} // namespace

class Mounting : public EngineTest {
protected:
    // A tool that logs each command line (one argument per line, then a
    // blank line) and its standard input, then runs body.
    void scriptTool(const QString &body)
    {
        // Both paths must be set before the script is built, since their text is written into it.
        // Calling this again in the same test keeps the old log, so a test that counts calls
        // afresh removes the file first.
        log = path(QStringLiteral("calls.log"));
        input = path(QStringLiteral("stdin.bin"));
        // The log is appended to, while standard input is overwritten, so it holds what the latest
        // call with -stdinpass was given. Calls without that option skip cat, and so neither wait
        // for input nor wipe what was stored. The paths are filled in before body is added, so a
        // percent sign in body is left alone.
        SystemTools::setDiskImageTool(fakeTool(
            QStringLiteral("image-tool"),
            QStringLiteral("for a in \"$@\"; do printf '%s\\n' \"$a\" >> '%1'; done; echo >> '%1'\n"
                           "case \" $* \" in *\" -stdinpass \"*) cat > '%2';; esac\n")
                    .arg(log, input) +
                body));
    }
    // Rebuilds the command lines from the log, one list per call in the order they ran. This
    // relies on no argument being empty or holding a line break: either would split one call or
    // one argument in two.
    QList<QStringList> calls() const
    {
        QList<QStringList> out;
        QStringList current;
        for (const QString &line : QString::fromUtf8(readFile(log)).split(QLatin1Char('\n'))) {
            if (line.isEmpty()) {
                // A log of "detach", "/mnt/x" and a blank line splits into those two texts and two
                // empty ones. The first empty text closes the call; the second finds nothing
                // collected and must not add an empty call.
                if (!current.isEmpty())
                    out.append(current);
                current.clear();
            } else {
                current.append(line);
            }
        }
        return out;
    }
    QString log;
    QString input;
};

TEST_F(Mounting, AttachHandsOverThePassphraseLineAndReadsTheReport)
{
    const QString plist = path(QStringLiteral("report.plist"));
    writeFile(plist, kTwoDisks);
    // The report is printed from a file, so its quotes and angle brackets never pass through the
    // shell's own parsing.
    scriptTool(QStringLiteral("cat '%1'").arg(plist));
    const QString image = path(QStringLiteral("Photos.latchkeep"));

    const MountInfo info = attach(image, QByteArray("c2VjcmV0c2VjcmV0c2VjcmV0cw==\n"), false);
    EXPECT_EQ(info.mountPoint, QStringLiteral("/Volumes/Photos"));
    EXPECT_EQ(info.diskDevEntry, std::optional<QString>(QStringLiteral("/dev/disk5")));
    // Checked before the next two attaches, which replace the stored input with "x". The line must
    // arrive byte for byte, its newline included.
    EXPECT_EQ(readFile(input), QByteArray("c2VjcmV0c2VjcmV0c2VjcmV0cw==\n"));

    // The third argument decides whether the volume may be browsed: true drops -nobrowse. With
    // AttachUse::pipelineRead, -readonly and -tied take the place of -grow.
    attach(image, QByteArray("x\n"), true);
    attach(image, QByteArray("x\n"), false, AttachUse::pipelineRead);
    const QList<QStringList> seen = calls();
    // Stops the test here on a wrong count, because the lines below index into the list.
    ASSERT_EQ(seen.size(), 3);
    // Opened for work: it may grow. A pipeline's own volume is read-only
    // and ends with us.
    EXPECT_EQ(seen[0], (QStringList{"attach", "-stdinpass", "-plist", "-owners", "on", "-nobrowse", "-grow", image}));
    EXPECT_EQ(seen[1], (QStringList{"attach", "-stdinpass", "-plist", "-owners", "on", "-grow", image}));
    EXPECT_EQ(seen[2],
              (QStringList{"attach", "-stdinpass", "-plist", "-owners", "on", "-nobrowse", "-readonly", "-tied", image}));
}

TEST_F(Mounting, ReportWithoutAMountPointIsMountPointNotFound)
{
    // One output for each way the reading can fail: no XML, nothing at all, no dictionary at the
    // top, entities that aren't an array, an entity without a mount point, and one whose mount
    // point is empty. The tool exits with 0 each time, so the error can come only from reading its
    // report.
    const QStringList outputs = {
        QStringLiteral("not a property list"),
        QString(),
        QStringLiteral("<plist><array/></plist>"),
        QStringLiteral("<plist><dict><key>system-entities</key><string>x</string></dict></plist>"),
        QStringLiteral("<plist><dict><key>system-entities</key><array><dict><key>dev-entry</key>"
                       "<string>/dev/disk4</string></dict></array></dict></plist>"),
        QStringLiteral("<plist><dict><key>system-entities</key><array><dict><key>mount-point</key>"
                       "<string></string></dict></array></dict></plist>"),
    };
    for (const QString &output : outputs) {
        const QString file = path(QStringLiteral("out"));
        writeFile(file, output.toUtf8());
        scriptTool(QStringLiteral("cat '%1'").arg(file));
        try {
            attach(path(QStringLiteral("i")), "p\n", false);
            ADD_FAILURE() << "accepted: " << output.toStdString();
        } catch (const VaultError &e) {
            EXPECT_EQ(e, VaultError::mountPointNotFound()) << output.toStdString();
        }
    }
}

TEST_F(Mounting, RefusedAttachIsAWrongPasswordOnlyWhenTheToolSaysSo)
{
    struct Case {
        QString stderrText;
        VaultError expected;
    };
    // The first four differ in wording and in upper and lower case, so the match has to ignore
    // case. In the others the tool's text is passed on with its outer white space cut and inner
    // line breaks kept; text that is nothing but white space gives way to a fixed phrase.
    const std::vector<Case> cases = {
        {QStringLiteral("Authentication error: wrong passphrase"), VaultError::wrongPassword()},
        {QStringLiteral("attach failed - AUTHENTICATION ERROR"), VaultError::wrongPassword()},
        {QStringLiteral("bad Passphrase"), VaultError::wrongPassword()},
        {QStringLiteral("image is Corrupt"), VaultError::wrongPassword()},
        {QStringLiteral("  No such file or directory\n\n"), VaultError::attachFailed("No such file or directory")},
        {QStringLiteral("line one\nline two\n"), VaultError::attachFailed("line one\nline two")},
        {QStringLiteral(" \t\n"), VaultError::attachFailed("(nessun dettaglio dal sistema)")},
    };
    for (const Case &c : cases) {
        const QString file = path(QStringLiteral("err"));
        writeFile(file, c.stderrText.toUtf8());
        scriptTool(QStringLiteral("cat '%1' >&2; exit 1").arg(file));
        try {
            attach(path(QStringLiteral("i")), "p\n", false);
            ADD_FAILURE() << "accepted";
        } catch (const VaultError &e) {
            // Compared by description, because that is where the tool's trimmed text ends up in
            // front of the user.
            EXPECT_EQ(e.description(), c.expected.description()) << c.stderrText.toStdString();
        }
    }
}

TEST_F(Mounting, DetachForcesOnlyAfterAPlainRefusal)
{
    // Refuses the plain detach, accepts the forced one.
    scriptTool(QStringLiteral("case \"$2\" in -force) exit 0;; *) echo busy >&2; exit 1;; esac"));
    // In a forced run the script's second argument is -force; in a plain one it is the target.
    // Success is reported although the first try failed, and without a device entry the mount
    // point is the target.
    EXPECT_TRUE(detach(MountInfo{std::nullopt, QStringLiteral("/mnt/x")}));
    EXPECT_EQ(calls(), (QList<QStringList>{{"detach", "/mnt/x"}, {"detach", "-force", "/mnt/x"}}));

    // The device entry, when known, is the target.
    QFile::remove(log);
    EXPECT_TRUE(detach(MountInfo{QStringLiteral("/dev/disk5"), QStringLiteral("/mnt/x")}));
    EXPECT_EQ(calls().first(), (QStringList{"detach", "/dev/disk5"}));

    // The first refusal names the real cause: the forced run after it often
    // finds only what the first one left behind.
    QFile::remove(log);
    // Both runs fail, each with its own text, so the error shows which one was kept. The spaces
    // around "disk full" check that it is trimmed as well.
    scriptTool(QStringLiteral("case \"$2\" in -force) echo 'not attached' >&2;; *) echo '  disk full  ' >&2;; esac; exit 1"));
    try {
        detach(MountInfo{std::nullopt, QStringLiteral("/mnt/x")});
        ADD_FAILURE() << "detach reported success";
    } catch (const VaultError &e) {
        EXPECT_EQ(e, VaultError::detachFailed(QStringLiteral("disk full")));
    }
}

TEST_F(Mounting, DetachThatMustNotForceRefusesOnlyWhileBusy)
{
    // A real, empty folder, since the last part of this test checks that closing removes it. The
    // scripted tool mounts and unmounts nothing.
    const QString mount = path(QStringLiteral("Photos"));
    QDir().mkpath(mount);
    const MountInfo info{std::nullopt, mount};
    // Busy is recognised from the tool's text in any case. The forced run would succeed here, so a
    // wrongly forced detach would show up as a success instead of an error.
    scriptTool(QStringLiteral("case \"$2\" in -force) exit 0;; *) echo 'the volume is BUSY' >&2; exit 1;; esac"));
    try {
        detach(info, WhenBusy::refuse);
        ADD_FAILURE() << "a busy volume was ejected";
    } catch (const VaultError &e) {
        EXPECT_EQ(e, VaultError::detachBusy());
    }
    // A single call proves that no forced run followed the refusal.
    EXPECT_EQ(calls(), (QList<QStringList>{{"detach", mount}}));

    // Any other refusal is not about open files: forcing does no harm there.
    QFile::remove(log);
    scriptTool(QStringLiteral("case \"$2\" in -force) exit 0;; *) echo 'flush failed' >&2; exit 1;; esac"));
    EXPECT_TRUE(detach(info, WhenBusy::refuse));
    // The plain run and then the forced one: WhenBusy::refuse holds back the force only when the
    // refusal speaks of a busy volume.
    EXPECT_EQ(calls().size(), 2);

    // In place, forcing is asked for; then the folder goes as after a close.
    QFile::remove(log);
    scriptTool(QStringLiteral("case \"$2\" in -force) exit 0;; *) echo busy >&2; exit 1;; esac"));
    deactivateInPlace(mount, WhenBusy::force);
    EXPECT_EQ(calls(), (QList<QStringList>{{"detach", mount}, {"detach", "-force", mount}}));
    // The tool did nothing but exit with 0, so it is deactivateInPlace that removed the empty
    // folder.
    EXPECT_FALSE(QFileInfo::exists(mount));
}

// Real processes holding a folder every way the kernel shows: working
// folder, open file (also one deleted since), the program itself; and
// neighbours whose names only start alike, which hold nothing of it.
TEST_F(Mounting, BusyHoldersAreTheProgramsUsingTheFolder)
{
    const QString volume = path(QStringLiteral("Vol"));
    // "Vol 2" and "Volume" both begin with the text "Vol", so comparing paths as bare prefixes,
    // without a separator after the folder's name, would count their users as holders. Making
    // "Vol/sub" also makes the volume's own folder.
    for (const char *dir : {"Vol/sub", "Vol 2", "Volume"})
        QDir().mkpath(path(QString::fromLatin1(dir)));
    // A program started from this copy holds the volume through its executable alone: its working
    // folder is the playground above and it opens no other file there.
    ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), volume + QStringLiteral("/own-sleep")));
    QFile::setPermissions(volume + QStringLiteral("/own-sleep"), QFile::ReadOwner | QFile::ExeOwner);

    struct Case {
        const char *what;
        QString program;
        QStringList arguments;
        QString workingDirectory;
        QString outputFile;
        QString name; // empty: must not be found
    };
    const QStringList wait{QStringLiteral("600")};
    const QString sh = QStringLiteral("/bin/sh");
    // In the deleted case the shell opens the file as descriptor 3, removes its name and then
    // becomes sleep by exec. Process id and descriptor survive the exec, so the file stays in use
    // although no directory names it.
    const Case cases[] = {
        {"working folder", "sleep", wait, volume + "/sub", {}, "sleep"},
        {"open file", "sleep", wait, path(""), volume + "/log", "sleep"},
        {"deleted open file", sh, {"-c", "exec 3>'" + volume + "/gone'; rm '" + volume + "/gone'; exec sleep 600"},
         path(""), {}, "sleep"},
        {"the program", volume + "/own-sleep", wait, path(""), {}, "own-sleep"},
        {"a neighbour's working folder", "sleep", wait, path("Vol 2"), {}, {}},
        {"a neighbour's file", "sleep", wait, path(""), path("Volume/log"), {}},
    };
    // Killed however the test ends.
    struct Stop {
        // Waiting after the kill makes sure the process is gone before its object is, so no sleep
        // of 600 seconds outlives the test or keeps a file in the playground open.
        void operator()(QProcess *p) const
        {
            p->kill();
            p->waitForFinished();
            delete p;
        }
    };
    // Owns the processes until the end of the test, so they are still running when busyHolders
    // looks, and an assertion that leaves early stops them too.
    std::vector<std::unique_ptr<QProcess, Stop>> running;
    QList<BusyHolder> expected;
    for (const Case &c : cases) {
        std::unique_ptr<QProcess, Stop> process(new QProcess);
        process->setWorkingDirectory(c.workingDirectory);
        if (!c.outputFile.isEmpty())
            process->setStandardOutputFile(c.outputFile);
        process->start(c.program, c.arguments);
        ASSERT_TRUE(process->waitForStarted()) << c.what;
        const qint64 pid = process->processId();
        // The shell's own exec comes a moment after it started.
        const auto shortName = [pid] { return Support::processName("/proc/" + QByteArray::number(pid)); };
        // The exec is the shell's last step, so once the name is no longer "sh" the file has been
        // opened and deleted. Waits 500 times 10 ms, five seconds, at most.
        for (int i = 0; i < 500 && shortName() == "sh"; ++i)
            QThread::msleep(10);
        if (!c.name.isEmpty())
            expected.append(BusyHolder{c.name, pid});
        running.push_back(std::move(process));
    }
    // The holders are expected in order of process id. Start order usually matches, but ids can
    // wrap around, so it can't be relied on.
    std::sort(expected.begin(), expected.end(), [](const auto &a, const auto &b) { return a.pid < b.pid; });
    const QList<BusyHolder> found = busyHolders(volume);
    // The exact count also covers the two neighbours: they add nothing to expected, so finding
    // either makes the sizes differ.
    ASSERT_EQ(found.size(), expected.size());
    for (qsizetype i = 0; i < found.size(); ++i) {
        EXPECT_EQ(found[i].name, expected[i].name);
        EXPECT_EQ(found[i].pid, expected[i].pid);
    }
}

TEST_F(Mounting, InPlaceCloseNeverForcesAndKeepsAFolderWithEntries)
{
    const QString mount = path(QStringLiteral("Photos"));
    QDir().mkpath(mount);

    // The word sits in upper case at the end of a longer message, and must still be taken as busy.
    scriptTool(QStringLiteral("echo 'fusermount3: failed to unmount: Device or resource BUSY' >&2; exit 1"));
    try {
        deactivateInPlace(mount);
        ADD_FAILURE() << "a busy volume was reported closed";
    } catch (const VaultError &e) {
        EXPECT_EQ(e, VaultError::detachBusy());
    }
    EXPECT_EQ(calls().size(), 1) << "no forced detach in place";

    scriptTool(QStringLiteral("echo 'not mounted' >&2; exit 2"));
    try {
        deactivateInPlace(mount);
        ADD_FAILURE();
    } catch (const VaultError &e) {
        EXPECT_EQ(e, VaultError::detachFailed(QStringLiteral("not mounted")));
    }
    EXPECT_TRUE(QFileInfo::exists(mount)) << "a failed close leaves the folder";

    scriptTool(QStringLiteral("exit 0"));
    // With an entry left in it the folder must survive, and the close still succeeds without an
    // error. The second close, after the entry is gone, removes it.
    writeFile(mount + QStringLiteral("/left"), "x");
    deactivateInPlace(mount);
    EXPECT_TRUE(QFileInfo::exists(mount + QStringLiteral("/left")));
    QFile::remove(mount + QStringLiteral("/left"));
    deactivateInPlace(mount);
    EXPECT_FALSE(QFileInfo::exists(mount));
}

TEST_F(Mounting, InPlaceRefusesAnythingButAnEmptyFolderBeforeRunningTheTool)
{
    scriptTool(QStringLiteral("exit 0"));
    const QString parent = path(QStringLiteral("P"));
    // Its one entry is a dot file, so a check that lists without hidden entries would take the
    // folder for empty and mount over it.
    QDir().mkpath(parent + QStringLiteral("/hiddenfile/"));
    writeFile(parent + QStringLiteral("/hiddenfile/.x"), "x");
    writeFile(parent + QStringLiteral("/plainfile"), "x");
    QDir().mkpath(parent + QStringLiteral("/elsewhere"));
    // The link leads to an empty folder, which would pass if the link were followed. The link
    // itself has to count as something in the way.
    QFile::link(parent + QStringLiteral("/elsewhere"), parent + QStringLiteral("/link"));
    // With no extension to cut off, the folder to open at would have the item's own path, so the
    // item stands in its own way.
    writeFile(parent + QStringLiteral("/Photos"), "an item without extension");
    // The items must exist, or the refusal would be the one for a missing source, which is checked
    // separately below.
    for (const char *name : {"hiddenfile", "plainfile", "link"})
        writeFile(parent + QLatin1Char('/') + QLatin1String(name) + QStringLiteral(".latchkeep"), "item");

    const std::pair<QString, QString> cases[] = {
        {QStringLiteral("hiddenfile.latchkeep"), QStringLiteral("hiddenfile")},
        {QStringLiteral("plainfile.latchkeep"), QStringLiteral("plainfile")},
        {QStringLiteral("link.latchkeep"), QStringLiteral("link")},
        {QStringLiteral("Photos"), QStringLiteral("Photos")},
    };
    for (const auto &[item, name] : cases) {
        try {
            activateInPlace(parent + QLatin1Char('/') + item, QStringLiteral("pass"));
            ADD_FAILURE() << item.toStdString();
        } catch (const VaultError &e) {
            EXPECT_EQ(e, VaultError::targetFolderExists(name, VaultError::FolderUse::openingInPlace));
        }
    }
    try {
        activateInPlace(parent + QStringLiteral("/missing.latchkeep"), QStringLiteral("pass"));
        ADD_FAILURE();
    } catch (const VaultError &e) {
        EXPECT_EQ(e, VaultError::sourceMissing());
    }
    // The scripted tool would have succeeded and logged its call, so an empty log shows that the
    // refusals came before it was started.
    EXPECT_TRUE(calls().isEmpty());
    EXPECT_EQ(entries(parent + QStringLiteral("/elsewhere")), QStringList());
}

TEST_F(Mounting, InPlaceAttachHandsOverTheExactCommandAndLine)
{
    // Prints no report, which plain attach refuses as a missing mount point. Opening in place
    // chooses the mount point itself and passes it on, so the tool's success is enough.
    scriptTool(QStringLiteral("exit 0"));
    const QString parent = path(QStringLiteral("P"));
    QDir().mkpath(parent);
    writeFile(parent + QStringLiteral("/my.photos.latchkeep"), "item");

    // Just the last extension is cut: "my.photos.latchkeep" opens at "my.photos". The equals sign
    // in the passphrase checks that it is handed over unaltered, with a newline added.
    const SmartMount m = activateInPlace(parent + QStringLiteral("/my.photos.latchkeep"), QStringLiteral("pass=word"));
    EXPECT_EQ(m, (SmartMount{QStringLiteral("my.photos"), parent + QStringLiteral("/my.photos.latchkeep"),
                             parent + QStringLiteral("/my.photos")}));
    EXPECT_EQ(calls().first(), (QStringList{"attach", "-stdinpass", "-nobrowse", "-owners", "on", "-mountpoint",
                                            m.mountPath, "-plist", "-grow", m.lockedPath}));
    EXPECT_EQ(readFile(input), QByteArray("pass=word\n"));
}
