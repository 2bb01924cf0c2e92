/*
 * Checks how the folders of file-syncing clients are found and matched against a folder the user
 * picks. Sample client files go through the parsers first, then find() and warning() are given
 * hand-made lists, and last configured() reads files planted at the clients' usual places. The
 * fixture points the environment at a scratch home for that part and restores it afterwards,
 * because these variables belong to the whole process.
 */
#include "SyncFolders.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

using SyncFolders::Relation;
using SyncFolders::SyncedFolder;

namespace {

void writeFile(const QString &path, const QByteArray &bytes)
{
    // Creates the parent directories first, so tests can name deep paths in a home that doesn't
    // exist yet. A failed assertion here leaves only this helper; the calling test carries on,
    // marked as failed.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// Fixes the home directory so that the parser fits the one-argument pointer in the case table.
// With it, "~/Camera/" becomes "/home/u/Camera/".
QList<QString> syncthing(const QByteArray &bytes) { return SyncFolders::syncthingFolders(bytes, QStringLiteral("/home/u")); }

TEST(SyncFolders, ClientFilesGiveTheirFolders)
{
    const struct {
        const char *name;
        QList<QString> (*parse)(const QByteArray &);
        // Held as QByteArray so that a case may contain a zero byte: those rows pass an explicit
        // length, since a plain literal would end at the zero.
        QByteArray contents;
        // Order counts in the comparison, and paths are expected as the parser gives them,
        // trailing slash included. An unquoted value with a comma, such as "/home/u/a, /home/u/b",
        // yields no folder, while the quoted "/home/u/Work, Team " keeps its comma and final
        // space.
        QList<QString> folders;
    } cases[] = {
        {"Syncthing: folders, not the template for new ones", syncthing,
         R"(<?xml version="1.0"?>
<configuration version="37">
    <folder id="abcd-1234" label="Default Folder" path="/home/u/Sync" type="sendreceive">
        <device id="AAAA"></device>
    </folder>
    <folder id="cam" label="Camera" path="~/Camera/" type="receiveonly"></folder>
    <device id="AAAA" name="phone"><address>dynamic</address></device>
    <defaults>
        <folder id="" label="" path="~" type="sendreceive"></folder>
    </defaults>
</configuration>)",
         {"/home/u/Sync", "/home/u/Camera/"}},
        {"Syncthing: cut short", syncthing, R"(<configuration><folder id="a" path="/home/u/Sync">)", {}},
        {"Syncthing: not XML", syncthing, QByteArray("\x00\xff{]]>", 6), {}},
        {"Syncthing: another document", syncthing, R"(<html><folder path="/home/u/x"/></html>)", {}},
        {"Syncthing: an entity bomb", syncthing,
         R"(<?xml version="1.0"?><!DOCTYPE c [<!ENTITY a "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa">
<!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;"><!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;">
<!ENTITY d "&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;"><!ENTITY e "&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;">]>
<configuration><folder path="/&e;"/></configuration>)",
         {}},
        {"Syncthing: an external entity is not read", syncthing,
         R"(<?xml version="1.0"?><!DOCTYPE c [<!ENTITY x SYSTEM "file:///etc/hostname">]>
<configuration><folder path="/&x;"/></configuration>)",
         {}},
        {"Nextcloud: the localPath entries of [Accounts]", SyncFolders::desktopClientFolders,
         "[General]\r\nclientVersion=3.7.3\r\n"
         "[Accounts]\r\n"
         "0\\Folders\\1\\localPath=/home/u/Nextcloud/\r\n"
         "0\\Folders\\1\\targetPath=/\r\n"
         "0\\FoldersWithPlaceholders\\2\\localPath=\"/home/u/Work, Team \"\r\n"
         "1\\Multifolders\\3\\localPath = /home/u/Fotos M\\xfcll  ; moved in May\r\n"
         "1\\Folders\\4\\localPath=/home/u/a, /home/u/b\r\n"
         "0\\Folders\\5\\journalPath=/home/u/not-this\r\n"
         "0\\Folders\\6\\localPathOld=/home/u/nor-this\r\n"
         "[Proxy]\r\n0\\Folders\\1\\localPath=/home/u/elsewhere\r\n",
         {"/home/u/Nextcloud/", "/home/u/Work, Team ", "/home/u/Fotos M\u00fcll"}},
        {"Nextcloud: UTF-8 and a surrogate pair", SyncFolders::desktopClientFolders,
         "[Accounts]\n0\\Folders\\1\\localPath=/home/u/Caf\xc3\xa9 \\xd83d\\xde00\n",
         {QString::fromUtf8("/home/u/Caf\xc3\xa9 \xf0\x9f\x98\x80")}},
        {"Nextcloud: junk", SyncFolders::desktopClientFolders, QByteArray("\x00\x01[Accounts\n=\\", 14), {}},
        {"Dropbox: personal and business", SyncFolders::dropboxFolders,
         R"json({"personal": {"path": "/home/u/Dropbox", "host": 4242, "is_team": false},
             "business": {"path": "/home/u/Dropbox (Acme)", "subscription_type": "Business"}})json",
         {"/home/u/Dropbox (Acme)", "/home/u/Dropbox"}},
        {"Dropbox: wrong types", SyncFolders::dropboxFolders, R"({"personal": {"path": 7}, "x": "y", "z": [1]})", {}},
        {"Dropbox: an array", SyncFolders::dropboxFolders, R"([{"path": "/home/u/Dropbox"}])", {}},
        {"Dropbox: cut short", SyncFolders::dropboxFolders, R"({"personal": {"path": "/home/u/Dro)", {}},
    };
    for (const auto &c : cases) {
        // Puts the case's name into a failure message, as all rows share the one assertion below.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.parse(c.contents), c.folders);
    }
}

