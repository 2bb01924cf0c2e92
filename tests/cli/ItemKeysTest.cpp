// An item's keys as a user meets them: items renamed, moved, copied and
// swapped, a change of password cut short, a damaged header or superblock,
// an unlock stopped half-way. Real items, the real programs.

#include "CliHarness.h"

#include "KeyStore.h"
#include "VaultEngine.h"
#include "RecoveryKey.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <csignal>
#include <functional>

namespace {

constexpr int ok = 0, wrongCredential = 5, alreadyExists = 8, badInput = 4, alreadyOpen = 17, headerDamaged = 18,
              interrupted = 130;

// The LUKS header's own word for which image a file is.
QString imageUuid(const QString &item)
{
    QFile file(item);
    if (!file.open(QIODevice::ReadOnly) || !file.seek(168))
        return {};
    return QString::fromLatin1(file.read(40).constData());
}

QString keyFileUuid(const QString &item) { return KeyStore::read(item).metadata.uuid; }

QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Overwrites bytes of a file in place.
void overwrite(const QString &path, qint64 offset, const QByteArray &bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.seek(offset));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

class ItemKeys : public CliTest {
protected:
    // A sample folder name in folder, locked with password; returns the
    // item and fills recoveryKey.
    QString lockSample(const QString &name, const QByteArray &password, QString *recoveryKey = nullptr,
                       const QString &folder = {})
    {
        const QString dir = folder.isEmpty() ? path(QString()) : folder;
        Tree::makeSample(dir + QLatin1Char('/') + name);
        Tree::writeFile(dir + QLatin1Char('/') + name + QStringLiteral("/only in ") + name, name.toUtf8());
        m_original[name] = Tree::describe(dir + QLatin1Char('/') + name);
        const Run run = cli({QStringLiteral("lock"), QStringLiteral("--password-stdin"), dir + QLatin1Char('/') + name},
                            password + '\n' + password + '\n');
        EXPECT_EQ(run.exitCode, ok) << run.err.toStdString();
        if (recoveryKey)
            *recoveryKey = run.out.trimmed();
        return dir + QLatin1Char('/') + name + QStringLiteral(".latchkeep");
    }

    // Opens item as a volume with the secret, checks it holds what the
    // folder name held when it was locked (and maybe the lost+found a
    // repair made), and closes it again. The opening's messages, or the
    // error with its exit code.
    Run openAndCheck(const QString &item, const QByteArray &secret, const QString &name, bool recoveryKey = false)
    {
        QStringList arguments{QStringLiteral("open"), QStringLiteral("--password-stdin")};
        if (recoveryKey)
            arguments << QStringLiteral("--recovery-key");
        const Run opened = cli(arguments << item, secret + '\n');
        if (opened.exitCode == ok) {
            const QString mountPoint = opened.out.trimmed();
            QStringList found = Tree::describe(mountPoint);
            found.removeAll(QStringLiteral("lost+found/ 7700"));
            EXPECT_EQ(found.join('\n').toStdString(), m_original[name].join('\n').toStdString());
            EXPECT_EQ(cli({QStringLiteral("close"), mountPoint}).exitCode, ok);
        }
        return opened;
    }

    // Whether LatchKeep takes the password for this item's (through its key
    // file or its header), as an opening would, without opening it.
    bool opens(const QString &item, const QByteArray &password)
    {
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtimeDir()));
        qputenv("LATCHKEEP_IMAGE_TOOL", QFile::encodeName(imageTool()));
        try {
            VaultEngine::checkCredential(item, VaultEngine::Credential::password(QString::fromUtf8(password)));
            return true;
        } catch (const std::exception &) {
            return false;
        }
    }

    // The key file beside item is its own and opens it: a second opening
    // goes through it without a word about key files.
    void expectOwnKeyFile(const QString &item, const QByteArray &password, const QString &name)
    {
        EXPECT_EQ(keyFileUuid(item), imageUuid(item));
        const Run again = openAndCheck(item, password, name);
        EXPECT_EQ(again.exitCode, ok) << again.err.toStdString();
        EXPECT_FALSE(again.err.contains(QStringLiteral("key file"))) << again.err.toStdString();
    }

    QMap<QString, QStringList> m_original;
};

