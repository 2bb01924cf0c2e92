// A new password for an item, with its data and recovery key as they are.

#include "VaultEngine.h"

#include "EngineSupport.h"
#include "OperationLock.h"
#include "SecureWipe.h"

namespace VaultEngine {

using namespace Support;

void changePassword(const QString &container, const Credential &current, const QString &newPassword)
{
    if (newPassword.isEmpty())
        throw VaultError::emptyPassword();
    // Two changes at once would both report success, and only the last
    // password would work.
    const OperationLock busy = OperationLock::forItem(container);
    if (current.isRecoveryKey()) {
        // The image tells whether the key is this item's: a base32 key
        // carries no check of its own, so a mistyped letter or another
        // item's key is as well-formed as the right one.
        QString passphrase = VaultEngine::passphrase(container, current);
        QByteArray line = passphraseLine(passphrase);
        wipeOwned(passphrase);
        const SecureWipe::Guard wipeLine(line);
        const ProcessResult checked =
            runImageTool({QStringLiteral("checkpass"), QStringLiteral("-stdinpass"), absolutePath(container)}, line);
        if (checked.exitCode != 0) {
            if (mentionsWrongPassphrase(checked.stderrString()))
                throw VaultError::wrongRecoveryKey();
            if (!pathExists(container))
                throw missingPathError(container);
            throw VaultError::attachFailed(VaultError::trimmed(checked.stderrString()));
        }
    }
    rewrapKeyFile(container, current, newPassword);
}

} // namespace VaultEngine
