// A new name for an item, with its key file taken along: a rename in the
// file manager, which doesn't show the hidden key file, would leave it
// behind under the old name.

#include "VaultEngine.h"

#include "EngineSupport.h"
#include "HiddenFiles.h"
#include "KeyStore.h"
#include "OperationLock.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace VaultEngine {

using namespace Support;

namespace {

const QString itemSuffix = QStringLiteral(".latchkeep");

// The disk-image tool holds an attached image's lock for as long as the
// attachment lasts, whoever opened it.
bool isAttached(const QString &item)
{
    const int fd = ::open(QFile::encodeName(item).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    const bool attached = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return attached;
}

// Whether the key file beside the item under its name is the item's own:
// one that names another image stays where it is.
bool ownKeyFile(const QString &item)
{
    const KeyStore::ReadResult file = KeyStore::read(item);
    if (file.outcome != KeyStore::ReadOutcome::ok)
        return false;
    return file.metadata.uuid.isEmpty() ||
           file.metadata.uuid.compare(inspectHeader(item).uuid, Qt::CaseInsensitive) == 0;
}

} // namespace

QString renameItem(const QString &itemPath, const QString &newName)
{
    const QString item = absolutePath(itemPath);
    if (newName.isEmpty() || newName == QLatin1String(".") || newName == QLatin1String("..") ||
        newName.contains(QLatin1Char('/')) || newName.contains(QChar(u'\0')))
        throw VaultError::invalidName(newName);
    const bool hasSuffix = newName.endsWith(itemSuffix, Qt::CaseInsensitive) && newName.size() > itemSuffix.size();
    const QString newFile = hasSuffix ? newName : newName + itemSuffix;
    const QFileInfo info(item);
    const QString folder = info.absolutePath();
    const QString target = folder + QLatin1Char('/') + newFile;
    if (newFile == info.fileName())
        return item;

    // The key file's name is the longer one; both must fit.
    const QString newKeyFile = KeyStore::keyFilePath(target);
    const qsizetype keyFileBytes = QFile::encodeName(QFileInfo(newKeyFile).fileName()).size();
    const qsizetype nameBytes = QFile::encodeName(newName).size();
    const qsizetype room = nameMax(folder) - (keyFileBytes - nameBytes);
    if (nameBytes > room) {
        const QString fitting = shortenedName(newName, std::max<qsizetype>(0, room));
        throw VaultError::nameTooLong(newName, newName.toUcs4().size() - fitting.toUcs4().size(), true);
    }

    // Neither item may be at work elsewhere meanwhile: a lock would make
    // the new name, an opening would use the old one.
    const OperationLock busy = OperationLock::forItem(item);
    const OperationLock busyTarget = OperationLock::forItem(target);
    if (!pathExists(item))
        throw missingPathError(item);
    // Only an item: "Rename…" may be asked for any path.
    struct stat st {};
    if (!info.fileName().endsWith(itemSuffix, Qt::CaseInsensitive) ||
        ::lstat(QFile::encodeName(item).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        throw VaultError::notAnItem(info.fileName());
    // A volume open in place is mounted on a folder named after the item,
    // and its close goes by that name.
    if (isAttached(item))
        throw VaultError::itemOpen(info.fileName());
    if (pathExists(target))
        throw VaultError::alreadyLocked(newFile);
    // Another item's key file under the new name is never written over.
    if (pathExists(newKeyFile))
        throw VaultError::alreadyLocked(QFileInfo(newKeyFile).fileName());
    const bool withKeyFile = ownKeyFile(item);
    const QString keyFile = KeyStore::keyFilePath(item);

    // Both in one folder, by a descriptor of it: a folder renamed meanwhile
    // can't send one half elsewhere.
    const int dir = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        throw VaultError::renameFailed(systemErrorText(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{dir};
    const auto move = [dir](const QString &from, const QString &to) {
        return renameWithoutReplacing(dir, QFile::encodeName(QFileInfo(from).fileName()), dir,
                                      QFile::encodeName(QFileInfo(to).fileName())) == 0;
    };
    if (!move(item, target)) {
        if (errno == EEXIST)
            throw VaultError::alreadyLocked(newFile);
        throw VaultError::renameFailed(systemErrorText(errno));
    }
    if (withKeyFile && !move(keyFile, newKeyFile)) {
        const int error = errno;
        // Both names as they were, or the item would part from its key file.
        move(target, item);
        throw VaultError::renameFailed(systemErrorText(error));
    }
    if (withKeyFile) {
        // The folder's list of hidden names follows.
        HiddenFiles::setHidden(keyFile, false);
        KeyStore::setHidden(target, true);
    }
    syncDirectory(folder);
    return target;
}

} // namespace VaultEngine
