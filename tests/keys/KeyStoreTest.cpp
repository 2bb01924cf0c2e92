/*
 * Checks how the key record beside an item is named, written, hidden, removed and read back.
 * Writing is tested as all or nothing: after a failure the old bytes must still be there and no
 * temporary file may remain. Reading sorts files into three outcomes by whether they can be read
 * and whether their members have the right JSON types, without judging the values. The file tests
 * run in a temporary folder of their own and look at the disk directly as well as through the
 * store. A last test covers the strict Base64 decoder.
 */
#include "KeyStore.h"
#include "KeyTestSupport.h"
#include "RecoveryKey.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

using Outcome = KeyStore::ReadOutcome;

// Fills in only salt and wrapped, so version, kdf and iterations keep the defaults that the write
// test expects. The 48 random bytes have the length of a real box (12 nonce, 20 key, 16 tag) but
// open with no password, which doesn't matter to a store that never opens them.
KeyMetadata sample()
{
    KeyMetadata m;
    m.salt = QString::fromLatin1(SecureRandom::bytes(16).toBase64());
    m.wrapped = QString::fromLatin1(SecureRandom::bytes(48).toBase64());
    return m;
}

TEST(KeyStorePath, IsADotTheWholeNameAndLkkeys)
{
    // Pure text work, with no file touched: the extension stays, a trailing slash is dropped, and
    // a relative path stays relative.
    const std::vector<std::pair<QString, QString>> cases = {
        {"/home/a/Documents/Photos.latchkeep", "/home/a/Documents/.Photos.latchkeep.lkkeys"},
        {"/home/a/my.photos.latchkeep", "/home/a/.my.photos.latchkeep.lkkeys"},
        {"/home/a/Photos.latchkeep/", "/home/a/.Photos.latchkeep.lkkeys"},
        {"Photos.latchkeep", ".Photos.latchkeep.lkkeys"},
    };
    for (const auto &[item, key] : cases)
        EXPECT_EQ(KeyStore::keyFilePath(item), key);
}

using KeyStoreFile = KeyFolder;

TEST_F(KeyStoreFile, WriteReadsBackPrivateAndHidden)
{
    // An entry that was there before must survive, so the write has to add its line to the list
    // and not replace it.
    writeFile(dir.filePath(".hidden"), "Other\n");
    const KeyMetadata m = sample();
    KeyStore::write(m, item());

    const KeyStore::ReadResult r = KeyStore::read(item());
    ASSERT_EQ(r.outcome, Outcome::ok);
    EXPECT_EQ(r.metadata.version, 1);
    EXPECT_EQ(r.metadata.kdf, "pbkdf2-sha256");
    EXPECT_EQ(r.metadata.iterations, 210000);
    EXPECT_EQ(r.metadata.salt, m.salt);
    EXPECT_EQ(r.metadata.wrapped, m.wrapped);

    const QByteArray json = readFile(keyFile());
    EXPECT_FALSE(json.contains('\n')) << "compact JSON";
    // Counts the members so that an extra one written to disk would show, which reading the record
    // back would not reveal.
    EXPECT_EQ(QJsonDocument::fromJson(json).object().keys().size(), 5);

    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(keyFile()).constData(), &st), 0);
    // The mask drops the file type but keeps the set-id and sticky bits, so these must be clear
    // too.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(hiddenList(), QStringList({"Other", ".Photos.latchkeep.lkkeys"}));
}

TEST_F(KeyStoreFile, OverwriteReplacesWholeAndLeavesNothingBehind)
{
    KeyStore::write(sample(), item());
    const KeyMetadata second = sample();
    KeyStore::write(second, item());
    EXPECT_EQ(KeyStore::read(item()).metadata.wrapped, second.wrapped);
    // A second write must not list the name twice.
    EXPECT_EQ(hiddenList(), QStringList({".Photos.latchkeep.lkkeys"}));
    // The listing includes hidden files, so a leftover temporary file would show up. The sort is
    // by character code, which puts the capital P before the h.
    EXPECT_EQ(entries(), QStringList({".Photos.latchkeep.lkkeys", ".hidden"}));
}

