#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// One lock, remove password, change of password or opening at a time per
// folder and its item, across every process of this user: a double click
// and the CLI, two windows, the smart-folder manager. Two such runs at once
// would write each other's key files and delete each other's work.
//
// A folder "Photos" and its item "Photos.latchkeep" are one thing here: the
// lock is named after the folder's path with its parent resolved, so a
// folder reached through a linked parent is the same folder. It is an
// exclusive flock on a file in the per-user runtime directory, which the
// kernel lets go of when its holder dies: a killed run never blocks the
// next one, and the next one can tell that nobody works on the folder any
// more. The disk-image tool's own lock on an image means "attached", which
// is another thing.
class OperationLock {
public:
    // Throws VaultError::operationInProgress when another run holds the
    // lock, and std::runtime_error, naming the directory, when the runtime
    // directory can't be used.
    static OperationLock forFolder(const QString &folder);
    // The same lock, reached from the item ("<folder>.latchkeep").
    static OperationLock forItem(const QString &item);
    // Nothing when another run holds it, or when the runtime directory
    // can't be used: whoever asks must then take the item as busy.
    static std::optional<OperationLock> tryForItem(const QString &item);
    // Waits for the lock on a folder's ".hidden" list, which every change of
    // the list holds while it reads and rewrites it: closes of several smart
    // folders of one parent at once (a screen lock closes them all, one
    // thread each) would otherwise lose each other's changes. A lock of its
    // own, apart from the folder's work. Throws std::runtime_error as above.
    static OperationLock forHiddenList(const QString &folder);

    OperationLock(OperationLock &&other) noexcept;
    OperationLock &operator=(OperationLock &&other) noexcept;
    OperationLock(const OperationLock &) = delete;
    OperationLock &operator=(const OperationLock &) = delete;
    ~OperationLock();

    // $XDG_RUNTIME_DIR/latchkeep, else /tmp/latchkeep-<uid> (or, should
    // another user have taken that name, ~/.cache/latchkeep-runtime): where the
    // disk-image tool keeps its attachments too, and the application the
    // lock and socket that make it run once per user.
    static QString runtimeDirectory();
    // Makes sure it is there, private and this user's; throws, naming it
    // and, where XDG_RUNTIME_DIR is another user's (as after su), saying so.
    static void ensureRuntimeDirectory();

private:
    OperationLock(int fd, QByteArray file) : m_fd(fd), m_file(std::move(file)) {}
    // In the runtime directory's subdirectory space; waits for a holder
    // to let go with wait, else returns nothing while one holds it.
    static std::optional<OperationLock> acquire(const QString &folder, const char *space = "operations",
                                                bool wait = false);
    void release();

    int m_fd = -1;
    QByteArray m_file;
};
