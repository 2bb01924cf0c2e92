/*
 * Builds the errors of locking, opening and changing items, and words them for the user. A static
 * factory picks a Code and stores its details in a few general fields, whose meaning depends on
 * that code; the constructor then renders description() into m_what. A factory that sets a further
 * field used by the text has to render m_what again, or it would keep the earlier wording.
 * description() works from the fields alone, and errorText() gives callers one way to get the text
 * of any exception. An error may also carry a recovery key, which stays out of the text and is
 * wiped on destruction.
 */
#include "VaultError.h"

#include "FileSize.h"
#include "SecureWipe.h"

#include <QStringList>

VaultError::VaultError(Code code, QString text, QString imagePath, qint64 needed, qint64 available)
    : m_code(code), m_text(std::move(text)), m_imagePath(std::move(imagePath)), m_needed(needed),
      m_available(available)
{
    // Rendered in the body, once the members are set: the parameters have been moved from by now.
    // Fields that aren't parameters still hold their defaults here, which is why some factories
    // render again.
    m_what = description().toUtf8();
}

VaultError VaultError::alreadyLocked(const QString &name) { return VaultError(Code::alreadyLocked, name); }
// No text goes with this code; description() formats the two sizes.
VaultError VaultError::insufficientSpace(qint64 needed, qint64 available)
{
    return VaultError(Code::insufficientSpace, {}, {}, needed, available);
}
// For this and the other failures with a detail, description() puts the detail after a fixed
// sentence, here on a line of its own.
VaultError VaultError::createFailed(const QString &detail) { return VaultError(Code::createFailed, detail); }
VaultError VaultError::attachFailed(const QString &detail) { return VaultError(Code::attachFailed, detail); }
VaultError VaultError::copyFailed(const QString &detail) { return VaultError(Code::copyFailed, detail); }
VaultError VaultError::verificationFailed(const QString &detail)
{
    return VaultError(Code::verificationFailed, detail);
}
VaultError VaultError::detachFailed(const QString &detail) { return VaultError(Code::detachFailed, detail); }
// The folder that is still there goes into m_text and the item that has the data into m_imagePath.
// changedEntry has three states: absent means the deletion itself failed, an empty string that the
// folder couldn't be read to the end, and a name that this entry appeared or changed during the
// lock.
VaultError VaultError::deleteFailed(const QString &path, const QString &imagePath, const QString &recoveryKey,
                                    const std::optional<QString> &changedEntry)
{
    VaultError error(Code::deleteFailed, path, imagePath);
    if (changedEntry) {
        error.m_changedEntry = changedEntry;
        // The constructor rendered the advice to delete the folder manually, which must not stay
        // once a change is known. The recovery key set below needs no such step, as description()
        // doesn't use it.
        error.m_what = error.description().toUtf8();
    }
    // A buffer of its own, which the last copy of the error wipes.
    if (!recoveryKey.isEmpty())
        error.m_recoveryKey = SecureWipe::privateCopy(recoveryKey);
    return error;
}

// Goes through deleteFailed() so that the recovery key gets its own buffer there. The code stays
// deleteFailed as well; only m_replaced tells the two apart, so code that looks at the Code alone
// sees a failed deletion.
VaultError VaultError::folderReplaced(const QString &folder, const QString &item, const QString &recoveryKey)
{
    VaultError error = deleteFailed(folder, item, recoveryKey);
    error.m_replaced = Replaced::folder;
    error.m_what = error.description().toUtf8();
    return error;
}

// The fields swap roles compared with folderReplaced(): m_text is the item that was left alone,
// and m_imagePath the folder that is back. No recovery key is attached.
VaultError VaultError::itemReplaced(const QString &item, const QString &folder)
{
    VaultError error(Code::deleteFailed, item, folder);
    error.m_replaced = Replaced::item;
    error.m_what = error.description().toUtf8();
    return error;
}

