// How a credential opens an item: through the key file beside it when that
// file is the item's own, otherwise through the item's own header, whose
// keyslots hold the password and the recovery key too. What a refusal then
// means (a wrong credential, or a damaged header), and the key file written
// again beside an item that was renamed, moved or copied without it.

#include "EngineSupport.h"

#include "KeyStore.h"
#include "SecureWipe.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <stdio.h>

namespace VaultEngine::Support {

namespace {

// What sits at the key file's place, as far as this item is concerned.
enum class KeyFileState { missing, foreign, damaged, unknownKind };

// Moves whatever stands at the item's key file path out of the way, under
// a name that says whose it is, never over another file. The new name, or
// empty when nothing was there or it couldn't be moved.
QString setAside(const QString &item, const QString &uuid)
{
    const QString keyFile = KeyStore::keyFilePath(item);
    const QString folder = QFileInfo(keyFile).absolutePath();
    const QString base = QStringLiteral(".lkkeys-") + (uuid.isEmpty() ? QStringLiteral("unreadable") : uuid);
    const QByteArray from = QFile::encodeName(keyFile);
    for (int n = 1; n < 100; ++n) {
        const QString name = n == 1 ? base : base + QStringLiteral("-%1").arg(n);
        const QString to = folder + QLatin1Char('/') + name;
        if (renameWithoutReplacing(AT_FDCWD, from, AT_FDCWD, QFile::encodeName(to)) == 0) {
            syncDirectory(folder);
            return name;
        }
        if (errno != EEXIST)
            return {};
    }
    return {};
}

// A new key file for the vault key the image gave back, beside the item under
// its current name, with whatever stood there kept aside. What the user should
// hear of it.
QString restoreKeyFile(const QString &item, KeyFileState state, const QString &oldUuid,
                       const QString &vaultPassphrase, const QString &password, const QString &uuid,
                       const QString &header)
{
    const QString keyFile = KeyStore::keyFilePath(item);
    const QString name = QFileInfo(keyFile).fileName();
    const QString opened = QStringLiteral("so it opened through its own header with the password");
    if (state == KeyFileState::unknownKind)
        return QStringLiteral("Its key file “%1” is of a kind this version of LatchKeep doesn't know, %2; the key "
                              "file was left as it is.")
            .arg(name, opened);
    std::optional<QByteArray> key = StrictBase64::decode(vaultPassphrase);
    if (!key || key->size() != 20) {
        if (key)
            SecureWipe::wipe(*key);
        return QStringLiteral("The item keeps no key a key file could be made from; it opened through its own header.");
    }
    const SecureWipe::Guard wipeKey(*key);
    KeyMetadata metadata = wrapVaultKey(*key, password);
    metadata.uuid = uuid;
    metadata.header = header;

    QString why;
    QString kept;
    switch (state) {
    case KeyFileState::missing:
        why = QStringLiteral("There was no key file beside it under its name (it was renamed, moved or copied "
                             "without it), %1").arg(opened);
        break;
    case KeyFileState::foreign:
        why = QStringLiteral("The key file beside it belongs to another item, %1").arg(opened);
        kept = setAside(item, oldUuid);
        break;
    case KeyFileState::damaged:
    case KeyFileState::unknownKind:
        why = QStringLiteral("The key file beside it couldn't be used, %1").arg(opened);
        kept = setAside(item, {});
        break;
    }
    if (state != KeyFileState::missing && kept.isEmpty())
        return why + QStringLiteral("; the key file there was left as it is, since it couldn't be moved out of the "
                                    "way.");
    try {
        KeyStore::write(metadata, item);
    } catch (const std::exception &e) {
        return why + QStringLiteral("; a new key file couldn't be written: %1").arg(QString::fromUtf8(e.what()));
    }
    QString note = why + QStringLiteral(", and a new key file “%1” was written beside it.").arg(name);
    if (!kept.isEmpty())
        note += QStringLiteral(" The one that was there is kept as “%1”.").arg(kept);
    return note;
}

bool sameUuid(const QString &a, const QString &b) { return a.compare(b, Qt::CaseInsensitive) == 0; }

} // namespace

QString setAsideKeyFile(const QString &item)
{
    if (!pathExists(KeyStore::keyFilePath(item)))
        return {};
    const KeyStore::ReadResult file = KeyStore::read(item);
    return setAside(item, file.outcome == KeyStore::ReadOutcome::ok ? file.metadata.uuid : QString());
}

void ItemUnlock::wipe()
{
    wipeOwned(passphrase);
}

HeaderInfo inspectHeader(const QString &item)
{
    HeaderInfo info;
    const ProcessResult result = runImageTool({QStringLiteral("inspect"), absolutePath(item)});
    if (result.exitCode != 0) {
        info.state = result.exitCode == ToolExit::headerRefused ? HeaderInfo::State::refused
                     : result.exitCode == ToolExit::notContainer ? HeaderInfo::State::missing
                                                           : HeaderInfo::State::unreadable;
        info.problem = VaultError::trimmed(toolMessage(result));
        return info;
    }
    info.state = HeaderInfo::State::readable;
    info.uuid = plistString(result.stdoutBytes, "uuid");
    info.passwordSlot = plistFlag(result.stdoutBytes, "password-keyslot");
    info.recoverySlot = plistFlag(result.stdoutBytes, "recovery-keyslot");
    return info;
}

QString HeaderInfo::damage() const
{
    switch (state) {
    case State::missing:
        return QStringLiteral("the file no longer starts with one");
    case State::refused:
    case State::unreadable:
        return problem;
    case State::readable:
        break;
    }
    return QStringLiteral("the key file shows the password is right, but the header refuses it");
}

ItemUnlock unlockItem(const QString &item, const Credential &credential, KeyFileCare care)
{
    if (ProcessRunner::stopRequested())
        throw VaultError::cancelled();
    ItemUnlock unlock;
    const KeyStore::ReadResult file = KeyStore::read(item);
    if (file.outcome == KeyStore::ReadOutcome::ok)
        unlock.headerBackup = file.metadata.header;
    if (credential.isRecoveryKey()) {
        VaultKeys keys = VaultKeys::fromRecoveryKey(credential.text);
        unlock.passphrase = imagePassphrase(keys.bytes);
        SecureWipe::wipe(keys.bytes);
        if (file.outcome == KeyStore::ReadOutcome::ok) {
            const QString &uuid = file.metadata.uuid;
            unlock.ownKeyFile = uuid.isEmpty() || sameUuid(inspectHeader(item).uuid, uuid);
        }
        return unlock;
    }
    const QString &password = credential.text;
    if (password.isEmpty())
        throw VaultError::emptyPassword();

    std::optional<HeaderInfo> header;
    const auto headerInfo = [&]() -> const HeaderInfo & {
        if (!header)
            header = inspectHeader(item);
        return *header;
    };
    KeyFileState state = KeyFileState::missing;
    // What refuses the password should the header not open with it either.
    std::optional<RecoveryError> keyFileError;
    if (file.outcome == KeyStore::ReadOutcome::ok) {
        const KeyMetadata &m = file.metadata;
        const bool bound = !m.uuid.isEmpty();
        const HeaderInfo &h = headerInfo();
        if (bound && h.state == HeaderInfo::State::readable && !sameUuid(h.uuid, m.uuid)) {
            state = KeyFileState::foreign;
        } else {
            try {
                QByteArray key = unwrapVaultKey(m, password, item);
                unlock.passphrase = imagePassphrase(key);
                SecureWipe::wipe(key);
                unlock.ownKeyFile = true;
                // A key file that names this image and opens with the
                // password shows the password right: whatever refuses it now
                // is the header's fault.
                unlock.proven = bound;
                if (bound && h.state != HeaderInfo::State::readable) {
                    unlock.wipe();
                    throw VaultError::headerDamaged(h.damage(), !m.header.isEmpty());
                }
                return unlock;
            } catch (const RecoveryError &e) {
                // A bound key file is the item's own: its word is final. One
                // from before key files were bound may be another item's
                // left beside this one, which the header can tell.
                if (bound && e.code() == RecoveryError::Code::wrongPassword)
                    throw;
                keyFileError = e;
                state = e.code() == RecoveryError::Code::wrongPassword ? KeyFileState::foreign
                        : !m.isKnownKind()                             ? KeyFileState::unknownKind
                                                                       : KeyFileState::damaged;
            }
        }
    } else if (file.outcome != KeyStore::ReadOutcome::fileUnreadable || pathExists(KeyStore::keyFilePath(item))) {
        state = KeyFileState::damaged;
    }

    // Without a key file of its own, the item's header decides.
    const HeaderInfo &h = headerInfo();
    if (h.state != HeaderInfo::State::readable || !h.passwordSlot) {
        // An item made before its header held the password: as ever, the
        // password itself is tried as the image's passphrase.
        if (keyFileError)
            throw *keyFileError;
        unlock.passphrase = password;
        return unlock;
    }
    QByteArray input = secretLines({password});
    const SecureWipe::Guard wipeInput(input);
    ProcessResult result = runImageTool({QStringLiteral("checkpass"), QStringLiteral("-stdinpass"),
                                         QStringLiteral("-keyslot"), QStringLiteral("password"),
                                         QStringLiteral("-plist"), absolutePath(item)},
                                        input, ProcessRunner::Stop::onRequest);
    const SecureWipe::Guard wipeOutput(result.stdoutBytes);
    if (result.stopped && result.exitCode != 0)
        throw VaultError::cancelled();
    if (result.exitCode == ToolExit::wrongPassphrase) {
        if (keyFileError && keyFileError->code() != RecoveryError::Code::wrongPassword)
            throw *keyFileError;
        throw VaultError::wrongPassword();
    }
    if (result.exitCode == ToolExit::headerRefused)
        throw VaultError::headerDamaged(VaultError::trimmed(toolMessage(result)), !unlock.headerBackup.isEmpty());
    if (result.exitCode != 0)
        throw VaultError::attachFailed(VaultError::trimmed(result.stderrString()));

    const QString vaultPassphrase = plistString(result.stdoutBytes, "vault-passphrase");
    unlock.proven = true;
    if (vaultPassphrase.isEmpty()) {
        // No record to lead back to the vault passphrase (an item whose
        // header gained the password later): the password opens it itself.
        unlock.passphrase = password;
        return unlock;
    }
    const QString uuid = plistString(result.stdoutBytes, "uuid");
    unlock.headerBackup = plistString(result.stdoutBytes, "header-backup");
    if (care == KeyFileCare::restore)
        unlock.note = restoreKeyFile(item, state, file.metadata.uuid, vaultPassphrase, password, uuid,
                                     unlock.headerBackup);
    unlock.passphrase = vaultPassphrase;
    return unlock;
}

void refusedUnlock(const QString &item, const Credential &credential, const ItemUnlock &unlock, Refusal refusal)
{
    const bool repairable = !unlock.headerBackup.isEmpty();
    if (refusal == Refusal::noHeader) {
        if (repairable && (unlock.proven || backupFits(item, unlock)))
            throw VaultError::headerDamaged(QStringLiteral("the file no longer starts with one"), true);
        return;
    }
    if (unlock.proven)
        throw VaultError::headerDamaged(credential.isRecoveryKey()
                                            ? QStringLiteral("the recovery key is right, but the header refuses it")
                                            : QStringLiteral("the password is right, but the header refuses it"),
                                        repairable);
    if (!credential.isRecoveryKey())
        refusedPassphrase(item, credential);
    // A recovery key carries no check of its own: the copy of the header in
    // the key file, or the recovery key's own keyslot, tells a damaged
    // header from a wrong key.
    if (repairable && backupFits(item, unlock))
        throw VaultError::headerDamaged(QStringLiteral("the recovery key is right, but the header refuses it"), true);
    if (inspectHeader(item).recoverySlot) {
        VaultKeys keys = VaultKeys::fromRecoveryKey(credential.text);
        QString canonical = Base32::encodeGrouped(keys.bytes, 4);
        SecureWipe::wipe(keys.bytes);
        QByteArray input = secretLines({canonical});
        SecureWipe::wipe(canonical);
        const SecureWipe::Guard wipeInput(input);
        const ProcessResult result = runImageTool({QStringLiteral("checkpass"), QStringLiteral("-stdinpass"),
                                                   QStringLiteral("-keyslot"), QStringLiteral("recovery"),
                                                   absolutePath(item)},
                                                  input, ProcessRunner::Stop::onRequest);
        if (result.exitCode == 0)
            throw VaultError::headerDamaged(
                QStringLiteral("the recovery key opens its own keyslot, but not the one that opens the volume"),
                repairable);
    }
    throw VaultError::wrongRecoveryKey();
}

bool backupFits(const QString &item, const ItemUnlock &unlock)
{
    QByteArray input = secretLines({unlock.headerBackup, unlock.passphrase});
    const SecureWipe::Guard wipeInput(input);
    const ProcessResult result =
        runImageTool({QStringLiteral("repair"), QStringLiteral("-stdinpass"), QStringLiteral("-check"), absolutePath(item)},
                     input, ProcessRunner::Stop::onRequest);
    return result.exitCode == 0;
}

} // namespace VaultEngine::Support
