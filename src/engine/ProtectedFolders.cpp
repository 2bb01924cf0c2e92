// The folders a lock must never take: turned into an item, each would take
// along what the desktop or LatchKeep itself needs to run, or open the item.

#include "VaultEngine.h"

#include "EngineSupport.h"
#include "OperationLock.h"
#include "PendingWork.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>

#include <pwd.h>
#include <unistd.h>

namespace VaultEngine {

namespace {

// The path as the kernel resolves it, as far as it exists: the rest as it
// stands, cleaned.
QString resolved(const QString &path)
{
    // Made absolute and cleaned first, so that "." and ".." are gone and each step of the loop
    // below really moves one folder up.
    QString existing = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    QString rest;
    // Moves missing names from the end of the path into rest until something exists. If only
    // /home/ann exists, /home/ann/x/y leaves rest as "y", then "x/y". The root ends the loop in
    // any case.
    while (!QFileInfo::exists(existing) && existing != QLatin1String("/")) {
        const QFileInfo info(existing);
        rest = rest.isEmpty() ? info.fileName() : info.fileName() + QLatin1Char('/') + rest;
        existing = info.absolutePath();
    }
    const QString canonical = QFileInfo(existing).canonicalFilePath();
    // canonicalFilePath is empty when the path cannot be resolved, for instance because it
    // vanished since the loop; the cleaned path then serves.
    const QString base = canonical.isEmpty() ? existing : canonical;
    return rest.isEmpty() ? base : QDir(base).filePath(rest);
}

// Whether folder is path or one of the folders above it.
bool holds(const QString &folder, const QString &path)
{
    // The root needs its own test: with the slash added below it would become "//", which no
    // cleaned path starts with.
    if (folder == path || folder == QLatin1String("/"))
        return true;
    // The added slash keeps the match to whole names: /home/ann holds /home/ann/docs but not
    // /home/anna.
    return path.startsWith(folder + QLatin1Char('/'));
}

// QDir::homePath follows the HOME variable, which may differ from the account's entry in the user
// database. Both are protected, and resolving them first lets removeDuplicates drop the second
// when they are the same folder.
QStringList homeFolders()
{
    QStringList homes{resolved(QDir::homePath())};
    if (const passwd *pw = ::getpwuid(::getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/')
        homes.append(resolved(QFile::decodeName(pw->pw_dir)));
    homes.removeDuplicates();
    return homes;
}

} // namespace

// Returns quietly when the folder may be locked and throws otherwise. Comparisons use the resolved
// path, so a symbolic link to a protected folder is refused too, while the messages show the path
// as it was given.
void refuseProtectedFolder(const QString &folderPath)
{
    const QString folder = resolved(folderPath);
    const QString shown = Support::absolutePath(folderPath);
    if (folder == QLatin1String("/"))
        throw VaultError::protectedFolder(
            QStringLiteral("“/” is the whole system, not a folder to lock. Lock a folder inside your home folder "
                           "instead."));
    for (const QString &home : homeFolders()) {
        // Comes before the holds() test, which is also true for equal paths, so that the home
        // folder itself gets its own message.
        if (folder == home)
            throw VaultError::protectedFolder(
                QStringLiteral("“%1” is your home folder: the desktop, your programs and LatchKeep itself keep their "
                               "files in it, and none of them could reach those once it was locked. Lock the folders "
                               "inside it instead.")
                    .arg(shown));
        // With the home folder /home/ann, this refuses /home.
        if (holds(folder, home))
            throw VaultError::protectedFolder(
                QStringLiteral("“%1” holds your home folder (“%2”), which the desktop, your programs and LatchKeep "
                               "itself need. Lock a folder inside your home folder instead.")
                    .arg(shown, home));
    }
    const QString vaults = resolved(QDir::homePath() + QStringLiteral("/Vaults"));
    // Only the folder itself is refused here; a folder inside it passes this test.
    if (folder == vaults)
        throw VaultError::protectedFolder(
            QStringLiteral("“%1” is where LatchKeep opens items: locked, it would hold the volumes open in it, and no "
                           "item could be opened there any more. Lock a folder elsewhere.")
                .arg(shown));
    const struct {
        QString path;
        const char *what;
    } own[] = {
        {OperationLock::runtimeDirectory(), "its files for the volumes open right now"},
        {PendingWork::directory(), "its notes of unfinished work"},
        {QSettings(QStringLiteral("LatchKeep"), QStringLiteral("LatchKeep")).fileName(), "its settings"},
    };
    for (const auto &[path, what] : own) {
        // These places need not exist yet: resolved() keeps the missing part of the path. Without
        // XDG_STATE_HOME the notes lie in ~/.local/state/latchkeep/pending, so ~/.local is refused
        // even before the first note is written.
        const QString target = resolved(path);
        if (holds(folder, target))
            throw VaultError::protectedFolder(
                QStringLiteral("“%1” holds LatchKeep's own files (%2, in “%3”), which it needs to open and close "
                               "items: locked, they would be out of its reach. Lock a folder elsewhere.")
                    .arg(shown, QString::fromLatin1(what), target));
    }
}

} // namespace VaultEngine
