#include "Operands.h"

#include "ExitCode.h"
#include "KeyStore.h"
#include "MountTable.h"
#include "VaultEngine.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Operands::quoted;

const QString extension = QStringLiteral(".latchkeep");

// "Photos" typed for "Photos.latchkeep", or a folder that is locked
// already: name what is there, since that is most likely what was meant.
QString itemHint(const QString &path)
{
    if (QFileInfo(path + extension).isFile())
        return QStringLiteral(" Did you mean %1?").arg(quoted(path + extension));
    return {};
}

QString folderHint(const QString &path)
{
    if (QFileInfo(path + extension).isFile())
        return QStringLiteral(" It may be locked already: %1 is there.").arg(quoted(path + extension));
    return {};
}

[[noreturn]] void missing(const QString &path, const QString &hint)
{
    // A name that isn't UTF-8 only looks missing once decoded: the engine
    // tells that apart, and says so.
    const VaultError error = VaultEngine::missingPathError(path);
    if (error.code() != VaultError::Code::sourceMissing)
        throw error;
    throw CliError(ExitCode::notFound, QStringLiteral("%1 doesn't exist.%2").arg(quoted(path), hint));
}

QString readError(const QString &path)
{
    return QStringLiteral("Couldn't read %1: %2.").arg(quoted(path), QString::fromLocal8Bit(std::strerror(errno)));
}

[[noreturn]] void notAnItem(const QString &path, bool isFolder)
{
    const QString text = isFolder ? QStringLiteral("%1 is a folder, not a LatchKeep item.%2")
                                  : QStringLiteral("%1 isn't a LatchKeep item.%2");
    throw CliError(ExitCode::wrongKind, text.arg(quoted(path), itemHint(path)));
}

// The first bytes of every item: the LUKS magic and version 1.
bool holdsLuks1Header(int fd)
{
    static const unsigned char header[8] = {'L', 'U', 'K', 'S', 0xBA, 0xBE, 0x00, 0x01};
    unsigned char start[sizeof header] = {};
    return ::pread(fd, start, sizeof start, 0) == ssize_t(sizeof start) &&
           std::memcmp(start, header, sizeof header) == 0;
}

} // namespace

namespace Operands {

QString quoted(const QString &path) { return QLatin1Char('"') + path + QLatin1Char('"'); }

QString absolute(const QString &typed)
{
    const QFileInfo info(typed);
    const QString canonical = info.canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : canonical;
}

QString folder(const QString &typed)
{
    // As typed, not resolved: the lock itself decides what a link means.
    const QString path = QDir::cleanPath(QFileInfo(typed).absoluteFilePath());
    const QFileInfo info(path);
    if (!info.exists() && !info.isSymLink())
        missing(path, folderHint(path));
    if (!info.isDir())
        throw CliError(ExitCode::wrongKind, QStringLiteral("%1 isn't a folder: lock takes a folder.").arg(quoted(path)));
    // Only the link would go, and its folder would stay in the clear.
    if (info.isSymLink())
        throw CliError(ExitCode::wrongKind, QStringLiteral("%1 is a link to the folder %2, not a folder itself: lock "
                                                           "the folder where it lies.")
                                                .arg(quoted(path), quoted(info.canonicalFilePath())));
    VaultEngine::refuseProtectedFolder(path);
    return path;
}

bool isAttached(const QString &image)
{
    const int fd = ::open(QFile::encodeName(image).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return false;
    // A shared lock is refused while the tool holds its exclusive one, and is
    // dropped at once otherwise, before anyone could wait for it.
    const bool attached = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return attached;
}

QString item(const QString &typed, Use use)
{
    const QString path = absolute(typed);
    const QByteArray encoded = QFile::encodeName(path);
    struct stat st {};
    if (::stat(encoded.constData(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            missing(path, itemHint(path));
        throw CliError(ExitCode::failure, readError(path));
    }
    if (!S_ISREG(st.st_mode))
        notAnItem(path, S_ISDIR(st.st_mode));

    // Without blocking, and checked again once open: the path may have been
    // swapped for a pipe meanwhile.
    const int fd = ::open(encoded.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        throw CliError(ExitCode::failure, readError(path));
    const bool isFile = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    const bool hasHeader = isFile && holdsLuks1Header(fd);
    ::close(fd);
    // An item whose header is damaged still has its key file beside it,
    // with the copy that repairs it.
    const auto keyFileKeepsHeader = [&] {
        const KeyStore::ReadResult file = KeyStore::read(path);
        return file.outcome == KeyStore::ReadOutcome::ok && !file.metadata.header.isEmpty();
    };
    if (!isFile || (!hasHeader && !keyFileKeepsHeader()))
        notAnItem(path, false);

    // Opened through the kernel, also by another program than ours.
    if (const auto volume = VaultEngine::kernelVolumeOf(path); use != Use::keyFileOnly && volume && !volume->mountPoint.isEmpty())
        throw CliError(ExitCode::alreadyOpen, QStringLiteral("%1 is open already, at %2: close it first with "
                                                             "'latchkeep-cli close'.")
                                                  .arg(quoted(path), quoted(volume->mountPoint)));
    if (use != Use::keyFileOnly && isAttached(path)) {
        const QString inPlace = VaultEngine::inPlaceTarget(path).mountPath;
        if (MountTable::isMountPoint(inPlace))
            throw CliError(ExitCode::alreadyOpen,
                           QStringLiteral("%1 is open already, in place at %2: close it first with "
                                          "'latchkeep-cli close-in-place'.")
                               .arg(quoted(path), quoted(inPlace)));
        throw CliError(ExitCode::alreadyOpen,
                       QStringLiteral("%1 is open already, or another LatchKeep command is working on it: close it "
                                      "first with 'latchkeep-cli close' and its mount point.")
                           .arg(quoted(path)));
    }
    return path;
}

} // namespace Operands
