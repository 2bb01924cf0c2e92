#include "EngineSupport.h"

#include "SecureWipe.h"
#include "SystemTools.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace VaultEngine::Support {

void report(const ProgressCallback &progress, std::optional<double> fraction, const QString &message)
{
    if (progress)
        progress(VaultProgress{fraction, message});
}

ProcessResult runImageTool(const QStringList &arguments, const std::optional<QByteArray> &stdinBytes)
{
    return ProcessRunner::run(SystemTools::diskImageTool(), arguments, stdinBytes);
}

void reveal(const QString &directory)
{
    try {
        ProcessRunner::run(SystemTools::opener(), {directory});
    } catch (const std::exception &) {
        // A desktop without a file manager still has the volume mounted.
    }
}

QByteArray passphraseLine(const QString &passphrase)
{
    QByteArray line = passphrase.toUtf8();
    line.append('\n');
    return line;
}

void wipeOwned(QString &secret)
{
    if (secret.isDetached())
        SecureWipe::wipe(secret);
    secret = QString();
}

bool pathExists(const QString &path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

QString absolutePath(const QString &path) { return QDir::cleanPath(QFileInfo(path).absoluteFilePath()); }

QString folderNameOf(const QString &item) { return QFileInfo(item).completeBaseName(); }

bool removeAll(const QString &path)
{
    const QFileInfo info(path);
    if (info.isDir() && !info.isSymLink())
        return QDir(path).removeRecursively();
    if (!pathExists(path))
        return true;
    return ::unlink(QFile::encodeName(path).constData()) == 0;
}

void makeDirectory(const QString &path)
{
    if (::mkdir(QFile::encodeName(path).constData(), 0777) != 0)
        throw std::system_error(errno, std::generic_category(),
                                QStringLiteral("Couldn't create the folder \"%1\"").arg(path).toStdString());
}

void removeIfEmptyDirectory(const QString &path)
{
    // rmdir refuses a directory with entries, so nothing of the user's can go.
    ::rmdir(QFile::encodeName(path).constData());
}

namespace {

bool syncWith(const QString &path, int (*sync)(int), QString *error)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || sync(fd) != 0) {
        if (error)
            *error = systemErrorText(errno);
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    ::close(fd);
    return true;
}

} // namespace

bool syncDirectory(const QString &path, QString *error) { return syncWith(path, &::fsync, error); }
bool syncFileSystem(const QString &path, QString *error) { return syncWith(path, &::syncfs, error); }

bool mentionsWrongPassphrase(const QString &stderrText)
{
    const QString lower = stderrText.toLower();
    return lower.contains(QLatin1String("authentication")) || lower.contains(QLatin1String("passphrase")) ||
           lower.contains(QLatin1String("corrupt"));
}

QString systemErrorText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

} // namespace VaultEngine::Support
