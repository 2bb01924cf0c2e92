#include "SecureWipe.h"

#include <openssl/crypto.h>

namespace SecureWipe {

void wipe(QByteArray &bytes)
{
    if (!bytes.isEmpty()) {
        // constData() reaches the shared buffer without detaching it.
        OPENSSL_cleanse(const_cast<char *>(bytes.constData()), size_t(bytes.size()));
    }
    bytes.clear();
}

void wipe(QString &text)
{
    if (!text.isEmpty())
        OPENSSL_cleanse(const_cast<QChar *>(text.constData()), size_t(text.size()) * sizeof(QChar));
    text.clear();
}

} // namespace SecureWipe
