#pragma once

#include <QByteArray>
#include <QString>

// Overwrites secrets in place before they are released. Only a buffer this
// object alone owns is overwritten: a shared buffer still belongs to another
// holder (which wipes it when it lets go), and the text of a literal lives in
// read-only memory, so those are only released.
namespace SecureWipe {
void wipe(QByteArray &bytes);
void wipe(QString &text);

// A copy of a secret in a buffer of its own, so that wiping it later can
// never reach a caller's string (or a read-only literal) that shared one.
QString privateCopy(const QString &text);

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
