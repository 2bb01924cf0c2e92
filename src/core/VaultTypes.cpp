/*
 * Turns the file system choice into tool text and wipes typed credentials.
 */
#include "VaultTypes.h"

#include "SecureWipe.h"

QString filesystemArgument(VaultFilesystem fs)
{
    return fs == VaultFilesystem::hfsPlus ? QStringLiteral("JHFS+") : QStringLiteral("APFS");
}

void VaultEngine::Credential::wipe() { SecureWipe::wipe(text); }
