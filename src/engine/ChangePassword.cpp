// A new password for an item, with its data and recovery key as they are.

#include "VaultEngine.h"

#include "EngineSupport.h"
#include "KeyStore.h"
#include "OperationLock.h"
#include "SecureWipe.h"


namespace VaultEngine {

using namespace Support;

namespace {

[[noreturn]] void headerWriteFailed(const ProcessResult &result, const QString &state)
{
    throw VaultError::headerWriteFailed(state + QLatin1Char('\n') + VaultError::trimmed(result.stderrString()));
}

} // namespace

void changePassword(const QString &container, const Credential &current, const QString &newPassword)
{
    if (newPassword.isEmpty())
        throw VaultError::emptyPassword();
    if (newPassword.contains(QLatin1Char('\n')))
        throw VaultError::passwordHasLineBreak();
    // Two changes at once would both report success, and only the last
    // password would work.
    const OperationLock busy = OperationLock::forItem(container);
    // The vault passphrase, through the key file or the header itself.
    ItemUnlock unlock = unlockItem(container, current, KeyFileCare::leave);
    struct Wipe {
        ItemUnlock &unlock;
        ~Wipe() { unlock.wipe(); }
    } wipe{unlock};
    std::optional<QByteArray> vaultKey = StrictBase64::decode(unlock.passphrase);
    if (!vaultKey || vaultKey->size() != 20) {
        if (vaultKey)
            SecureWipe::wipe(*vaultKey);
        // An image made with the password itself as its passphrase keeps no
        // vault key to wrap.
        throw RecoveryError(RecoveryError::Code::metadataMissing, KeyStore::keyFilePath(container));
    }
    const SecureWipe::Guard wipeKey(*vaultKey);
    QString recoveryKey = Base32::encodeGrouped(*vaultKey, 4);
    struct WipeText {
        QString &text;
        ~WipeText() { SecureWipe::wipe(text); }
    } wipeRecovery{recoveryKey};

    // First a keyslot for the new password beside the old ones, then the key
    // file, then the old keyslots go: cut short anywhere, the item opens
    // with the old password or the new one. The header's own check of the
    // vault passphrase is the one a recovery key needs: a base32 key carries
    // no check of its own, so a mistyped letter or another item's key is as
    // well-formed as the right one.
    QByteArray input = secretLines({unlock.passphrase, newPassword, recoveryKey});
    const SecureWipe::Guard wipeInput(input);
    const ProcessResult added =
        runImageTool({QStringLiteral("addpass"), QStringLiteral("-stdinpass"), absolutePath(container)}, input);
    if (added.exitCode != 0) {
        if (!pathExists(container))
            throw missingPathError(container);
        const VaultError refusal = attachRefusal(added);
        if (refusal.code() == VaultError::Code::wrongPassword || refusal.code() == VaultError::Code::headerDamaged)
            throwRefusal(container, current, unlock, refusal);
        headerWriteFailed(added, QStringLiteral("The password is as it was."));
    }
    const QString keyslot = plistString(added.stdoutBytes, "keyslot");

    KeyMetadata metadata = wrapVaultKey(*vaultKey, newPassword);
    metadata.uuid = plistString(added.stdoutBytes, "uuid");
    metadata.header = plistString(added.stdoutBytes, "header-backup");
    QByteArray vaultLine = passphraseLine(unlock.passphrase);
    const SecureWipe::Guard wipeVaultLine(vaultLine);
    try {
        // What stood beside the item that isn't its own key file stays, out
        // of the way.
        if (!unlock.ownKeyFile)
            setAsideKeyFile(container);
        KeyStore::write(metadata, container);
    } catch (...) {
        // The old password stays the only one.
        runImageTool({QStringLiteral("prunepass"), QStringLiteral("-stdinpass"), QStringLiteral("-drop"), keyslot,
                      absolutePath(container)},
                     vaultLine);
        throw;
    }
    const ProcessResult pruned = runImageTool({QStringLiteral("prunepass"), QStringLiteral("-stdinpass"),
                                               QStringLiteral("-keep"), keyslot, absolutePath(container)},
                                              vaultLine);
    if (pruned.exitCode != 0)
        headerWriteFailed(pruned, QStringLiteral("The new password is in place, but the old one still opens the "
                                                 "item's header: change the password once more to remove it."));
}

void checkCredential(const QString &container, const Credential &credential)
{
    ItemUnlock unlock = unlockItem(container, credential, KeyFileCare::leave);
    struct Wipe {
        ItemUnlock &unlock;
        ~Wipe() { unlock.wipe(); }
    } wipe{unlock};
    // The item's own key file and its keyslots prove a password; anything
    // else is asked of the header.
    if (unlock.proven)
        return;
    QByteArray line = passphraseLine(unlock.passphrase);
    const SecureWipe::Guard wipeLine(line);
    const ProcessResult checked = runImageTool(
        {QStringLiteral("checkpass"), QStringLiteral("-stdinpass"), absolutePath(container)}, line,
        ProcessRunner::Stop::onRequest);
    if (checked.exitCode == 0)
        return;
    if (!pathExists(container))
        throw missingPathError(container);
    throwRefusal(container, credential, unlock, attachRefusal(checked));
}

} // namespace VaultEngine