TEST(SyncFolders, FoldersMeetOnWholeComponentsAfterLinksAreResolved)
{
    QTemporaryDir dir;
    // The temporary directory may itself be reached through a link; starting from its real path
    // leaves the links made below as the only ones in play.
    const QString root = QDir(dir.path()).canonicalPath();
    for (const char *sub : {"Sync/Photos", "Sync/Nested/Deep", "Sync2/Photos", "Box/Music", "Elsewhere"})
        ASSERT_TRUE(QDir(root).mkpath(QString::fromLatin1(sub)));
    // One link is used on the side of the folder asked about, the other on the side of the
    // client's configured folder, so both sides must be resolved for the rows below to match.
    ASSERT_TRUE(QFile::link(root + "/Sync", root + "/SyncLink"));
    ASSERT_TRUE(QFile::link(root + "/Box", root + "/BoxLink"));
    // The second folder lies inside the first. "Sync/Nested/Deep" must therefore pick the inner
    // one, while "Sync/Nested" itself must pick the outer. The trailing slash must not disturb the
    // match.
    const QList<SyncedFolder> synced{{"Syncthing", root + "/Sync"},
                                     {"Nextcloud", root + "/Sync/Nested/"},
                                     {"Dropbox", root + "/BoxLink"}};

    const struct {
        const char *folder;
        const char *client; // nullptr: no match
        // Seen from the folder asked about: it lies inside the synced folder, is the same, or
        // holds it. Rows without a client never compare this value, so theirs is only a filler.
        Relation relation;
    } cases[] = {
        {"Sync/Photos", "Syncthing", Relation::inside},
        {"SyncLink/Photos", "Syncthing", Relation::inside},
        {"Sync/Nested/Deep", "Nextcloud", Relation::inside},
        {"Box/Music", "Dropbox", Relation::inside},
        {"Sync", "Syncthing", Relation::same},
        {"Box", "Dropbox", Relation::same},
        // Its item would land in the outer synced folder: that is what counts.
        {"Sync/Nested", "Syncthing", Relation::inside},
        {"", "Syncthing", Relation::holds},
        {"Sync2/Photos", nullptr, Relation::inside},
        {"Elsewhere", nullptr, Relation::inside},
        {"Missing/Folder", nullptr, Relation::inside},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.folder);
        // The empty name asks about the root itself, which holds all the synced folders.
        // "Sync2/Photos" begins with the same letters as "Sync" but differs as a whole component,
        // so it must not match.
        const auto match = SyncFolders::find(root + "/" + c.folder, synced);
        if (!c.client) {
            EXPECT_FALSE(match.has_value());
            continue;
        }
        // Stops the test here when there is no match, because the next lines dereference the
        // optional.
        ASSERT_TRUE(match.has_value());
        EXPECT_EQ(match->synced.client, QLatin1String(c.client));
        EXPECT_EQ(match->relation, c.relation);
    }
}

TEST(SyncFolders, WarningNamesTheClientAndItsFolder)
{
    const QList<SyncedFolder> synced{{"Dropbox", "/home/u/Dropbox"}};
    const QString lock = SyncFolders::warning("/home/u/Dropbox/Photos", false, synced);
    EXPECT_TRUE(lock.startsWith(QString::fromUtf8("Dropbox syncs \u201C/home/u/Dropbox\u201D"))) << lock.toStdString();
    EXPECT_FALSE(lock.contains("unencrypted"));
    // Open in place, a smart folder shows the client its contents too.
    EXPECT_TRUE(SyncFolders::warning("/home/u/Dropbox/Photos", true, synced).contains("unencrypted"));
    // Here the folder contains the synced one, so locking it would take that folder away from the
    // client, and the text differs.
    EXPECT_TRUE(SyncFolders::warning("/home/u", false, synced).contains("can't find the folder it syncs"));
    // An empty text means there is nothing to warn about; a null folder gives the same.
    EXPECT_EQ(SyncFolders::warning("/home/u/Photos", false, synced), QString());
    EXPECT_EQ(SyncFolders::warning(QString(), false, synced), QString());
}

