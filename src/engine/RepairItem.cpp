// Rebuilding an item's damaged header from the copy its key file keeps.

#include "VaultEngine.h"

#include "EngineSupport.h"
#include "KeyStore.h"
#include "OperationLock.h"
#include "SecureWipe.h"

#include <QFileInfo>

namespace VaultEngine {

using namespace Support;

namespace {

// Whether the header opens as it should with the vault passphrase, and
// with the password in its own keyslot when there is one.
bool headerSound(const QString &item, const HeaderInfo &header, const QString &vault, const Credential &credential)
{
    // Hands the secret to the tool on standard input, so it doesn't appear among the arguments,
    // and wipes the line when the call ends. Only exit code 0 counts as opening; every other code,
    // whatever its cause, counts as a refusal.
    const auto opens = [&](const QString &keyslot, const QString &secret) {
        QByteArray line = passphraseLine(secret);
        const SecureWipe::Guard wipeLine(line);
        return runImageTool({QStringLiteral("checkpass"), QStringLiteral("-stdinpass"), QStringLiteral("-keyslot"),
                             keyslot, absolutePath(item)},
                            line, ProcessRunner::Stop::onRequest)
                   .exitCode == 0;
    };
    // An unreadable header is unsound without running the tool, and the password's keyslot is
    // tried only once the vault's has opened.
    if (header.state != HeaderInfo::State::readable || !opens(QStringLiteral("vault"), vault))
        return false;
    // With a recovery key no password is known to try, so the vault keyslot alone decides.
    return credential.isRecoveryKey() || !header.passwordSlot || opens(QStringLiteral("password"), credential.text);
}

} // namespace

// Gets the vault key from the credential first, tests the header with it, and starts the rebuild
// only when that test fails. A default result means that nothing was written.
RepairResult repairItem(const QString &itemPath, const Credential &credential)
{
    const QString item = absolutePath(itemPath);
    const OperationLock busy = OperationLock::forItem(item);
    if (!pathExists(item))
        throw missingPathError(item);
    if (!credential.isRecoveryKey() && credential.text.isEmpty())
        throw VaultError::emptyPassword();

    const QString keyFile = KeyStore::keyFilePath(item);
    const KeyStore::ReadResult file = KeyStore::read(item);
    const HeaderInfo header = inspectHeader(item);
    const bool haveFile = file.outcome == KeyStore::ReadOutcome::ok;
    // Both identifiers must be known to be compared. With a damaged header this check is passed
    // over, and a foreign copy is left for the tool to report as backupMismatch.
    if (haveFile && !file.metadata.uuid.isEmpty() && header.state == HeaderInfo::State::readable &&
        file.metadata.uuid.compare(header.uuid, Qt::CaseInsensitive) != 0)
        throw RecoveryError(RecoveryError::Code::metadataCorrupt, keyFile,
                            QStringLiteral("belongs to another item, so it holds no copy of this one's header"));

    // The vault passphrase: the recovery key is the vault key; a password
    // opens it from the key file.
    QByteArray vaultKey;
    // A recovery key needs no key file to get this far, but a rebuild does: the copy of the header
    // comes from there.
    if (credential.isRecoveryKey()) {
        vaultKey = VaultKeys::fromRecoveryKey(credential.text).bytes;
    } else if (haveFile) {
        vaultKey = unwrapVaultKey(file.metadata, credential.text, item);
    } else if (header.state == HeaderInfo::State::readable && header.passwordSlot) {
        // Without a key file, the header's own password keyslot gives the
        // way in, and so the header still works: open it as usual.
        ItemUnlock unlock = unlockItem(item, credential, KeyFileCare::leave);
        unlock.wipe();
        return {};
    } else {
        throw VaultError::headerDamaged(header.damage(), false);
    }
    // Wipes on every way out, the throws below included; the two strings made from the key need
    // their own wipe.
    const SecureWipe::Guard wipeKey(vaultKey);
    QString vault = imagePassphrase(vaultKey);
    QString recoveryKey = Base32::encodeGrouped(vaultKey, 4);
    struct Wipe {
        QString &a, &b;
        ~Wipe()
        {
            SecureWipe::wipe(a);
            SecureWipe::wipe(b);
        }
    } wipe{vault, recoveryKey};

    if (headerSound(item, header, vault, credential))
        return {};
    // A readable header gets here too, when one of its keyslots refuses its secret.
    if (!haveFile || file.metadata.header.isEmpty())
        throw VaultError::headerDamaged(header.state == HeaderInfo::State::readable
                                            ? QStringLiteral("it refuses the key its key file holds")
                                            : header.damage(),
                                        false);

    RepairResult result;
    // Swaps the ending: "a.lkkeys" gives "a.lkhead". The cut goes by length alone, so it relies on
    // the key file's name ending in ".lkkeys".
    result.keptHeader = keyFile.chopped(QStringLiteral(".lkkeys").size()) + QStringLiteral(".lkhead");
    result.passwordKeyslotDropped = credential.isRecoveryKey();
    // The order is fixed; an unknown password leaves an empty string in its place, so that the
    // recovery key stays fourth.
    QByteArray input = secretLines(
        {file.metadata.header, vault, credential.isRecoveryKey() ? QString() : credential.text, recoveryKey});
    const SecureWipe::Guard wipeInput(input);
    const ProcessResult repaired =
        runImageTool({QStringLiteral("repair"), QStringLiteral("-stdinpass"), QStringLiteral("-saveheader"),
                      result.keptHeader, item},
                     input);
    switch (repaired.exitCode) {
    case 0:
        break;
    // The same exit code blames different things: a recovery key came from the user, whereas a
    // password's vault key came out of the key file that also holds the copy.
    case ToolExit::wrongPassphrase:
        if (credential.isRecoveryKey())
            throw VaultError::wrongRecoveryKey();
        throw RecoveryError(RecoveryError::Code::metadataCorrupt, keyFile,
                            QStringLiteral("holds a copy of the header that its own key doesn't open"));
    case ToolExit::backupMismatch:
        throw RecoveryError(RecoveryError::Code::metadataCorrupt, keyFile,
                            QStringLiteral("holds a copy of another item's header"));
    case ToolExit::alreadyAttached:
        throw VaultError::itemOpen(QFileInfo(item).fileName());
    // The message promises an untouched header, so an exit code that can follow a write needs its
    // own case above.
    default:
        throw VaultError::headerWriteFailed(QStringLiteral("The header is as it was.\n") +
                                            VaultError::trimmed(repaired.stderrString()));
    }
    result.repaired = true;
    return result;
}

} // namespace VaultEngine