TEST_F(KeyStoreFile, FailedWriteKeepsThePreviousFile)
{
    KeyStore::write(sample(), item());
    const QByteArray before = readFile(keyFile());

    // A file-size limit below the record's length makes the kernel refuse
    // the write itself (EFBIG), also for root.
    struct SizeLimit {
        rlimit saved {};
        explicit SizeLimit(rlim_t bytes)
        {
            // By default SIGXFSZ kills the process when a write passes the limit; ignored, it lets
            // the write return an error instead.
            std::signal(SIGXFSZ, SIG_IGN);
            ::getrlimit(RLIMIT_FSIZE, &saved);
            rlimit tiny = saved;
            // Only the soft limit goes down. The hard one stays, so the destructor can raise the
            // soft limit again without privileges.
            tiny.rlim_cur = bytes;
            ::setrlimit(RLIMIT_FSIZE, &tiny);
        }
        ~SizeLimit() { ::setrlimit(RLIMIT_FSIZE, &saved); }
    };
    {
        // The limit holds for every file the process writes, so the block ends it as soon as the
        // one write has been tried.
        const SizeLimit limit(16);
        try {
            KeyStore::write(sample(), item());
            ADD_FAILURE() << "the write succeeded";
        } catch (const KeyFileError &e) {
            // The message has to name the key file itself, whatever file the bytes were going to
            // when the write failed.
            EXPECT_TRUE(QString::fromUtf8(e.what()).contains(keyFile()));
        }
    }

    EXPECT_EQ(readFile(keyFile()), before);
    EXPECT_EQ(entries(), QStringList({".Photos.latchkeep.lkkeys", ".hidden"}));
}

TEST_F(KeyStoreFile, WriteIntoAMissingFolderNamesThePathAndReason)
{
    // The folder is never created, and the write must report that, not make the folder.
    const QString missing = dir.filePath("gone/Photos.latchkeep");
    try {
        KeyStore::write(sample(), missing);
        ADD_FAILURE() << "the write succeeded";
    } catch (const KeyFileError &e) {
        const QString text = QString::fromUtf8(e.what());
        EXPECT_TRUE(text.contains(dir.filePath("gone/.Photos.latchkeep.lkkeys"))) << qPrintable(text);
        EXPECT_TRUE(text.contains("No such file or directory")) << qPrintable(text);
    }
}

TEST_F(KeyStoreFile, HideShowAndRemove)
{
    // Nothing to do without a key file, and nothing reported.
    KeyStore::setHidden(item(), true);
    KeyStore::remove(item());
    // An empty folder also proves that hiding a missing key file creates no .hidden list.
    EXPECT_TRUE(entries().isEmpty());

    writeFile(dir.filePath(".hidden"), "Other\n");
    KeyStore::write(sample(), item());
    KeyStore::setHidden(item(), false);
    EXPECT_EQ(hiddenList(), QStringList({"Other"}));
    // Hidden again first, so that remove has a line to take out of the list as well as a file to
    // delete.
    KeyStore::setHidden(item(), true);
    KeyStore::remove(item());
    EXPECT_FALSE(QFileInfo::exists(keyFile()));
    EXPECT_EQ(hiddenList(), QStringList({"Other"}));
}