// A rename, a move, a copy to another file system, two items that swapped
// names, a stale key file beside a copy, a key file gone: each opens with
// its password alone, and has its own key file afterwards; what stood in
// its place is kept, never written over.
TEST_F(ItemKeys, ItemsOpenWithTheirPasswordWhereverTheyGo)
{
    const QString photos = lockSample(QStringLiteral("Photos"), "pw photos");
    const QString taxes = lockSample(QStringLiteral("Taxes"), "pw taxes");

    // Renamed, then moved to another folder, without their key files.
    const QString renamed = path(QStringLiteral("Photos 2025.latchkeep"));
    ASSERT_TRUE(QFile::rename(photos, renamed));
    ASSERT_TRUE(QDir().mkpath(path(QStringLiteral("elsewhere"))));
    const QString moved = path(QStringLiteral("elsewhere/Taxes.latchkeep"));
    ASSERT_TRUE(QFile::rename(taxes, moved));
    for (const auto &[item, password, name] : {std::tuple{renamed, QByteArray("pw photos"), QStringLiteral("Photos")},
                                               std::tuple{moved, QByteArray("pw taxes"), QStringLiteral("Taxes")}}) {
        SCOPED_TRACE(item.toStdString());
        const Run wrong = openAndCheck(item, "not it", name);
        EXPECT_EQ(wrong.exitCode, wrongCredential) << wrong.err.toStdString();
        EXPECT_FALSE(QFileInfo::exists(KeyStore::keyFilePath(item)));
        const Run opened = openAndCheck(item, password, name);
        ASSERT_EQ(opened.exitCode, ok) << opened.err.toStdString();
        EXPECT_TRUE(opened.err.contains(QStringLiteral("a new key file “%1” was written")
                                            .arg(QFileInfo(KeyStore::keyFilePath(item)).fileName())))
            << opened.err.toStdString();
        expectOwnKeyFile(item, password, name);
    }
    // The key files left under the old names are as they were.
    EXPECT_EQ(keyFileUuid(photos), imageUuid(renamed));
    EXPECT_EQ(keyFileUuid(taxes), imageUuid(moved));

    // Two items that swapped names each find the other's key file beside
    // them: it is kept aside, untouched, and each gets its own.
    const QString a = path(QStringLiteral("A.latchkeep"));
    const QString b = path(QStringLiteral("B.latchkeep"));
    ASSERT_TRUE(QFile::rename(renamed, a));
    ASSERT_TRUE(QFile::rename(KeyStore::keyFilePath(renamed), KeyStore::keyFilePath(a)));
    ASSERT_TRUE(QFile::rename(moved, b));
    ASSERT_TRUE(QFile::rename(KeyStore::keyFilePath(moved), KeyStore::keyFilePath(b)));
    const QString swap = path(QStringLiteral("swap"));
    ASSERT_TRUE(QFile::rename(a, swap) && QFile::rename(b, a) && QFile::rename(swap, b));
    const QByteArray keyFileOfA = contentOf(KeyStore::keyFilePath(a));
    const QString uuidOfPhotos = imageUuid(b);
    const Run swapped = openAndCheck(a, "pw taxes", QStringLiteral("Taxes"));
    ASSERT_EQ(swapped.exitCode, ok) << swapped.err.toStdString();
    const QString kept = QStringLiteral(".lkkeys-") + uuidOfPhotos;
    EXPECT_TRUE(swapped.err.contains(QStringLiteral("belongs to another item"))) << swapped.err.toStdString();
    EXPECT_TRUE(swapped.err.contains(kept)) << swapped.err.toStdString();
    EXPECT_EQ(contentOf(path(kept)), keyFileOfA);
    expectOwnKeyFile(a, "pw taxes", QStringLiteral("Taxes"));
    EXPECT_EQ(openAndCheck(b, "pw photos", QStringLiteral("Photos")).exitCode, ok);
    expectOwnKeyFile(b, "pw photos", QStringLiteral("Photos"));

    // Copied (sparse, without its key file) onto another file system, into
    // a folder where an older item of the same name left its key file.
    QTemporaryDir other(QStringLiteral("/dev/shm/latchkeep-keys-XXXXXX"));
    const QString copyDir = other.isValid() ? other.path() : path(QStringLiteral("copies"));
    QDir().mkpath(copyDir);
    const QString stale = lockSample(QStringLiteral("Photos"), "older", nullptr, copyDir);
    ASSERT_TRUE(QFile::remove(stale));
    const QByteArray staleKeyFile = contentOf(KeyStore::keyFilePath(stale));
    const QString staleUuid = keyFileUuid(stale);
    ASSERT_EQ(QProcess::execute(QStringLiteral("cp"), {QStringLiteral("--sparse=always"), b, stale}), 0);
    // Told apart by the image's UUID, the stale key file is never used: the
    // password of the item it was made for doesn't open this one.
    EXPECT_EQ(openAndCheck(stale, "older", QStringLiteral("Photos")).exitCode, wrongCredential);
    EXPECT_EQ(contentOf(KeyStore::keyFilePath(stale)), staleKeyFile);
    // The copy's own password does. Removing its password brings the folder
    // back and leaves the stale key file as it was: it is another item's.
    const Run removed = cli({QStringLiteral("remove"), QStringLiteral("--password-stdin"), stale}, "pw photos\n");
    ASSERT_EQ(removed.exitCode, ok) << removed.err.toStdString();
    EXPECT_EQ(Tree::describe(copyDir + QStringLiteral("/Photos")).join('\n').toStdString(),
              m_original[QStringLiteral("Photos")].join('\n').toStdString());
    EXPECT_EQ(contentOf(KeyStore::keyFilePath(stale)), staleKeyFile);
    // Copied there once more, it gets a key file of its own at its first
    // change of password, with the stale one kept aside.
    ASSERT_TRUE(QDir(copyDir + QStringLiteral("/Photos")).removeRecursively());
    ASSERT_EQ(QProcess::execute(QStringLiteral("cp"), {QStringLiteral("--sparse=always"), b, stale}), 0);
    const Run changed = cli({QStringLiteral("passwd"), QStringLiteral("--password-stdin"), stale},
                            "pw photos\nnew\nnew\n");
    ASSERT_EQ(changed.exitCode, ok) << changed.err.toStdString();
    expectOwnKeyFile(stale, "new", QStringLiteral("Photos"));
    EXPECT_EQ(contentOf(copyDir + QStringLiteral("/.lkkeys-") + staleUuid), staleKeyFile);
    EXPECT_TRUE(mountsBelowRoot().isEmpty());
}