// Copies of an error share the key's buffer; SecureWipe overwrites it only
// when the last of them lets go.
VaultError::~VaultError() { SecureWipe::wipe(m_recoveryKey); }
VaultError VaultError::renameFailed(const QString &detail) { return VaultError(Code::renameFailed, detail); }
VaultError VaultError::targetFolderExists(const QString &name, FolderUse use)
{
    VaultError error(Code::targetFolderExists, name);
    // When use equals the default, the constructor's text already fits and nothing is rendered
    // twice.
    if (use != error.m_folderUse) {
        error.m_folderUse = use;
        error.m_what = error.description().toUtf8();
    }
    return error;
}
VaultError VaultError::extractFailed(const QString &detail) { return VaultError(Code::extractFailed, detail); }
// The codes without arguments have a fixed sentence in description().
VaultError VaultError::emptyPassword() { return VaultError(Code::emptyPassword); }
VaultError VaultError::passwordMismatch() { return VaultError(Code::passwordMismatch); }
VaultError VaultError::sourceMissing() { return VaultError(Code::sourceMissing); }
VaultError VaultError::notADirectory() { return VaultError(Code::notADirectory); }
VaultError VaultError::mountPointNotFound() { return VaultError(Code::mountPointNotFound); }
VaultError VaultError::wrongPassword() { return VaultError(Code::wrongPassword); }
VaultError VaultError::detachBusy(const QList<BusyHolder> &holders)
{
    VaultError error(Code::detachBusy);
    // With no known holders the text stays the plain sentence, without a second line.
    if (!holders.isEmpty()) {
        error.m_holders = holders;
        error.m_what = error.description().toUtf8();
    }
    return error;
}

// Gives one sentence for all holders, in list order: vim with pid 4211 and bash with pid 87 become
// "Programs using it: vim (pid 4211), bash (pid 87)." An empty list gives an empty string, so a
// caller can test for that.
QString VaultError::holdersSentence(const QList<BusyHolder> &holders)
{
    if (holders.isEmpty())
        return {};
    QStringList names;
    for (const BusyHolder &holder : holders)
        names.append(QStringLiteral("%1 (pid %2)").arg(holder.name).arg(holder.pid));
    return QStringLiteral("Programs using it: %1.").arg(names.join(QStringLiteral(", ")));
}

VaultError VaultError::operationInProgress(const QString &name) { return VaultError(Code::operationInProgress, name); }
VaultError VaultError::wrongRecoveryKey() { return VaultError(Code::wrongRecoveryKey); }
VaultError VaultError::nameNotUtf8(const QString &path) { return VaultError(Code::nameNotUtf8, path); }
// excess is how many characters the name has to lose. It travels in m_needed, the field that holds
// the required space for insufficientSpace().
VaultError VaultError::nameTooLong(const QString &name, qint64 excess, bool renaming)
{
    VaultError error(Code::nameTooLong, name, {}, excess);
    // renaming changes only the explanation: the plain text speaks of locking, the other of the
    // key file that is named after the item.
    if (renaming) {
        error.m_renaming = true;
        error.m_what = error.description().toUtf8();
    }
    return error;
}
VaultError VaultError::protectedFolder(const QString &reason) { return VaultError(Code::protectedFolder, reason); }

// detail is placed in the middle of a sentence that ends in a full stop, so it should be a phrase
// without one of its own. repairable decides whether the text offers a repair from the key file or
// says that no copy exists.
VaultError VaultError::headerDamaged(const QString &detail, bool repairable)
{
    VaultError error(Code::headerDamaged, detail);
    error.m_repairable = repairable;
    error.m_what = error.description().toUtf8();
    return error;
}
VaultError VaultError::cancelled(Stopped what)
{
    VaultError error(Code::cancelled);
    // what names the operation that was stopped, and so what the text says was left as it was.
    if (what != error.m_stopped) {
        error.m_stopped = what;
        error.m_what = error.description().toUtf8();
    }
    return error;
}
VaultError VaultError::passwordHasLineBreak() { return VaultError(Code::passwordHasLineBreak); }
VaultError VaultError::invalidName(const QString &name) { return VaultError(Code::invalidName, name); }
VaultError VaultError::headerWriteFailed(const QString &detail) { return VaultError(Code::headerWriteFailed, detail); }
VaultError VaultError::itemOpen(const QString &name) { return VaultError(Code::itemOpen, name); }
VaultError VaultError::notAnItem(const QString &name) { return VaultError(Code::notAnItem, name); }

QString VaultError::trimmed(const QString &stderrText)
{
    // QString::trimmed() strips exactly the characters QChar::isSpace() knows:
    // the Unicode separators plus tab, line feed, vertical tab, form feed,
    // carriage return and NEL, which is the white-space-and-newline set.
    const QString t = stderrText.trimmed();
    // A fixed text stands in for output that is empty or only white space, so a message built from
    // the result doesn't break off after its first sentence.
    return t.isEmpty() ? QStringLiteral("(nessun dettaglio dal sistema)") : t;
}