TEST_F(KeyStoreFile, ReadingRules)
{
    const QByteArray salt = "\"c2FsdHNhbHRzYWx0c2FsdA==\"";
    const QByteArray wrapped = "\"" + SecureRandom::bytes(48).toBase64() + "\"";
    // The arguments are raw JSON, so the caller decides the type: "1" becomes a number and "\"1\""
    // a string.
    auto record = [&](const QByteArray &version, const QByteArray &kdf, const QByteArray &iterations) {
        return "{\"version\":" + version + ",\"kdf\":" + kdf + ",\"iterations\":" + iterations + ",\"salt\":" + salt
            + ",\"wrapped\":" + wrapped + "}";
    };
    struct Case {
        const char *name;
        QByteArray content;
        Outcome outcome;
    };
    // Only shape decides here: an unknown kdf, a count of 5 or a version of -3 still reads as ok,
    // and whoever uses the record has to judge those values. A missing member, a wrong type or a
    // count that is no 64-bit integer makes it no record.
    const std::vector<Case> cases = {
        {"written by us", record("1", "\"pbkdf2-sha256\"", "210000"), Outcome::ok},
        {"any version and kdf", record("7", "\"scrypt\"", "1000"), Outcome::ok},
        {"other order, extra member",
         "{\"wrapped\":" + wrapped + ",\"extra\":[1,2],\"salt\":" + salt
             + ",\"iterations\":5,\"kdf\":\"x\",\"version\":-3}",
         Outcome::ok},
        {"empty file", "", Outcome::noRecord},
        {"not JSON", "version=1", Outcome::noRecord},
        {"an array", "[1,2,3]", Outcome::noRecord},
        {"a member missing", "{\"version\":1,\"kdf\":\"k\",\"iterations\":1,\"salt\":" + salt + "}", Outcome::noRecord},
        {"iterations as a string", record("1", "\"k\"", "\"210000\""), Outcome::noRecord},
        {"iterations a fraction", record("1", "\"k\"", "210000.5"), Outcome::noRecord},
        {"iterations beyond 64 bits", record("1", "\"k\"", "1e30"), Outcome::noRecord},
        {"version as a string", record("\"1\"", "\"k\"", "1"), Outcome::noRecord},
        {"kdf as a number", record("1", "1", "1"), Outcome::noRecord},
        {"iterations null", record("1", "\"k\"", "null"), Outcome::noRecord},
        {"salt as a number", "{\"version\":1,\"kdf\":\"k\",\"iterations\":1,\"salt\":5,\"wrapped\":" + wrapped + "}",
         Outcome::noRecord},
    };
    for (const Case &c : cases) {
        writeFile(keyFile(), c.content);
        EXPECT_EQ(KeyStore::read(item()).outcome, c.outcome) << c.name;
    }
    // The last case left a file without a record, so a good one is written to see that the stored
    // count comes through unchanged.
    writeFile(keyFile(), record("7", "\"scrypt\"", "1000"));
    EXPECT_EQ(KeyStore::read(item()).metadata.iterations, 1000);
    // Far beyond any record, and more than memory holds: not read whole.
    // Sparse, so it takes no room on disk.
    {
        // ReadWrite doesn't truncate, so the good record stays at the front with zeros behind it;
        // a valid beginning must not be enough. The block closes the file before the read.
        QFile huge(keyFile());
        ASSERT_TRUE(huge.open(QIODevice::ReadWrite));
        ASSERT_TRUE(huge.resize(qint64(1) << 40));
    }
    EXPECT_EQ(KeyStore::read(item()).outcome, Outcome::noRecord) << "1 TiB";

    // The file has to go before a directory can take its name. Both states count as unreadable,
    // unlike a file that opens but holds no record.
    QFile::remove(keyFile());
    EXPECT_EQ(KeyStore::read(item()).outcome, Outcome::fileUnreadable) << "missing";
    ASSERT_TRUE(QDir(dir.path()).mkdir(".Photos.latchkeep.lkkeys"));
    EXPECT_EQ(KeyStore::read(item()).outcome, Outcome::fileUnreadable) << "a directory";
}

TEST(StrictBase64, RefusesAnythingButTheAlphabetAndPadding)
{
    EXPECT_EQ(StrictBase64::decode("c2FsdA=="), QByteArray("salt"));
    EXPECT_EQ(StrictBase64::decode("YWJj"), QByteArray("abc"));
    EXPECT_EQ(StrictBase64::decode("+/+/"), QByteArray::fromBase64("+/+/"));
    EXPECT_EQ(StrictBase64::decode(""), QByteArray());
    // Qt's default decoder skips characters it doesn't know, so these would slip through it.
    // Refused are white space, the URL-safe - and _, padding that is missing, surplus or in the
    // middle, and padding with no data.
    for (const char *bad : {"c2Fs\ndA==", "c2Fs dA==", " c2FsdA==", "c2FsdA", "c2FsdA=", "c2F=dA==", "c2FsdA===",
                            "c2-sdA==", "c2_sdA==", "c2FsdA==\n", "===="})
        EXPECT_FALSE(StrictBase64::decode(QString::fromLatin1(bad)).has_value()) << bad;
}

} // namespace
