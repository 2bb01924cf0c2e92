// The volume a user works in, opened by the real CLI both ways (an item
// opened for work, and a smart folder opened in place): names longer than
// ext4 holds are refused without harm to the folder, and files saved with
// fsync survive the file-system process being killed at any moment.
//
// LATCHKEEP_DURABILITY_ROUNDS sets how often each kind of opening is
// killed and repaired (default 2); more by hand.

#include "CliHarness.h"

#include "Leftovers.h"
#include "MountTable.h"
#include "RecoveryKey.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <unistd.h>

namespace {

constexpr int ok = 0;

struct Opening {
    const char *name;
    const char *open;   // the command that opens it
    const char *close;  // and the one that closes it
};
const Opening openings[] = {{"an opened item", "open", "close"}, {"a smart folder", "open-in-place", "close-in-place"}};

QByteArray digest(const QByteArray &bytes) { return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256); }

QByteArray randomBytes(std::mt19937 &rng, std::size_t size)
{
    QByteArray data(qsizetype(size), '\0');
    for (char &c : data)
        c = char(rng());
    return data;
}

void PrintTo(const Opening &opening, std::ostream *out) { *out << opening.name; }

class WorkingVolume : public CliTest, public ::testing::WithParamInterface<Opening> {
protected:
    // Locks a folder of twenty photos and a sub-folder; returns the recovery key.
    QString lockPhotos()
    {
        std::mt19937 rng(22);
        for (int i = 1; i <= 20; ++i)
            Tree::writeFile(path(QStringLiteral("Photos/photo%1.jpg").arg(i, 2, 10, QLatin1Char('0'))),
                            randomBytes(rng, 5000 + std::size_t(i) * 100));
        Tree::writeFile(path(QStringLiteral("Photos/album/cover.jpg")), randomBytes(rng, 3000));
        const Run locked = cli({QStringLiteral("lock"), QStringLiteral("--password-stdin"), QStringLiteral("--"),
                                path(QStringLiteral("Photos"))},
                               "pw\npw\n");
        EXPECT_EQ(locked.exitCode, ok) << locked.err.toStdString();
        return locked.out.trimmed();
    }
    QString item() const { return path(QStringLiteral("Photos.latchkeep")); }

    // Opens the item as this case does; returns where its files are.
    QString openItem()
    {
        const Run opened = cli({QString::fromLatin1(GetParam().open), QStringLiteral("--password-stdin"), item()}, "pw\n");
        EXPECT_EQ(opened.exitCode, ok) << opened.err.toStdString();
        return opened.out.trimmed();
    }
    Run closeItem(const QString &mountPoint) { return cli({QString::fromLatin1(GetParam().close), mountPoint}); }