// configured() reads the real places under a scratch home.
class SyncFoldersHome : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        // Saved before anything is changed. The separate flag is needed because qgetenv returns an
        // empty value both for an unset variable and for one set to nothing.
        for (const char *name : {"HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"})
            m_saved.append({name, qgetenv(name), qEnvironmentVariableIsSet(name)});
        qputenv("HOME", QFile::encodeName(home()));
        // With both unset, the lookup falls back to .config and .local/state under the scratch
        // home, not the developer's own directories.
        qunsetenv("XDG_CONFIG_HOME");
        qunsetenv("XDG_STATE_HOME");
    }
    // Runs even when a test stops at a failed assertion, so later tests in the same process don't
    // inherit the scratch home. A variable that was unset is removed again, not left empty.
    void TearDown() override
    {
        for (const auto &saved : m_saved) {
            if (saved.set)
                qputenv(saved.name, saved.value);
            else
                qunsetenv(saved.name);
        }
    }
    QString root() const { return m_dir.path(); }
    QString home() const { return m_dir.filePath("home"); }

private:
    struct Saved {
        // Points at string literals, which outlive the fixture.
        const char *name;
        QByteArray value;
        bool set;
    };
    // Each test gets a new fixture and so an empty directory, deleted along with it.
    QTemporaryDir m_dir;
    QList<Saved> m_saved;
};

TEST_F(SyncFoldersHome, EachClientIsReadFromItsOwnPlace)
{
    const QString h = home();
    writeFile(h + "/.local/state/syncthing/config.xml",
              R"(<configuration><folder id="a" path="~/Sync"></folder></configuration>)");
    writeFile(h + "/.config/Nextcloud/nextcloud.cfg", "[Accounts]\n0\\Folders\\1\\localPath=" + h.toUtf8() + "/Nextcloud/\n");
    writeFile(h + "/.config/ownCloud/owncloud.cfg", "[Accounts]\n0\\Folders\\1\\localPath=/srv/owncloud\n");
    // The relative path must be dropped, as it names no definite place; the absolute one beside it
    // still counts.
    writeFile(h + "/.dropbox/info.json", R"({"personal": {"path": "relative/Dropbox"}, "business": {"path": "/srv/box"}})");
    // The order is part of the result. The trailing slash in the Nextcloud file is gone by now,
    // though the parser alone keeps it.
    const QList<SyncedFolder> expected{{"Syncthing", h + "/Sync"},
                                       {"Nextcloud", h + "/Nextcloud"},
                                       {"ownCloud", "/srv/owncloud"},
                                       {"Dropbox", "/srv/box"}};
    EXPECT_EQ(SyncFolders::configured(), expected);

    // The older Syncthing place, found through XDG_CONFIG_HOME.
    const QString config = root() + "/config";
    writeFile(config + "/syncthing/config.xml", R"(<configuration><folder path="/srv/old"/></configuration>)");
    // Moves the configuration directory only. Both Syncthing files are then found, the one here
    // first, while the two .cfg files left under .config drop out. The Dropbox file is found from
    // the home directory and stays.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config));
    EXPECT_EQ(SyncFolders::configured(),
              (QList<SyncedFolder>{{"Syncthing", "/srv/old"}, {"Syncthing", h + "/Sync"}, {"Dropbox", "/srv/box"}}));
}

TEST_F(SyncFoldersHome, FilesThatAreNoFilesGiveNothingAndNeverHang)
{
    const QString h = home();
    // A FIFO nobody writes to, a folder, and a file far too big to be a client's.
    ASSERT_TRUE(QDir().mkpath(h + "/.dropbox"));
    // Opening a FIFO for reading normally blocks until a writer appears, so a plain open would
    // stall the test here.
    ASSERT_EQ(::mkfifo(QFile::encodeName(h + "/.dropbox/info.json").constData(), 0600), 0);
    ASSERT_TRUE(QDir().mkpath(h + "/.config/Nextcloud/nextcloud.cfg"));
    // Starts with a valid entry, so that only the size added below can be the reason it is
    // ignored.
    writeFile(h + "/.config/ownCloud/owncloud.cfg", "[Accounts]\n0\\Folders\\1\\localPath=/srv/owncloud\n");
    QFile big(h + "/.config/ownCloud/owncloud.cfg");
    // Works on the closed file by name, keeping the text and extending it with zeros to 64 MiB.
    ASSERT_TRUE(big.resize(64 * 1024 * 1024)); // sparse: no disk space taken
    writeFile(h + "/.local/state/syncthing/config.xml", "");
    EXPECT_EQ(SyncFolders::configured(), QList<SyncedFolder>());
}

} // namespace
