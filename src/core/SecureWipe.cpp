#include "SecureWipe.h"

#include <openssl/crypto.h>

namespace SecureWipe {

void wipe(QByteArray &bytes)
{
    // needsDetach() is true for shared buffers and for static (literal) data.
    if (!bytes.isEmpty() && !bytes.data_ptr().needsDetach())
        OPENSSL_cleanse(bytes.data(), size_t(bytes.size()));
    bytes.clear();
}

QString privateCopy(const QString &text)
{
    return text.isEmpty() ? QString() : QString(text.constData(), text.size());
}

void wipe(QString &text)
{
    if (!text.isEmpty() && !text.data_ptr().needsDetach())
        OPENSSL_cleanse(text.data(), size_t(text.size()) * sizeof(QChar));
    text.clear();
}

} // namespace SecureWipe
