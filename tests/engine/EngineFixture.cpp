/*
 * Redirects the environment of the running process into a temporary tree, so that tools started by
 * a test inherit it, and undoes the change afterwards. The same tree tells the fixture what
 * belongs to it: mounts are recognised by their path below it, helpers by the runtime directory
 * they were given. Clean-up therefore has to unmount first, wait for the helpers, and only then
 * restore the environment and give up the tree. The free functions build a known tree and turn
 * trees into comparable text, so that one taken before an operation can be held against one taken
 * after it.
 */
#include "EngineFixture.h"

#include "Leftovers.h"
#include "MountTable.h"
#include "ProcessRunner.h"
#include "SystemTools.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

void EngineTest::SetUp()
{
    ASSERT_TRUE(m_dir.isValid());
    // The old values are read before any is replaced. An unset variable reads as a null
    // QByteArray, which differs from one that is set but empty; TearDown relies on this for
    // XDG_STATE_HOME.
    m_oldRuntime = qgetenv("XDG_RUNTIME_DIR");
    m_oldHome = qgetenv("HOME");
    m_oldState = qgetenv("XDG_STATE_HOME");
    ASSERT_TRUE(QDir().mkpath(runtimeDir()));
    // A runtime directory must be open to its owner alone; mkpath leaves the mode to the umask.
    ASSERT_EQ(::chmod(QFile::encodeName(runtimeDir()).constData(), 0700), 0);
    ASSERT_TRUE(QDir().mkpath(path(QStringLiteral("home"))));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtimeDir()));
    qputenv("HOME", QFile::encodeName(path(QStringLiteral("home"))));
    // Records of running locks go below the home.
    qunsetenv("XDG_STATE_HOME");
    // The file manager is not part of these tests.
    SystemTools::setOpener(QStringLiteral("/bin/true"));
}

void EngineTest::TearDown()
{
    // Deepest first, so that a volume mounted inside another goes first.
    QStringList mounts = mountsLeft();
    // A path below another is always the longer one, so sorting by length is enough: "/t/P/in" (7)
    // comes before "/t/P" (4). The order of unrelated mounts doesn't matter.
    std::sort(mounts.begin(), mounts.end(), [](const QString &a, const QString &b) { return a.size() > b.size(); });
    // With -z the mount is detached even while a file on it is still open, as after a test that
    // failed half-way.
    for (const QString &m : mounts)
        ProcessRunner::run(QStringLiteral("fusermount3"), {QStringLiteral("-u"), QStringLiteral("-z"), m});

    // Helpers shut down on their own once unmounted; wait for that, then insist.
    for (int round = 0; round < 100 && !helpersLeft().isEmpty(); ++round)
        QThread::msleep(50);
    // Reached after at most 100 rounds of 50 ms, about five seconds. The list is read afresh, so
    // helpers that ended meanwhile are not signalled.
    for (int pid : helpersLeft())
        ::kill(pid, SIGKILL);
    // mountsLeft leaves these out, so the loop above hasn't touched them. They go after the
    // helpers, which may still have images on them open.
    for (const QString &disk : std::as_const(m_disks))
        ProcessRunner::run(QStringLiteral("umount"), {QStringLiteral("-l"), disk});

    SystemTools::setDiskImageTool({});
    SystemTools::setCopyTool({});
    SystemTools::setOpener({});
    qputenv("XDG_RUNTIME_DIR", m_oldRuntime);
    qputenv("HOME", m_oldHome);
    // Null means it was unset before the test, and SetUp has already left it that way.
    if (!m_oldState.isNull())
        qputenv("XDG_STATE_HOME", m_oldState);
    // Comes last but while the tree still exists: m_dir deletes it when the fixture is destroyed,
    // after TearDown.
    Leftovers::makeRemovable(QFile::encodeName(m_dir.path()).toStdString());
}

QString EngineTest::smallDisk(const QString &size)
{
    // Numbered by the disks mounted so far: disk0, then disk1. A failed mount isn't counted, so
    // the next call uses the same name again.
    const QString disk = path(QStringLiteral("disk%1").arg(m_disks.size()));
    QDir().mkpath(disk);
    if (::geteuid() != 0 ||
        ProcessRunner::run(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                                     QStringLiteral("size=") + size, QStringLiteral("tmpfs"), disk})
                .exitCode != 0)
        return {};
    // Recorded only once mounted: from here on TearDown unmounts it, and mountsLeft doesn't take
    // it for a leftover.
    m_disks.append(disk);
    return disk;
}

