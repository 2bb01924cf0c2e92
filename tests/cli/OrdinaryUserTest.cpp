// The command line as an ordinary user meets it: files of their own only,
// permissions that hold, and a clumsy or unlucky moment (a file deleted, a
// folder swapped, a crash) that must never cost them data.

#include "CliHarness.h"

#include "Leftovers.h"
#include "MountTable.h"
#include "RecoveryKey.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <unistd.h>

namespace {

constexpr int ok = 0;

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
    ASSERT_TRUE(Leftovers::killFilesystemOf(QFile::encodeName(mountPoint).toStdString()));
    ASSERT_TRUE(waitUntil([&] { return !MountTable::isMountPoint(mountPoint); }, 10000));
    cli({"close", mountPoint});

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
    EXPECT_TRUE(repaired.err.contains(QLatin1String("1 file the repair found loose is in the folder lost+found.")))
        << repaired.err.toStdString();
    const QString lostFound = printed(repaired) + QStringLiteral("/lost+found");
    const Run owners = asUser(QStringLiteral("/usr/bin/find"), {lostFound, "-printf", "%U:%G\n"});
    EXPECT_EQ(owners.exitCode, ok) << owners.err.toStdString();
    EXPECT_EQ(owners.out, QString(userId() + ':' + groupId() + '\n').repeated(2));
    EXPECT_EQ(readAsUser(printed(repaired) + QStringLiteral("/late.txt")), "written just before the crash");
    ASSERT_EQ(cli({"close", printed(repaired)}).exitCode, ok);

    const Run removed = cli({"remove", "--password-stdin", item}, "pw\n");
    ASSERT_EQ(removed.exitCode, ok) << removed.err.toStdString();
    const Run rescued = asUser(QStringLiteral("/bin/sh"), {"-c", "cat \"$1\"/lost+found/*", "sh", path("Photos")});
    EXPECT_EQ(rescued.out, QStringLiteral("first notes\n"));
}

} // namespace