// A change of password killed at any step leaves the old or the new
// password working (the header's keyslot and the key file change one after
// the other), and the next change leaves only its own.
TEST_F(ItemKeys, AKillAtEveryStepOfAChangeOfPasswordLeavesOneWorking)
{
    QString recoveryKey;
    const QString item = lockSample(QStringLiteral("Photos"), "p0", &recoveryKey);
    // The real tool, with the command that runs it killed at KILL_AT:
    // before, while or after the tool adds or prunes a keyslot.
    extraEnvironment << QStringLiteral("LATCHKEEP_IMAGE_TOOL=") +
                            writeScript(QStringLiteral("killing-image-tool"),
                                        "#!/bin/sh\n"
                                        "real='" + QFile::encodeName(imageTool()) + "'\n"
                                        "case \"$KILL_AT\" in\n"
                                        "\"$1 before\") kill -9 $PPID; exit 1 ;;\n"
                                        "\"$1 during\") exec 3<&0; \"$real\" \"$@\" <&3 & sleep 0.08; kill -9 $! $PPID; exit 1 ;;\n"
                                        "\"$1 after\") \"$real\" \"$@\"; kill -9 $PPID; exit 1 ;;\n"
                                        "esac\n"
                                        "exec \"$real\" \"$@\"\n");
    QByteArray current = "p0";
    int round = 0;
    // With the key file, and without it (a renamed item), where the header
    // is the only way from the password to the key.
    for (const bool withKeyFile : {true, false}) {
        for (const char *step : {"addpass before", "addpass during", "addpass after", "prunepass before",
                                 "prunepass during", "prunepass after"}) {
            SCOPED_TRACE(std::string(step) + (withKeyFile ? "" : ", without the key file"));
            if (!withKeyFile)
                QFile::remove(KeyStore::keyFilePath(item));
            const QByteArray next = "p" + QByteArray::number(++round);
            extraEnvironment << QStringLiteral("KILL_AT=") + QLatin1String(step);
            const Run killed = cli({QStringLiteral("passwd"), QStringLiteral("--password-stdin"), item},
                                   current + '\n' + next + '\n' + next + '\n');
            extraEnvironment.removeLast();
            EXPECT_NE(killed.exitCode, ok);
            const bool oldWorks = opens(item, current);
            const bool newWorks = opens(item, next);
            EXPECT_TRUE(oldWorks || newWorks);
            // Once the key file holds the new password, the new one is the one.
            if (QByteArray(step).startsWith("prunepass")) {
                EXPECT_TRUE(newWorks);
            }
            if (newWorks)
                current = next;
        }
    }
    // A change that runs to its end leaves its password alone in the
    // header, whatever earlier ones left there.
    const Run changed = cli({QStringLiteral("passwd"), QStringLiteral("--password-stdin"), item},
                            current + "\nlast\nlast\n");
    ASSERT_EQ(changed.exitCode, ok) << changed.err.toStdString();
    QFile::remove(KeyStore::keyFilePath(item));
    for (int n = 0; n <= round; ++n)
        EXPECT_FALSE(opens(item, "p" + QByteArray::number(n))) << n;
    EXPECT_TRUE(opens(item, "last"));
    EXPECT_EQ(openAndCheck(item, recoveryKey.toUtf8(), QStringLiteral("Photos"), true).exitCode, ok);
    EXPECT_TRUE(waitForHelpers().isEmpty());
}

