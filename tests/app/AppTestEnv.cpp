/*
 * Points the whole process at temporary home, runtime and settings folders, and takes down the
 * mounts left below them. Child processes inherit these variables, so the fixture has to exist
 * before the first path is looked up or program started. The free functions build a small tree and
 * describe one as text, for comparing it before and after.
 */
#include "AppTestEnv.h"

#include "MountTable.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QSettings>

#include <algorithm>

AppTestEnv::AppTestEnv()
{
    QDir(root()).mkpath(QStringLiteral("home"));
    QDir(root()).mkpath(QStringLiteral("run"));
    QDir(root()).mkpath(QStringLiteral("config"));
    QFile::setPermissions(runtimeDir(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("HOME", QFile::encodeName(m_root.filePath(QStringLiteral("home"))));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtimeDir()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(configDir()));
    // Qt keeps its settings paths once it has worked them out, so the variable alone could come
    // too late.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, configDir());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, configDir());
}

AppTestEnv::~AppTestEnv()
{
    // Must come before m_root goes: its destructor deletes recursively and would reach into a
    // volume still mounted.
    unmountAll();
}

void AppTestEnv::unmountAll() const
{
    // The slash keeps a sibling such as /tmp/x2 from matching the root /tmp/x.
    const QString prefix = root() + QLatin1Char('/');
    QStringList mine;
    for (const QString &point : MountTable::mountPoints()) {
        if (point.startsWith(prefix))
            mine.append(point);
    }
    // The volume before the block export it sits on.
    std::sort(mine.begin(), mine.end(), [](const QString &a, const QString &b) { return a.size() > b.size(); });
    for (const QString &point : mine)
        QProcess::execute(QStringLiteral("fusermount3"), {QStringLiteral("-u"), QStringLiteral("-z"), point});
}

void makeSampleFolder(const QString &path)
{
    QDir().mkpath(path + QStringLiteral("/inner"));
    QFile top(path + QStringLiteral("/notes.txt"));
    if (top.open(QIODevice::WriteOnly))
        top.write("the only copy\n");
    QFile inner(path + QStringLiteral("/inner/data.bin"));
    if (inner.open(QIODevice::WriteOnly))
        inner.write(QByteArray(3000, 'x'));
}

QString treeListing(const QString &path)
{
    QStringList entries;
    QDirIterator it(path, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QString rel = QDir(path).relativeFilePath(it.filePath());
        if (rel == QLatin1String("lost+found") || rel.startsWith(QLatin1String("lost+found/")))
            continue;
        // The sample folder gives "inner inner/data.bin:3000 notes.txt:14".
        entries.append(rel + (it.fileInfo().isFile() ? QStringLiteral(":%1").arg(it.fileInfo().size()) : QString()));
    }
    entries.sort();
    return entries.join(QLatin1Char(' '));
}