    // e2fsck -fn of the closed item, attached only as a device through the
    // passphrase its recovery key gives.
    void expectCleanFilesystem(const QString &recoveryKey)
    {
        const QByteArray passphrase = VaultKeys::fromRecoveryKey(recoveryKey).bytes.toBase64() + '\n';
        QProcess attach;
        attach.setProcessEnvironment([&] {
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir());
            env.insert(QStringLiteral("HOME"), home());
            return env;
        }());
        attach.start(imageTool(), {QStringLiteral("attach"), QStringLiteral("-stdinpass"), QStringLiteral("-nomount"),
                                   QStringLiteral("-plist"), item()});
        attach.write(passphrase);
        attach.closeWriteChannel();
        ASSERT_TRUE(attach.waitForFinished(60000));
        const QString plist = QString::fromUtf8(attach.readAllStandardOutput());
        ASSERT_EQ(attach.exitCode(), 0) << attach.readAllStandardError().toStdString();
        const qsizetype key = plist.indexOf(QLatin1String("<key>dev-entry</key>"));
        const qsizetype start = plist.indexOf(QLatin1String("<string>"), key) + 8;
        const QString device = plist.mid(start, plist.indexOf(QLatin1String("</string>"), start) - start);
        QProcess check;
        // In /usr/sbin, which an ordinary user's PATH may lack.
        check.start(QStandardPaths::findExecutable(QStringLiteral("e2fsck"), {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")}),
                    {QStringLiteral("-fn"), device});
        check.waitForFinished(120000);
        EXPECT_EQ(check.exitCode(), 0) << check.readAllStandardOutput().toStdString();
        QProcess detach;
        detach.setProcessEnvironment(attach.processEnvironment());
        detach.start(imageTool(), {QStringLiteral("detach"), device});
        detach.waitForFinished(60000);
        EXPECT_EQ(detach.exitCode(), 0) << detach.readAllStandardError().toStdString();
    }
};

// The fault that moved twenty photos into lost+found without their names:
// every way of making an entry, given a name one byte too long for ext4,
// must refuse with ENAMETOOLONG and leave the folder as it was.
TEST_P(WorkingVolume, NamesTooLongAreRefusedAndEveryFileKeepsItsName)
{
    lockPhotos();
    const QString mountPoint = openItem();
    ASSERT_FALSE(mountPoint.isEmpty());
    const std::string mount = QFile::encodeName(mountPoint).toStdString();
    if (Leftovers::fuse2fsServes(mount)) {
        closeItem(mountPoint);
        GTEST_SKIP() << "fuse2fs serves this volume, and it corrupts a folder asked for a 256-byte name: a known "
                        "fault our own volume server mends";
    }
    const QStringList stored = Tree::describe(mountPoint);

    const std::string tooLong(256, 'n');
    std::string cjk;  // 86 characters of three bytes each: 258 bytes
    for (int i = 0; i < 86; ++i)
        cjk += "\xe5\xad\x97";
    for (const std::string &folder : {mount, mount + "/album"}) {
        SCOPED_TRACE(folder);
        const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dir, 0);
        for (const std::string &name : {tooLong, cjk}) {
            const struct {
                const char *what;
                std::function<int()> make;
            } attempts[] = {
                {"touch", [&] { return ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644); }},
                {"mkdir", [&] { return ::mkdirat(dir, name.c_str(), 0755); }},
                {"ln", [&] { return ::linkat(AT_FDCWD, (mount + "/photo01.jpg").c_str(), dir, name.c_str(), 0); }},
                {"ln -s", [&] { return ::symlinkat("photo01.jpg", dir, name.c_str()); }},
                {"mv", [&] { return ::renameat(AT_FDCWD, (mount + "/photo02.jpg").c_str(), dir, name.c_str()); }},
            };
            for (const auto &attempt : attempts) {
                errno = 0;
                const int result = attempt.make();
                const int error = errno;
                if (result >= 0 && std::string(attempt.what) == "touch")
                    ::close(result);
                EXPECT_EQ(result, -1) << attempt.what << " of " << name.size() << " bytes";
                EXPECT_EQ(error, ENAMETOOLONG) << attempt.what << " of " << name.size() << " bytes: " << strerror(error);
            }
        }
        ::close(dir);
        // Still readable, entry by entry, with nothing new in it.
        EXPECT_EQ(Tree::describe(mountPoint), stored);
    }

    ASSERT_EQ(closeItem(mountPoint).exitCode, ok);
    const QString reopened = openItem();
    EXPECT_EQ(Tree::describe(reopened), stored);
    EXPECT_FALSE(QFileInfo::exists(reopened + QStringLiteral("/lost+found")));
    EXPECT_EQ(closeItem(reopened).exitCode, ok);
}

// What the writer has been told is on disk: for each file the contents it
// may hold (the last saved, and the one a save in flight may have left),
// and for each log the length fdatasync made durable.
struct Saved {
    std::mutex lock;
    std::map<std::string, std::set<QByteArray>> files;
    std::map<std::string, QByteArray> logs;  // what the log's start must be
    std::atomic<int> saves{0};
};

// Saves as careful programs do until the volume goes away under it: new
// files written and fsync'ed, existing ones replaced by a rename over them
// (written beside, fsync'ed, renamed, the folder fsync'ed), and a log
// appended to with fdatasync.
void keepSaving(const std::string &root, unsigned seed, Saved &saved, const std::atomic<bool> &stop)
{
    std::mt19937 rng(seed);
    const int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return;
    const auto writeAll = [](int fd, const QByteArray &data) {
        return ::write(fd, data.constData(), size_t(data.size())) == data.size();
    };
    const std::string log = "saves.log";
    QByteArray logged;
    {
        const int fd = ::openat(dir, log.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            char buffer[65536];
            ssize_t n;
            while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
                logged.append(buffer, n);
            ::close(fd);
        }
    }
    for (int round = 0; !stop; ++round) {
        const QByteArray data = randomBytes(rng, 1 + rng() % (256 * 1024));
        std::vector<std::string> names;
        {
            const std::lock_guard<std::mutex> hold(saved.lock);
            for (const auto &[name, contents] : saved.files)
                names.push_back(name);
        }
        const unsigned kind = rng() % 10;
        if (kind < 4 || names.empty()) {
            const std::string name = "new-" + std::to_string(seed) + "-" + std::to_string(round);
            const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0 || !writeAll(fd, data) || ::fsync(fd) != 0 || ::close(fd) != 0 || ::fsync(dir) != 0)
                break;
            const std::lock_guard<std::mutex> hold(saved.lock);
            saved.files[name] = {digest(data)};
        } else if (kind < 8) {
            const std::string name = names[rng() % names.size()];
            const std::string beside = "." + name + ".saving";
            {
                const std::lock_guard<std::mutex> hold(saved.lock);
                saved.files[name].insert(digest(data));
            }
            const int fd = ::openat(dir, beside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0 || !writeAll(fd, data) || ::fsync(fd) != 0 || ::close(fd) != 0 ||
                ::renameat(dir, beside.c_str(), dir, name.c_str()) != 0 || ::fsync(dir) != 0)
                break;
            const std::lock_guard<std::mutex> hold(saved.lock);
            saved.files[name] = {digest(data)};
        } else {
            const QByteArray line = "save " + QByteArray::number(round) + " " + digest(data).toHex() + "\n";
            const int fd = ::openat(dir, log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (fd < 0 || !writeAll(fd, line) || ::fdatasync(fd) != 0 || ::close(fd) != 0 || ::fsync(dir) != 0)
                break;
            logged += line;
            const std::lock_guard<std::mutex> hold(saved.lock);
            saved.logs[log] = logged;
        }
        ++saved.saves;
    }
    ::close(dir);
}