// A header damaged anywhere that matters is said to be so, and comes back
// from the copy in the key file with every file as it was.
TEST_F(ItemKeys, ADamagedHeaderIsRepairedWithEveryFileIntact)
{
    QString recoveryKey;
    const QString item = lockSample(QStringLiteral("Photos"), "pw", &recoveryKey);
    const QByteArray intact = contentOf(item).left(2 * 1024 * 1024);
    const QString keptHeader = path(QStringLiteral(".Photos.latchkeep.lkhead"));
    const struct {
        const char *what;
        qint64 offset;
        QByteArray bytes;
        bool withRecoveryKey;
    } cases[] = {
        {"its first 4 KiB", 0, QByteArray(4096, '\x5a'), false},
        {"one byte of the vault keyslot's area", 4096 + 1000, QByteArray(1, '\x5a'), false},
        {"the key digest", 112, QByteArray(20, '\x5a'), true},
        {"a crafted iteration count", 208 + 4, QByteArray(4, '\xff'), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        overwrite(item, c.offset, c.bytes);
        const QByteArray damaged = contentOf(item).left(2 * 1024 * 1024);
        const Run refused = openAndCheck(item, "pw", QStringLiteral("Photos"));
        EXPECT_EQ(refused.exitCode, headerDamaged) << refused.err.toStdString();
        EXPECT_TRUE(refused.err.contains(QStringLiteral("The item's header, which holds its keys, is damaged")))
            << refused.err.toStdString();
        EXPECT_TRUE(refused.err.contains(QStringLiteral("latchkeep-cli repair"))) << refused.err.toStdString();

        QStringList arguments{QStringLiteral("repair"), QStringLiteral("--password-stdin")};
        if (c.withRecoveryKey)
            arguments << QStringLiteral("--recovery-key");
        const Run repaired = cli(arguments << item, (c.withRecoveryKey ? recoveryKey.toUtf8() : "pw") + '\n');
        ASSERT_EQ(repaired.exitCode, ok) << repaired.err.toStdString();
        const QString mountPoint = repaired.out.trimmed();
        EXPECT_EQ(Tree::describe(mountPoint).join('\n').toStdString(),
                  m_original[QStringLiteral("Photos")].join('\n').toStdString());
        EXPECT_EQ(cli({QStringLiteral("close"), mountPoint}).exitCode, ok);
        EXPECT_EQ(contentOf(keptHeader), damaged);
        EXPECT_EQ(openAndCheck(item, "pw", QStringLiteral("Photos")).exitCode, ok);
        EXPECT_EQ(openAndCheck(item, recoveryKey.toUtf8(), QStringLiteral("Photos"), true).exitCode, ok);
    }
    // A sound header is left as it is.
    const QByteArray sound = contentOf(item).left(2 * 1024 * 1024);
    const Run again = cli({QStringLiteral("repair"), QStringLiteral("--password-stdin"), item}, "pw\n");
    ASSERT_EQ(again.exitCode, ok) << again.err.toStdString();
    EXPECT_TRUE(again.err.contains(QStringLiteral("nothing was changed"))) << again.err.toStdString();
    EXPECT_EQ(cli({QStringLiteral("close"), again.out.trimmed()}).exitCode, ok);
    EXPECT_EQ(contentOf(item).left(2 * 1024 * 1024), sound);
    EXPECT_NE(sound, intact) << "each repair writes a header of its own";

    // Without a key file beside it, nothing holds a copy to repair from.
    overwrite(item, 0, QByteArray(4096, '\0'));
    QFile::remove(KeyStore::keyFilePath(item));
    const Run lost = cli({QStringLiteral("repair"), QStringLiteral("--password-stdin"), item}, "pw\n");
    EXPECT_NE(lost.exitCode, ok);
    EXPECT_TRUE(mountsBelowRoot().isEmpty());
}

// One byte of the primary superblock used to make the whole volume "no ext4
// filesystem" or "incomplete"; its backup copy inside the volume brings it
// back when the item opens for work, and the opening says so.
TEST_F(ItemKeys, ADamagedSuperblockIsRestoredFromItsBackup)
{
    QString recoveryKey;
    const QString item = lockSample(QStringLiteral("Photos"), "pw", &recoveryKey);
    // Written through the decrypted device the disk-image tool serves.
    const auto damageSuperblock = [&](qint64 field) {
        // This test's runtime directory, not one an earlier test left named
        // in this process's environment (and removed since).
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtimeDir()));
        QProcess attach;
        attach.start(imageTool(), {QStringLiteral("attach"), QStringLiteral("-stdinpass"), QStringLiteral("-nomount"),
                                   QStringLiteral("-plist"), item});
        attach.write(VaultKeys::fromRecoveryKey(recoveryKey).bytes.toBase64() + '\n');
        attach.closeWriteChannel();
        ASSERT_TRUE(attach.waitForFinished(60000));
        const QString out = QString::fromUtf8(attach.readAllStandardOutput());
        const QString device = out.section(QStringLiteral("<string>"), 1, 1).section(QStringLiteral("</string>"), 0, 0);
        ASSERT_FALSE(device.isEmpty()) << attach.readAllStandardError().toStdString();
        overwrite(device, 1024 + field, QByteArray(2, '\x5a'));
        ASSERT_EQ(QProcess::execute(imageTool(), {QStringLiteral("detach"), device}), 0);
    };
    // The block count damaged in its upper half, so that it is wrong whatever
    // the volume's size (a change within the last group would look sound).
    for (const qint64 field : {56 /* magic */, 6 /* blocks */, 0 /* inodes */}) {
        SCOPED_TRACE(field);
        damageSuperblock(field);
        // A removal only reads its volume: it leaves the repair to an
        // opening for work, and says so.
        const Run removal = cli({QStringLiteral("remove"), QStringLiteral("--password-stdin"), item}, "pw\n");
        EXPECT_NE(removal.exitCode, ok);
        EXPECT_TRUE(removal.err.contains(QStringLiteral("main superblock is damaged"))) << removal.err.toStdString();
        EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("Photos"))));
        const Run opened = openAndCheck(item, "pw", QStringLiteral("Photos"));
        ASSERT_EQ(opened.exitCode, ok) << opened.err.toStdString();
        EXPECT_TRUE(opened.err.contains(QStringLiteral("main superblock was damaged, so it was restored")))
            << opened.err.toStdString();
    }
}