QString EngineTest::path(const QString &relative) const { return QDir(m_dir.path()).filePath(relative); }
QString EngineTest::runtimeDir() const { return path(QStringLiteral("run")); }

// The script is the body of a /bin/sh file and sees the caller's arguments as "$@". A second call
// with the same name overwrites the first script.
QString EngineTest::fakeTool(const QString &name, const QString &script) const
{
    QDir().mkpath(path(QStringLiteral("tools")));
    const QString file = path(QStringLiteral("tools/") + name);
    writeFile(file, "#!/bin/sh\n" + script.toUtf8() + "\n");
    ::chmod(QFile::encodeName(file).constData(), 0755);
    return file;
}

QStringList EngineTest::mountsLeft() const
{
    QStringList below;
    // The mount table names resolved paths while m_dir may be reached through a link, so both
    // spellings are tried. The closing slash keeps "/tmp/ab" from matching "/tmp/abc".
    const QString root = QDir(m_dir.path()).canonicalPath() + QLatin1Char('/');
    for (const QString &m : MountTable::mountPoints())
        if ((m.startsWith(root) || m.startsWith(m_dir.path() + QLatin1Char('/'))) && !m_disks.contains(m))
            below.append(m);
    return below;
}

QList<int> EngineTest::helpersLeft() const
{
    // Every helper of the disk-image tool inherits the runtime directory we
    // gave it; nothing else on the machine has this one.
    QList<int> pids;
    for (const pid_t pid : Leftovers::ofRuntimeDirectory(QFile::encodeName(runtimeDir()).toStdString()))
        pids.append(int(pid));
    return pids;
}

void EngineTest::expectNoMountsOrHelpers() const
{
    // After an eject from outside, the helpers wind down on their own.
    for (int round = 0; round < 100 && !(helpersLeft().isEmpty() && mountsLeft().isEmpty()); ++round)
        QThread::msleep(50);
    // Compared with empty lists, not tested with isEmpty, so that a failure prints the paths and
    // pids left over.
    EXPECT_EQ(mountsLeft(), QStringList());
    EXPECT_EQ(helpersLeft(), QList<int>());
}

// Turning success into a text too lets a table of cases expect it like any error. Anything thrown
// that isn't a std::exception passes through.
QString errorOf(const std::function<void()> &action)
{
    try {
        action();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    }
    return QStringLiteral("<no error>");
}

TreeSnapshot snapshot(const QString &root)
{
    TreeSnapshot shot;
    // Uses lstat, so a link is described itself and never what it points to.
    auto describe = [](const QString &p) {
        struct stat st;
        if (::lstat(QFile::encodeName(p).constData(), &st) != 0)
            return QStringLiteral("unreadable");
        // The mode is octal and includes the file type: a plain file of mode 0640 gives "1000:1000
        // 100640" for user and group 1000.
        const QString owner = QStringLiteral("%1:%2 %3").arg(st.st_uid).arg(st.st_gid).arg(st.st_mode, 0, 8);
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            const ssize_t n = ::readlink(QFile::encodeName(p).constData(), target, sizeof target);
            // readlink adds no closing zero, so its result gives the length; a failure gives an
            // empty target.
            return QStringLiteral("link -> ") + QFile::decodeName(QByteArray(target, n < 0 ? 0 : int(n)));
        }
        // A directory's size is left out, as it depends on the file system and would differ
        // between equal trees.
        if (S_ISDIR(st.st_mode))
            return QStringLiteral("dir ") + owner;
        const QByteArray digest =
            QCryptographicHash::hash(readFile(p), QCryptographicHash::Sha256).toHex().left(16);
        return QStringLiteral("file %1 %2 %3").arg(owner).arg(qint64(st.st_size)).arg(QString::fromLatin1(digest));
    };
    // The iterator doesn't report the root itself. Keys are relative to it, so trees in different
    // places can be compared.
    shot.insert(QStringLiteral("."), describe(root));
    // System is needed for dangling links, which Qt otherwise skips. Links to folders are listed
    // but not entered.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString p = it.next();
        shot.insert(QDir(root).relativeFilePath(p), describe(p));
    }
    return shot;
}

