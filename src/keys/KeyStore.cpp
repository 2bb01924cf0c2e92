#include "KeyStore.h"

#include "HiddenFiles.h"
#include "RecoveryKey.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

KeyFileError::KeyFileError(const QString &path, const QString &reason)
    : std::runtime_error(QStringLiteral("Couldn't write the key file “%1”: %2").arg(path, reason).toStdString()),
      m_path(path)
{
}

std::optional<QByteArray> StrictBase64::decode(const QString &text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    qsizetype padding = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        const bool inAlphabet = (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9')
            || c == u'+' || c == u'/';
        if (c == u'=') {
            ++padding;
        } else if (!inAlphabet || padding > 0) {
            return std::nullopt; // a foreign character, or data after the padding
        }
    }
    if (padding > 2)
        return std::nullopt;
    return QByteArray::fromBase64(text.toLatin1());
}

namespace {

QString systemReason(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// Members in the order of KeyMetadata. QJsonObject would sort them, and
// though readers accept any order, the file reads best in the record's own.
QByteArray serialise(const KeyMetadata &m)
{
    auto string = [](const QString &s) {
        // A one-element array gives QJsonDocument's escaping without brackets.
        const QByteArray a = QJsonDocument(QJsonArray{s}).toJson(QJsonDocument::Compact);
        return a.mid(1, a.size() - 2);
    };
    QByteArray json = "{\"version\":" + QByteArray::number(m.version) + ",\"kdf\":" + string(m.kdf)
        + ",\"iterations\":" + QByteArray::number(m.iterations) + ",\"salt\":" + string(m.salt)
        + ",\"wrapped\":" + string(m.wrapped);
    if (!m.uuid.isEmpty())
        json += ",\"uuid\":" + string(m.uuid);
    if (!m.header.isEmpty())
        json += ",\"header\":" + string(m.header);
    return json + "}";
}

bool writeAll(int fd, const QByteArray &data)
{
    const char *p = data.constData();
    qsizetype left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        left -= n;
    }
    return true;
}

// Temporary file in the same folder, written, synced, renamed over the key
// file, then the folder synced: after a crash there is either the old file
// or the new one, never a torn one, and the rename itself survives.
void writeDurably(const QString &path, const QByteArray &data)
{
    const QFileInfo info(path);
    const QString dir = info.absolutePath();
    // A short name of its own: the key file's name plus a suffix would pass
    // the file system's limit for an item with a long name.
    QByteArray tmp = QFile::encodeName(dir) + "/.lkkeys-XXXXXX";
    // Mode 0600 from the start; not inherited by tools started meanwhile.
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0)
        throw KeyFileError(path, systemReason(errno));
    // Whatever fails, the temporary goes and the key file stays as it was.
    auto fail = [&](bool stillOpen) {
        const int error = errno;
        if (stillOpen)
            ::close(fd);
        ::unlink(tmp.constData());
        throw KeyFileError(path, systemReason(error));
    };
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0 || !writeAll(fd, data) || ::fsync(fd) != 0)
        fail(true);
    if (::close(fd) != 0)
        fail(false);
    if (::rename(tmp.constData(), QFile::encodeName(path).constData()) != 0)
        fail(false);
    // From here on the new file is the one in effect, so a failure to sync
    // the folder is not reported: the caller would take the old key file for
    // still valid. A folder we may write but not read can't be synced at all.
    const int dirFd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
}

std::optional<qint64> integerMember(const QJsonObject &o, const QString &name)
{
    const QJsonValue v = o.value(name);
    if (!v.isDouble())
        return std::nullopt;
    // toInteger() falls back to its default for fractions and values out of
    // range, so two different defaults tell a real value from a fallback.
    const qint64 a = v.toInteger(0);
    if (a != v.toInteger(1))
        return std::nullopt;
    return a;
}

std::optional<QString> stringMember(const QJsonObject &o, const QString &name)
{
    const QJsonValue v = o.value(name);
    if (!v.isString())
        return std::nullopt;
    return v.toString();
}

} // namespace

QString KeyStore::keyFilePath(const QString &item)
{
    const QString clean = QDir::cleanPath(item);
    const qsizetype slash = clean.lastIndexOf(QLatin1Char('/'));
    const QString name = clean.mid(slash + 1);
    return clean.left(slash + 1) + QLatin1Char('.') + name + QStringLiteral(".lkkeys");
}

void KeyStore::write(const KeyMetadata &metadata, const QString &item)
{
    writeDurably(keyFilePath(item), serialise(metadata));
    setHidden(item, true);
}

void KeyStore::setHidden(const QString &item, bool hidden)
{
    const QString path = keyFilePath(item);
    if (QFileInfo::exists(path))
        HiddenFiles::setHidden(path, hidden);
}

void KeyStore::remove(const QString &item)
{
    const QString path = keyFilePath(item);
    // The folder's .hidden list shouldn't keep naming a file that is gone.
    if (QFile::remove(path))
        HiddenFiles::setHidden(path, false);
}

KeyStore::ReadResult KeyStore::read(const QString &item)
{
    ReadResult result;
    const QString path = keyFilePath(item);
    // Only a regular file is read: a directory fails, and a pipe or device
    // could block the caller or feed it without end.
    if (!QFileInfo(path).isFile()) {
        result.outcome = ReadOutcome::fileUnreadable;
        return result;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        result.outcome = ReadOutcome::fileUnreadable;
        return result;
    }
    // A record is a few hundred bytes; a file of gigabytes (damaged, or put
    // there to harm) is no record and must not be read into memory whole.
    constexpr qint64 largestRecord = 64 * 1024;
    const QByteArray bytes = file.read(largestRecord + 1);
    if (bytes.size() > largestRecord) {
        result.outcome = ReadOutcome::noRecord;
        return result;
    }
    if (file.error() != QFileDevice::NoError) {
        result.outcome = ReadOutcome::fileUnreadable;
        return result;
    }

    result.outcome = ReadOutcome::noRecord;
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject())
        return result;
    const QJsonObject o = doc.object();
    const auto version = integerMember(o, QStringLiteral("version"));
    const auto kdf = stringMember(o, QStringLiteral("kdf"));
    const auto iterations = integerMember(o, QStringLiteral("iterations"));
    const auto salt = stringMember(o, QStringLiteral("salt"));
    const auto wrapped = stringMember(o, QStringLiteral("wrapped"));
    if (!version || !kdf || !iterations || !salt || !wrapped)
        return result;
    // The later members may be absent; present, they are strings like the rest.
    const auto optionalString = [&](const QString &name) -> std::optional<QString> {
        if (!o.contains(name))
            return QString();
        return stringMember(o, name);
    };
    const auto uuid = optionalString(QStringLiteral("uuid"));
    const auto header = optionalString(QStringLiteral("header"));
    if (!uuid || !header)
        return result;
    result.outcome = ReadOutcome::ok;
    result.metadata = KeyMetadata{*version, *kdf, *iterations, *salt, *wrapped, *uuid, *header};
    return result;
}