// What the reopened volume holds against what was saved; "" when all is there.
std::string missingFrom(const QString &root, Saved &saved)
{
    std::string missing;
    const std::lock_guard<std::mutex> hold(saved.lock);
    for (const auto &[name, contents] : saved.files) {
        QFile file(root + QLatin1Char('/') + QString::fromStdString(name));
        if (!file.open(QIODevice::ReadOnly))
            missing += name + " is gone\n";
        else if (!contents.contains(digest(file.readAll())))
            missing += name + " holds something never saved there\n";
    }
    for (const auto &[name, start] : saved.logs) {
        QFile file(root + QLatin1Char('/') + QString::fromStdString(name));
        if (!file.open(QIODevice::ReadOnly) || !file.readAll().startsWith(start))
            missing += name + " lost lines that fdatasync had made durable\n";
    }
    return missing;
}

TEST_P(WorkingVolume, FsyncedFilesSurviveAKilledFilesystem)
{
    const QString recoveryKey = lockPhotos();
    const int rounds = qEnvironmentVariableIntValue("LATCHKEEP_DURABILITY_ROUNDS") > 0
                           ? qEnvironmentVariableIntValue("LATCHKEEP_DURABILITY_ROUNDS")
                           : 2;
    Saved saved;
    const unsigned seed = unsigned(::getpid());
    SCOPED_TRACE("moments of the kills from seed " + std::to_string(seed));
    std::mt19937 moments(seed);
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round + 1));
        const QString mountPoint = openItem();
        ASSERT_FALSE(mountPoint.isEmpty());
        if (round > 0) {
            const std::string missing = missingFrom(mountPoint, saved);
            ASSERT_EQ(missing, "") << "after the repair of round " << round;
        }
        const std::string mount = QFile::encodeName(mountPoint).toStdString();
        // Killed after a random number of saves: mid-way through whatever
        // the writer was doing then.
        const int killAfter = saved.saves + 3 + int(moments() % 40);
        std::atomic<bool> stop{false};
        std::thread writer(keepSaving, mount, unsigned(round), std::ref(saved), std::cref(stop));
        waitUntil([&] { return saved.saves >= killAfter; }, 60000, 1);
        const bool killed = Leftovers::killFilesystemOf(mount);
        stop = true;
        writer.join();
        ASSERT_TRUE(killed);
        waitUntil([&] { return !MountTable::isMountPoint(mountPoint); }, 20000);
        closeItem(mountPoint);
        EXPECT_FALSE(MountTable::isMountPoint(mountPoint));
        // The volume's helpers wind down on their own after such an end.
        EXPECT_TRUE(waitForHelpers().isEmpty());
    }
    const QString reopened = openItem();
    ASSERT_FALSE(reopened.isEmpty());
    EXPECT_EQ(missingFrom(reopened, saved), "") << "after the repair of the last round";
    // The photos were never touched.
    for (int i = 1; i <= 20; ++i)
        EXPECT_TRUE(QFileInfo::exists(reopened + QStringLiteral("/photo%1.jpg").arg(i, 2, 10, QLatin1Char('0'))));
    ASSERT_EQ(closeItem(reopened).exitCode, ok);
    expectCleanFilesystem(recoveryKey);
}

INSTANTIATE_TEST_SUITE_P(Openings, WorkingVolume, ::testing::ValuesIn(openings),
                         [](const ::testing::TestParamInfo<Opening> &info) {
                             return std::string(info.param.open) == "open" ? "Item" : "SmartFolder";
                         });

} // namespace
