#pragma once

// Pieces of the key file's handling that callers may need beyond
// RecoveryKey.h: the error of a failed write and the strict base64 reader.

#include <QByteArray>
#include <QString>

#include <optional>
#include <stdexcept>

// A key file that couldn't be written; what() names the file and the reason.
// Any previous key file is still intact when this is thrown.
class KeyFileError : public std::runtime_error {
public:
    KeyFileError(const QString &path, const QString &reason);
    const QString &path() const { return m_path; }

private:
    QString m_path;
};

namespace StrictBase64 {
// Standard base64 with "=" padding. Anything else fails: characters outside
// the alphabet (white space and line breaks too), missing or misplaced padding.
std::optional<QByteArray> decode(const QString &text);
} // namespace StrictBase64