// Picks the text by code and fills in the fields as that code's factory set them. Since the
// constructor and several factories call it to render m_what, it must not rely on m_what itself.
QString VaultError::description() const
{
    switch (m_code) {
    case Code::alreadyLocked:
        return QStringLiteral("“%1” already exists here. Remove or rename it first.").arg(m_text);
    case Code::insufficientSpace:
        return QStringLiteral("Not enough disk space. You need at least %1 free, but only %2 is available. "
                              "Free up space and try again.")
            .arg(FileSize::format(m_needed), FileSize::format(m_available));
    case Code::createFailed:
        return QStringLiteral("Couldn't create the encrypted vault.\n") + m_text;
    case Code::attachFailed:
        return QStringLiteral("Couldn't mount the image.\n") + m_text;
    case Code::copyFailed:
        return QStringLiteral("Couldn't copy the contents into the vault.\n") + m_text;
    case Code::verificationFailed:
        return QStringLiteral("Data verification failed. Your original folder was left untouched.\n") + m_text;
    case Code::detachFailed:
        return QStringLiteral("Couldn't eject the volume.\n") + m_text;
    case Code::deleteFailed:
        // The order of these tests matters: a replaced folder or item comes first, then a changed
        // entry, and only when none applies does the text advise deleting the folder by hand.
        if (m_replaced == Replaced::folder)
            return QStringLiteral("Your data is safe in the vault (%1), but the folder “%2” was moved or replaced "
                                  "while it was being locked: the folder there now isn't the one in the vault, so it "
                                  "was left as it is. Check it, and the folder that was moved, before you delete "
                                  "anything.")
                .arg(m_imagePath, m_text);
        // Here m_imagePath is the restored folder and m_text the item, as itemReplaced() stored
        // them.
        if (m_replaced == Replaced::item)
            return QStringLiteral("The folder is back (%1), but the item “%2” was moved or replaced while its "
                                  "password was being removed: the item there now isn't the one that was opened, so "
                                  "it was left as it is.")
                .arg(m_imagePath, m_text);
        // "Delete it manually" would be the wrong advice here: the folder
        // holds something the item doesn't.
        if (m_changedEntry)
            return QStringLiteral("Your data is safe in the vault (%1), but the original folder “%2” was kept as it "
                                  "is: %3 while it was being locked, and the vault doesn't have that. Check the "
                                  "folder before you delete it.")
                .arg(m_imagePath, m_text,
                     m_changedEntry->isEmpty() ? QStringLiteral("it couldn't be read to the end")
                                               : QStringLiteral("“%1” appeared or changed").arg(*m_changedEntry));
        // Both paths go into a single arg() call, which fills the places in one pass: a "%2"
        // inside a path stays as it is.
        return QStringLiteral("Your data is safe in the vault (%1), but the original folder “%2” couldn't be "
                              "deleted. Delete it manually.")
            .arg(m_imagePath, m_text);
    case Code::renameFailed:
        return QStringLiteral("Final rename failed.\n") + m_text;
    case Code::targetFolderExists:
        return QStringLiteral("A folder named “%1” already exists here. Rename or remove it before %2.")
            .arg(m_text, m_folderUse == FolderUse::openingInPlace ? QStringLiteral("opening the item in place")
                                                                  : QStringLiteral("removing the password"));
    case Code::extractFailed:
        return QStringLiteral("Couldn't extract the contents. The encrypted vault was left untouched.\n") + m_text;
    case Code::emptyPassword:
        return QStringLiteral("Password can't be empty.");
    case Code::passwordMismatch:
        return QStringLiteral("The two passwords don't match.");
    case Code::sourceMissing:
        return QStringLiteral("The selected item no longer exists.");
    case Code::notADirectory:
        return QStringLiteral("The selected item isn't a folder.");
    case Code::mountPointNotFound:
        return QStringLiteral("Couldn't determine the volume's mount point.");
    case Code::wrongPassword:
        return QStringLiteral("Wrong password: can't open the vault.");
    // The braces give the local text a scope of its own; without them the jumps to the later cases
    // would cross its initialisation, which C++ forbids.
    case Code::detachBusy: {
        const QString text =
            QStringLiteral("The folder is in use (open files): it will close automatically once it's free.");
        if (m_holders.isEmpty())
            return text;
        return text + QLatin1Char('\n') + holdersSentence(m_holders);
    }
    case Code::operationInProgress:
        return QStringLiteral("LatchKeep is already working on “%1” in another window or command. Try again once "
                              "that is done.")
            .arg(m_text);
    case Code::wrongRecoveryKey:
        return QStringLiteral("Wrong recovery key: can't open the vault. Check that it belongs to this item.");
    case Code::nameNotUtf8:
        return QStringLiteral("The name of “%1” isn't valid UTF-8 text, which LatchKeep can't work with. Rename it "
                              "(the file manager shows the odd letters), then try again.")
            .arg(m_text);
    // Both wordings take the count from m_needed and match the noun to it: 1 gives "1 character",
    // 3 gives "3 characters".
    case Code::nameTooLong:
        if (m_renaming)
            return QStringLiteral("The name “%1” is too long: the item's key file is named after it, and the file "
                                  "system allows no longer names. Shorten it by at least %2 %3, then try again.")
                .arg(m_text)
                .arg(m_needed)
                .arg(m_needed == 1 ? QStringLiteral("character") : QStringLiteral("characters"));
        return QStringLiteral("The name “%1” is too long to lock: the item and its key file are named after it, "
                              "and the file system allows no longer names. Shorten it by at least %2 %3, then try "
                              "again.")
            .arg(m_text)
            .arg(m_needed)
            .arg(m_needed == 1 ? QStringLiteral("character") : QStringLiteral("characters"));
    case Code::headerDamaged:
        return QStringLiteral("The item's header, which holds its keys, is damaged: %1.").arg(m_text) +
               (m_repairable ? QStringLiteral("\nIts key file holds a copy of the header: repair the item to get it "
                                              "back. The files inside are untouched.")
                             : QStringLiteral("\nNo key file beside it holds a copy of the header to repair it from."));
    // The break for unlock leaves only the inner switch and reaches the return below it. Lock and
    // removal return their own text at once.
    case Code::cancelled:
        switch (m_stopped) {
        case Stopped::unlock:
            break;
        case Stopped::lock:
            return QStringLiteral("Stopped: the folder was not locked, and is as it was.");
        case Stopped::removal:
            return QStringLiteral("Stopped: the password was not removed, and the item is as it was.");
        }
        return QStringLiteral("Stopped: the item was not opened.");
    case Code::passwordHasLineBreak:
        return QStringLiteral("A password can't hold a line break.");
    case Code::headerWriteFailed:
        return QStringLiteral("Couldn't change the keys in the item's header. ") + m_text;
    case Code::notAnItem:
        return QStringLiteral("“%1” isn't a LatchKeep item.").arg(m_text);
    case Code::itemOpen:
        return QStringLiteral("“%1” is open: close it first, then try again.").arg(m_text);
    case Code::invalidName:
        return QStringLiteral("“%1” can't be a name: it must not be empty, “.” or “..”, nor hold “/”.").arg(m_text);
    // The reason given to protectedFolder() is the whole message, so it must be a complete
    // sentence.
    case Code::protectedFolder:
        return m_text;
    }
    // The cases above all return, so only a value without a case gets here.
    return {};
}

// Compares what decides the text. m_what is left out because it is derived from these fields, and
// m_recoveryKey takes no part: two errors that differ only in their key are equal.
bool VaultError::operator==(const VaultError &other) const
{
    return m_code == other.m_code && m_text == other.m_text && m_imagePath == other.m_imagePath
        && m_needed == other.m_needed && m_available == other.m_available && m_changedEntry == other.m_changedEntry
        && m_holders == other.m_holders && m_folderUse == other.m_folderUse && m_stopped == other.m_stopped && m_replaced == other.m_replaced &&
           m_repairable == other.m_repairable && m_renaming == other.m_renaming;
}

QString errorText(const std::exception &error)
{
    // The pointer form of the cast gives null for another type instead of throwing, so other
    // exceptions fall through to what(), read as UTF-8.
    if (auto *v = dynamic_cast<const VaultError *>(&error))
        return v->description();
    return QString::fromUtf8(error.what());
}
