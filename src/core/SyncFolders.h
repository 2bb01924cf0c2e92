#pragma once

// Folders that a file-sync client of this user account uploads. An item in
// one of them is a single large file that the client sends again after every
// change while it is open, and that ends in conflicting copies when two
// computers open it; the front ends warn before a lock.
//
// The clients' own settings are read as they lie: Syncthing's config.xml,
// the localPath entries of the Nextcloud and ownCloud desktop clients, and
// Dropbox's info.json. A file that is missing, unreadable, oversized or
// malformed counts as no synced folder; it never stops a lock.

#include <QList>
#include <QString>

#include <optional>

namespace SyncFolders {

struct SyncedFolder {
    QString client; // "Syncthing", "Nextcloud", "ownCloud", "Dropbox"
    QString path;   // absolute, resolved where it exists
    bool operator==(const SyncedFolder &) const = default;
};

// Every synced folder configured for the current user: the files under
// $HOME, $XDG_CONFIG_HOME and $XDG_STATE_HOME (with their usual defaults).
QList<SyncedFolder> configured();

// Parsers of one client file's contents; each gives the folders in file
// order, or none at all when the contents are malformed.
QList<QString> syncthingFolders(const QByteArray &configXml, const QString &home);
QList<QString> desktopClientFolders(const QByteArray &cfg);
QList<QString> dropboxFolders(const QByteArray &infoJson);

enum class Relation {
    inside, // the folder lies in the synced folder: its item would be synced
    same,   // the folder is the synced folder: locking it takes it from the client
    holds,  // the synced folder lies in the folder: likewise
};

struct Match {
    SyncedFolder synced;
    Relation relation = Relation::inside;
};

// How folder meets the synced folders, compared on whole path components
// after resolving links: the nearest one it lies in, else the first one it
// is or holds.
std::optional<Match> find(const QString &folder, const QList<SyncedFolder> &synced);

// The warning for locking folder (smartFolder: for making it a smart folder,
// which opens in place), or "" when no sync client is concerned.
QString warning(const QString &folder, bool smartFolder, const QList<SyncedFolder> &synced = configured());

} // namespace SyncFolders
