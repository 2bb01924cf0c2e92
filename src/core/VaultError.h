#pragma once

#include "VaultTypes.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <exception>
#include <optional>

// The engine's one error type. Every engine failure a user reads comes from
// description(); what() returns the same text as UTF-8 so that callers can
// treat every error of ours alike (see errorText()).
class VaultError : public std::exception {
public:
    // Declaration order matters: cases 0 to 10 carry values, 11 to 17 none;
    // the cases after detachBusy came later and keep their places behind it.
    enum class Code {
        alreadyLocked,
        insufficientSpace,
        createFailed,
        attachFailed,
        copyFailed,
        verificationFailed,
        detachFailed,
        deleteFailed,
        renameFailed,
        targetFolderExists,
        extractFailed,
        emptyPassword,
        passwordMismatch,
        sourceMissing,
        notADirectory,
        mountPointNotFound,
        wrongPassword,
        detachBusy,
        operationInProgress,
        wrongRecoveryKey,
        nameNotUtf8,
        nameTooLong,
        protectedFolder,
        headerDamaged,
        cancelled,
        passwordHasLineBreak,
        invalidName,
        headerWriteFailed,
        itemOpen,
        notAnItem,
    };

    static VaultError alreadyLocked(const QString &name);
    static VaultError insufficientSpace(qint64 needed, qint64 available);
    static VaultError createFailed(const QString &detail);
    static VaultError attachFailed(const QString &detail);
    static VaultError copyFailed(const QString &detail);
    static VaultError verificationFailed(const QString &detail);
    static VaultError detachFailed(const QString &detail);
    // A lock whose folder can't be deleted has still made a complete item:
    // its recovery key travels with the error, for the caller to show.
    // changedEntry, when given, is what kept the folder: an entry that
    // appeared or changed while the folder was being locked (so the item
    // lacks it), named relative to the folder.
    static VaultError deleteFailed(const QString &path, const QString &imagePath, const QString &recoveryKey = {},
                                   const std::optional<QString> &changedEntry = std::nullopt);
    // The folder a lock copied was moved away, or another put in its place,
    // before the lock could delete it: the item is complete, and whatever is
    // at the folder's path now is left as it is.
    static VaultError folderReplaced(const QString &folder, const QString &item, const QString &recoveryKey);
    // The same for a removal of the password: the folder is back, and the
    // item at the item's path is no longer the one that was opened.
    static VaultError itemReplaced(const QString &item, const QString &folder);
    static VaultError renameFailed(const QString &detail);
    // What the folder of that name is in the way of: its text says what to
    // do it before.
    enum class FolderUse { passwordRemoval, openingInPlace };
    static VaultError targetFolderExists(const QString &name, FolderUse use = FolderUse::passwordRemoval);
    static VaultError extractFailed(const QString &detail);
    static VaultError emptyPassword();
    static VaultError passwordMismatch();
    static VaultError sourceMissing();
    static VaultError notADirectory();
    static VaultError mountPointNotFound();
    static VaultError wrongPassword();
    // holders: the programs found using the volume, named in the text so
    // that the user knows what to quit; empty when none could be told.
    static VaultError detachBusy(const QList<BusyHolder> &holders = {});
    // Another run (in this process or another) is locking, unlocking,
    // opening or re-keying the same folder or item; name is the folder's.
    static VaultError operationInProgress(const QString &name);
    // A well-formed recovery key that doesn't open the item.
    static VaultError wrongRecoveryKey();
    // A path whose name isn't UTF-8, which no text of ours can name
    // faithfully; path is as far as it could be read.
    static VaultError nameNotUtf8(const QString &path);
    // A folder name too long for its item and key file to be named after
    // it; excess is how many characters must go.
    // renaming: the name is an item's new one, not a folder's to lock.
    static VaultError nameTooLong(const QString &name, qint64 excess, bool renaming = false);
    // The image's header (its keyslots, the digest of its key) is damaged:
    // the credential, shown right by the key file or another keyslot, no
    // longer opens it, or there is no header left. detail says what was
    // found; repairable, whether a key file beside holds its copy.
    static VaultError headerDamaged(const QString &detail, bool repairable);
    bool repairable() const { return m_repairable; }
    // The user stopped the work before it changed anything: an unlock before
    // anything was opened, a lock before the folder was touched (its image
    // is gone), a removal before the folder took its name (the item is as it
    // was).
    enum class Stopped { unlock, lock, removal };
    static VaultError cancelled(Stopped what = Stopped::unlock);
    // Passwords travel to the disk-image tool as lines.
    static VaultError passwordHasLineBreak();
    // A new name that is no name: empty, ".", "..", or holding "/" or NUL.
    static VaultError invalidName(const QString &name);
    // A change to the image's header (its keyslots) failed; detail says
    // where that leaves the passwords, then the tool's words.
    static VaultError headerWriteFailed(const QString &detail);
    // An item that is attached (as a volume or in place) where it must not be.
    static VaultError itemOpen(const QString &name);
    // A file given where an item was wanted.
    static VaultError notAnItem(const QString &name);
    // A folder that must never become an item (the whole system, the home
    // folder or one above it, ~/Vaults, one holding LatchKeep's own files);
    // reason is the whole sentence that says why.
    static VaultError protectedFolder(const QString &reason);

    // The detail rule for a tool's standard error: surrounding Unicode white
    // space and line breaks removed, or a fixed text when nothing remains.
    static QString trimmed(const QString &stderrText);

    Code code() const { return m_code; }
    // The single text value (name or detail) of the cases that carry one.
    const QString &value() const { return m_text; }
    qint64 needed() const { return m_needed; }
    qint64 available() const { return m_available; }
    const QString &path() const { return m_text; }
    const QString &imagePath() const { return m_imagePath; }
    // Empty except for a lock's deleteFailed.
    const QString &recoveryKey() const { return m_recoveryKey; }
    const std::optional<QString> &changedEntry() const { return m_changedEntry; }
    // Only detachBusy has them.
    const QList<BusyHolder> &holders() const { return m_holders; }
    // "Programs using it: gedit (pid 1234), bash (pid 99)."; empty for none.
    static QString holdersSentence(const QList<BusyHolder> &holders);

    QString description() const;
    const char *what() const noexcept override { return m_what.constData(); }

    bool operator==(const VaultError &other) const;

    VaultError(const VaultError &) = default;
    VaultError(VaultError &&) = default;
    VaultError &operator=(const VaultError &) = default;
    VaultError &operator=(VaultError &&) = default;
    ~VaultError() override;

private:
    explicit VaultError(Code code, QString text = {}, QString imagePath = {}, qint64 needed = 0,
                        qint64 available = 0);

    Code m_code;
    QString m_text;
    QString m_imagePath;
    QString m_recoveryKey;
    std::optional<QString> m_changedEntry;
    QList<BusyHolder> m_holders;
    FolderUse m_folderUse = FolderUse::passwordRemoval;
    Stopped m_stopped = Stopped::unlock;
    enum class Replaced { no, folder, item };
    Replaced m_replaced = Replaced::no;
    bool m_repairable = false;
    bool m_renaming = false;
    qint64 m_needed;
    qint64 m_available;
    QByteArray m_what;
};

// The user's text for any error: every error type of ours puts it in what().
QString errorText(const std::exception &error);
