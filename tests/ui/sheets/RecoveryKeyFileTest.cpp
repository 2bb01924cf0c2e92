// The recovery-key text file and the terms document the link opens.

#include "RecoveryKeyFile.h"
#include "TermsDocument.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>

namespace {

// Checks the recovery-key writer and the terms resource against real files in temporary folders.
// The key and the expected bytes are shared by the recovery-key tests, which write through
// RecoveryKeyFile and then read contents, permission bits and folder listing back from disk with
// the helpers below. Failures are checked at both levels: write throws WriteError, save returns a
// message. The terms test redirects the cache folder and compares the file it gets with the
// embedded resource.
const QString key = QStringLiteral("ABCD-EFGH-JKLM-NPQR-STUV-WXYZ-2345-6789");

// Exactly what the user keeps: no byte-order mark, line feeds only.
const QByteArray expectedFile = QByteArrayLiteral(
    "LatchKeep \xE2\x80\x94 recovery key\n"
    "\n"
    "ABCD-EFGH-JKLM-NPQR-STUV-WXYZ-2345-6789\n"
    "\n"
    "Keep this safe. It's the only way back in if you forget your password.\n");

// A file that can't be opened reads as empty, which never equals the expected text, so a missing
// file fails the comparison.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

mode_t modeOf(const QString &path)
{
    // The mask drops the file-type bits and keeps the permission, set-id and sticky bits: 0100600
    // becomes 0600. On failure the result is mode_t(-1), which no masked mode can equal.
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : mode_t(-1);
}

QStringList entries(const QString &folder)
{
    // Hidden and system entries are listed too, so a leftover temporary file shows up even if its
    // name starts with a dot.
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

class RecoveryKeyFileTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so each starts with an empty folder that is
    // removed afterwards.
    QTemporaryDir dir;
    QString path(const QString &name) const { return dir.filePath(name); }
};

TEST_F(RecoveryKeyFileTest, WritesTheFiveLinesOwnerOnly)
{
    ASSERT_EQ(RecoveryKeyFile::contents(key), expectedFile);

    // With a zero mask the process takes no permission bits away, so the 0600 expected below has
    // to come from the writer itself.
    const mode_t oldMask = ::umask(0);
    RecoveryKeyFile::write(key, path(RecoveryKeyFile::proposedFileName({})));
    ::umask(oldMask);

    EXPECT_EQ(readAll(path("LatchKeep-recovery-key.txt")), expectedFile);
    EXPECT_EQ(modeOf(path("LatchKeep-recovery-key.txt")), mode_t(0600));
    EXPECT_EQ(entries(dir.path()), QStringList{"LatchKeep-recovery-key.txt"});
}

TEST_F(RecoveryKeyFileTest, ReplacesAnExistingFileAndItsWiderMode)
{
    const QString target = path("key.txt");
    {
        // The inner scope closes the file, so its bytes are on disk before the mode is changed.
        // 4096 bytes is far longer than the key text, so a write without truncation would leave a
        // tail of x.
        QFile old(target);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write(QByteArray(4096, 'x'));
    }
    // Set explicitly because the mode of a newly created file depends on the umask.
    ASSERT_EQ(::chmod(QFile::encodeName(target).constData(), 0644), 0);

    RecoveryKeyFile::write(key, target);

    EXPECT_EQ(readAll(target), expectedFile);
    EXPECT_EQ(modeOf(target), mode_t(0600));
    EXPECT_EQ(entries(dir.path()), QStringList{"key.txt"});
}

TEST_F(RecoveryKeyFileTest, FailuresAreReportedAndLeaveNothing)
{
    // An empty folder under the target name is an obstacle a file can't replace. It also makes the
    // listing below exact: neither a partial file nor the folder "missing" may appear next to it.
    QDir(dir.path()).mkdir("Taken");
    struct Case {
        const char *name;
        QString target;
    };
    const Case cases[] = {
        {"missing folder", path("missing/key.txt")},
        {"a folder has the name", path("Taken")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        try {
            RecoveryKeyFile::write(key, c.target);
            // Reached only if write returns normally. The failure is non-fatal, so the folder
            // checks still run for this case.
            ADD_FAILURE() << "no error";
        } catch (const RecoveryKeyFile::WriteError &error) {
            EXPECT_TRUE(QString::fromUtf8(error.what()).startsWith("Couldn't save the recovery key to"))
                << error.what();
        }
        EXPECT_EQ(entries(dir.path()), QStringList{"Taken"});
        EXPECT_TRUE(entries(path("Taken")).isEmpty());
    }

    RecoveryKeyFile saver;
    // An empty string from save means success, and anything else is the message. A URL that isn't
    // a local file is refused the same way as a path that can't be written.
    EXPECT_FALSE(saver.save(key, QUrl("https://example.org/key.txt")).isEmpty());
    EXPECT_FALSE(saver.save(key, QUrl::fromLocalFile(path("missing/key.txt"))).isEmpty());
    EXPECT_TRUE(saver.save(key, QUrl::fromLocalFile(path("ok.txt"))).isEmpty());
    EXPECT_EQ(readAll(path("ok.txt")), expectedFile);
}

// The proposed name says whose key it is and is always a name the file
// system takes, however the item is named.
TEST_F(RecoveryKeyFileTest, ProposedNameCarriesTheItemsName)
{
    // The prefix takes 23 bytes and ".txt" takes 4, so the whole name would be 268 bytes. A limit
    // of 255 leaves 228 for the item, which is 114 two-byte characters, and the final x falls
    // away.
    const QString longName = QString(120, QChar(0x00E9)) + QStringLiteral("x"); // 241 bytes of UTF-8
    struct Case {
        const char *name;
        QString item;
        QString proposed;
    };
    const Case cases[] = {
        {"no item", {}, "LatchKeep-recovery-key.txt"},
        {"an item", "/data/Holiday Photos.latchkeep", "LatchKeep-recovery-key-Holiday Photos.txt"},
        {"extension in capitals", "/data/Taxes.LATCHKEEP", "LatchKeep-recovery-key-Taxes.txt"},
        {"dots in the name", "/data/my.photos.latchkeep", "LatchKeep-recovery-key-my.photos.txt"},
        {"control characters", QStringLiteral("/data/a\nb\tc\x1b.latchkeep"), "LatchKeep-recovery-key-abc.txt"},
        {"nothing left of the name", QStringLiteral("/data/\n.latchkeep"), "LatchKeep-recovery-key.txt"},
        {"a hidden item", "/data/.secret.latchkeep", "LatchKeep-recovery-key-.secret.txt"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Compared as std::string so that a failure prints readable text.
        EXPECT_EQ(RecoveryKeyFile::proposedFileName(c.item).toStdString(), c.proposed.toStdString());
    }

    // A name near the limit is cut between whole characters, and the file
    // can be written under it.
    const QString cut = RecoveryKeyFile::proposedFileName("/data/" + longName + ".latchkeep");
    // Counted in UTF-8 bytes, not characters, because that is how common Linux file systems limit
    // a name.
    EXPECT_LE(cut.toUtf8().size(), 255);
    EXPECT_TRUE(cut.startsWith("LatchKeep-recovery-key-\u00E9"));
    EXPECT_TRUE(cut.endsWith("\u00E9.txt")) << cut.toStdString();
    RecoveryKeyFile::write(key, path(cut));
    EXPECT_EQ(readAll(path(cut)), expectedFile);

    // It lies in the home folder, not beside the item.
    EXPECT_EQ(RecoveryKeyFile::proposedLocation("/data/Photos.latchkeep"),
              QUrl::fromLocalFile(QDir::homePath() + "/LatchKeep-recovery-key-Photos.txt"));
}

TEST(TermsDocumentTest, ResourceBecomesAFileABrowserCanOpen)
{
    QTemporaryDir cache;
    // Set before the first openableUrl call, so that the copy lands in this test's own folder.
    qputenv("XDG_CACHE_HOME", cache.path().toUtf8());

    QFile resource(":/LatchKeep/UI/terms/terms-of-use.html");
    ASSERT_TRUE(resource.open(QIODevice::ReadOnly));
    const QByteArray terms = resource.readAll();

    // The same resource in two spellings. The second pass runs with whatever the first left in the
    // cache, so an existing copy must not get in the way.
    for (const QUrl &url : {QUrl("qrc:/LatchKeep/UI/terms/terms-of-use.html"), QUrl(":/LatchKeep/UI/terms/terms-of-use.html")}) {
        SCOPED_TRACE(url.toString().toStdString());
        const QUrl openable = TermsDocument::openableUrl(url);
        ASSERT_TRUE(openable.isLocalFile()) << openable.toString().toStdString();
        // The slash keeps a sibling folder whose name merely begins with the same path from
        // matching.
        EXPECT_TRUE(openable.toLocalFile().startsWith(cache.path() + "/"));
        EXPECT_EQ(readAll(openable.toLocalFile()), terms);
    }

    // The full text holds every statement the gate summarises.
    for (const char *opening : {"NO WARRANTY.", "USE AT YOUR OWN RISK.", "DATA MAY BE LOST.",
                                "LIMITATION OF LIABILITY.", "licensed, not sold", "mandatory law",
                                "readable by apps running as your user"})
        EXPECT_TRUE(terms.contains(opening)) << opening;

    // A web address passes through unchanged, while a resource that doesn't exist gives an empty
    // URL.
    const QUrl web("https://example.org/terms");
    EXPECT_EQ(TermsDocument::openableUrl(web), web);
    EXPECT_TRUE(TermsDocument::openableUrl(QUrl("qrc:/no/such/terms-of-use.html")).isEmpty());
    // The temporary cache is deleted when the test returns, so the variable must not go on naming
    // it.
    qunsetenv("XDG_CACHE_HOME");
}

} // namespace

int main(int argc, char **argv)
{
    // The application object and its names come before the tests because QStandardPaths uses those
    // names in application-specific folders.
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName("LatchKeep");
    QCoreApplication::setApplicationName("LatchKeep");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