// An unlock can take long (a header made to ask for much key stretching):
// Ctrl-C stops it, and nothing is opened or left running.
TEST_F(ItemKeys, AnUnlockCanBeStopped)
{
    if (!QFileInfo::exists(QStringLiteral("/usr/sbin/cryptsetup")))
        GTEST_SKIP() << "needs cryptsetup to make a slow keyslot";
    const QString item = lockSample(QStringLiteral("Photos"), "pw");
    QProcess add;
    add.start(QStringLiteral("/usr/sbin/cryptsetup"),
              {QStringLiteral("luksAddKey"), QStringLiteral("--batch-mode"), QStringLiteral("--pbkdf-force-iterations"),
               QStringLiteral("2000000"), QStringLiteral("--key-slot"), QStringLiteral("3"), item});
    add.write("pw\nslow\n");
    add.closeWriteChannel();
    ASSERT_TRUE(add.waitForFinished(60000));
    ASSERT_EQ(add.exitCode(), 0) << add.readAllStandardError().toStdString();
    // Without its key file the password goes to the header's keyslots.
    QFile::remove(KeyStore::keyFilePath(item));
    for (const char *command : {"open", "open-in-place", "remove"}) {
        SCOPED_TRACE(command);
        const Run stopped = cli({QString::fromLatin1(command), QStringLiteral("--password-stdin"), item}, "slow\n",
                                "Opening the", SIGINT);
        EXPECT_EQ(stopped.exitCode, interrupted) << stopped.err.toStdString();
        EXPECT_TRUE(stopped.err.contains(QStringLiteral("Stopped: the item was not opened."))) << stopped.err.toStdString();
        EXPECT_TRUE(mountsBelowRoot().isEmpty());
        EXPECT_TRUE(waitForHelpers().isEmpty());
        EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("Photos"))));
    }
}