::testing::AssertionResult sameTree(const TreeSnapshot &actual, const TreeSnapshot &expected)
{
    QStringList differences;
    // Keys of both sides, so an entry found in only one is compared with "<absent>" and reported.
    QStringList keys = actual.keys() + expected.keys();
    keys.removeDuplicates();
    keys.sort();
    for (const QString &k : keys) {
        const QString a = actual.value(k, QStringLiteral("<absent>"));
        const QString e = expected.value(k, QStringLiteral("<absent>"));
        if (a != e)
            differences.append(QStringLiteral("  %1: %2, expected %3").arg(k, a, e));
    }
    if (differences.isEmpty())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "trees differ:\n" << differences.join(QLatin1Char('\n')).toStdString();
}

void makeFixtureTree(const QString &root)
{
    QDir().mkpath(root + QStringLiteral("/nested/deeper/deepest"));
    QDir().mkpath(root + QStringLiteral("/empty folder"));
    QDir().mkpath(root + QStringLiteral("/.hidden folder"));
    writeFile(root + QStringLiteral("/readme.txt"), "hello\n");
    writeFile(root + QStringLiteral("/.hidden"), "secret\n");
    writeFile(root + QStringLiteral("/.hidden folder/inside"), "x");
    writeFile(root + QStringLiteral("/empty"), QByteArray());
    writeFile(root + QStringLiteral("/nested/deeper/deepest/leaf.bin"), QByteArray(3000, '\x7f'));
    writeFile(root + QStringLiteral("/with \"quotes\" and 'apostrophes'"), "q");
    writeFile(root + QStringLiteral("/-leading dash"), "-");
    writeFile(root + QStringLiteral("/--"), "double dash");
    writeFile(root + QStringLiteral("/Fotos ÄÖÜ été 日本"), "unicode");
    writeFile(root + QStringLiteral("/tab\there"), "t");
    QByteArray big(5 * 1000 * 1000, Qt::Uninitialized);
    // The same bytes on every run, yet varied: 0x00, 0xbb, 0x77 for the first three. A block lost
    // or misplaced in a copy thus changes the digest.
    for (qsizetype i = 0; i < big.size(); ++i)
        big[i] = char((i * 2654435761u) >> 13);
    writeFile(root + QStringLiteral("/nested/five-megabytes.dat"), big);
    // The first argument is the target, stored as given and resolved from the link's own folder.
    QFile::link(QStringLiteral("readme.txt"), root + QStringLiteral("/link to readme"));
    QFile::link(QStringLiteral("../nested"), root + QStringLiteral("/nested/deeper/up"));
    QFile::link(QStringLiteral("does/not/exist"), root + QStringLiteral("/dangling"));
    ::chmod(QFile::encodeName(root + QStringLiteral("/readme.txt")).constData(), 0640);
    ::chmod(QFile::encodeName(root + QStringLiteral("/-leading dash")).constData(), 0755);
    ::chmod(QFile::encodeName(root + QStringLiteral("/nested/deeper")).constData(), 0700);
}

void writeFile(const QString &path, const QByteArray &content)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        ADD_FAILURE() << "can't write " << path.toStdString();
    f.write(content);
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray("<unreadable>");
    return f.readAll();
}

bool writeRawFile(const QByteArray &path, const QByteArray &content)
{
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    // A short write counts as a failure.
    const bool written = ::write(fd, content.constData(), size_t(content.size())) == ssize_t(content.size());
    // close stands first so that the descriptor is closed even when the write failed.
    return ::close(fd) == 0 && written;
}

QByteArray readRawFile(const QByteArray &path)
{
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return QByteArray("<unreadable>");
    // One read of at most 4096 bytes: meant for small files, longer ones come back cut.
    QByteArray content(4096, Qt::Uninitialized);
    const ssize_t n = ::read(fd, content.data(), size_t(content.size()));
    ::close(fd);
    return n < 0 ? QByteArray("<unreadable>") : content.left(n);
}

// Sorted by name, so two listings can be compared directly; a missing directory gives an empty
// list.
QStringList entries(const QString &directory)
{
    return QDir(directory).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                     QDir::Name);
}
