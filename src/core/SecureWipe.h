#pragma once

#include <QByteArray>
#include <QString>

// Overwrites secrets in place before they are released. Qt containers are
// implicitly shared, so wiping detaches nothing: it clears the one buffer the
// caller holds and every copy that still shares it.
namespace SecureWipe {
void wipe(QByteArray &bytes);
void wipe(QString &text);

// A QByteArray that wipes itself when it goes out of scope.
class Guard {
public:
    explicit Guard(QByteArray &bytes) : m_bytes(bytes) {}
    ~Guard() { wipe(m_bytes); }
    Guard(const Guard &) = delete;
    Guard &operator=(const Guard &) = delete;

private:
    QByteArray &m_bytes;
};
} // namespace SecureWipe