// The password and the recovery key open the item with cryptsetup alone.
TEST_F(ItemKeys, CryptsetupOpensTheItemWithThePasswordOrTheRecoveryKey)
{
    if (!QFileInfo::exists(QStringLiteral("/usr/sbin/cryptsetup")))
        GTEST_SKIP() << "cryptsetup isn't installed";
    QString recoveryKey;
    const QString item = lockSample(QStringLiteral("Photos"), "my password", &recoveryKey);
    const auto tests = [&](const QByteArray &passphrase) {
        QProcess test;
        test.start(QStringLiteral("/usr/sbin/cryptsetup"),
                   {QStringLiteral("open"), QStringLiteral("--type"), QStringLiteral("luks1"),
                    QStringLiteral("--test-passphrase"), item});
        test.write(passphrase + '\n');
        test.closeWriteChannel();
        return test.waitForFinished(60000) && test.exitStatus() == QProcess::NormalExit && test.exitCode() == 0;
    };
    EXPECT_TRUE(tests("my password"));
    EXPECT_TRUE(tests(recoveryKey.toUtf8()));
    EXPECT_FALSE(tests("not my password"));
    // The same after a change of password: only the new one.
    ASSERT_EQ(cli({QStringLiteral("passwd"), QStringLiteral("--password-stdin"), item}, "my password\nnext\nnext\n").exitCode,
              ok);
    EXPECT_TRUE(tests("next"));
    EXPECT_FALSE(tests("my password"));
    EXPECT_TRUE(tests(recoveryKey.toUtf8()));
}

// A rename through LatchKeep takes the key file along; what would be
// written over, a name that is none, and an open item are refused.
TEST_F(ItemKeys, RenameTakesTheKeyFileAlong)
{
    const QString item = lockSample(QStringLiteral("Photos"), "pw");
    const QByteArray keyFile = contentOf(KeyStore::keyFilePath(item));
    const Run renamed = cli({QStringLiteral("rename"), item, QStringLiteral("Photos 2025")});
    ASSERT_EQ(renamed.exitCode, ok) << renamed.err.toStdString();
    const QString target = path(QStringLiteral("Photos 2025.latchkeep"));
    EXPECT_EQ(renamed.out.trimmed(), target);
    EXPECT_FALSE(QFileInfo::exists(item));
    EXPECT_FALSE(QFileInfo::exists(KeyStore::keyFilePath(item)));
    EXPECT_EQ(contentOf(KeyStore::keyFilePath(target)), keyFile);
    expectOwnKeyFile(target, "pw", QStringLiteral("Photos"));

    // Not while it is open: a folder open in place is named after it.
    const Run opened = cli({QStringLiteral("open-in-place"), QStringLiteral("--password-stdin"), target}, "pw\n");
    ASSERT_EQ(opened.exitCode, ok) << opened.err.toStdString();
    const Run whileOpen = cli({QStringLiteral("rename"), target, QStringLiteral("Other")});
    EXPECT_EQ(whileOpen.exitCode, alreadyOpen) << whileOpen.err.toStdString();
    EXPECT_EQ(cli({QStringLiteral("close-in-place"), opened.out.trimmed()}).exitCode, ok);

    lockSample(QStringLiteral("Taxes"), "pw");
    Tree::writeFile(path(QStringLiteral(".Stale.latchkeep.lkkeys")), "someone's");
    const struct {
        const char *what;
        QString newName;
        int exitCode;
        QString said;
    } cases[] = {
        {"another item's name", QStringLiteral("Taxes.latchkeep"), alreadyExists,
         QStringLiteral("“Taxes.latchkeep” already exists")},
        {"another key file's name", QStringLiteral("Stale"), alreadyExists,
         QStringLiteral("“.Stale.latchkeep.lkkeys” already exists")},
        {"a path", QStringLiteral("sub/Photos"), badInput, QStringLiteral("can't be a name")},
        {"nothing", QString(), badInput, QStringLiteral("can't be a name")},
        {"too long for its key file", QString(240, QLatin1Char('n')), badInput,
         QStringLiteral("is too long: the item's key file is named after it")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const Run refused = cli({QStringLiteral("rename"), target, c.newName});
        EXPECT_EQ(refused.exitCode, c.exitCode) << refused.err.toStdString();
        EXPECT_TRUE(refused.err.contains(c.said)) << refused.err.toStdString();
        EXPECT_TRUE(QFileInfo::exists(target));
        EXPECT_EQ(contentOf(KeyStore::keyFilePath(target)), keyFile);
        EXPECT_EQ(contentOf(path(QStringLiteral(".Stale.latchkeep.lkkeys"))), "someone's");
    }
}

} // namespace
