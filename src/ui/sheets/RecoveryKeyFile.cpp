/*
 * Writes a recovery key to a text file and puts texts on the clipboard, secrets for a limited
 * time. For a file, a name is proposed from the item, then save checks the chosen location and
 * hands it to write, whose exceptions it turns into a message. A secret on the clipboard starts a
 * timer that clears it later, provided it is still there.
 */
#include "RecoveryKeyFile.h"

#include "SecureWipe.h"

#include <QClipboard>
#include <QCryptographicHash>
#include <QMimeData>
#include <QTimer>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QSaveFile>

// "/home/me/Tax.latchkeep" gives "LatchKeep-recovery-key-Tax.txt"; when nothing is left of the
// name, the dash goes too.
QString RecoveryKeyFile::proposedFileName(const QString &item)
{
    const QString prefix = QStringLiteral("LatchKeep-recovery-key");
    const QString suffix = QStringLiteral(".txt");
    QString name = QFileInfo(item).fileName();
    if (name.endsWith(QLatin1String(".latchkeep"), Qt::CaseInsensitive))
        name.chop(int(qstrlen(".latchkeep")));
    name.removeIf([](QChar c) { return c.category() == QChar::Other_Control || c == QLatin1Char('/'); });
    name = name.trimmed();
    // Room left in a file name's 255 bytes, cut between whole characters.
    const qsizetype room = 255 - (prefix.toUtf8().size() + 1 + suffix.toUtf8().size());
    // The fixed parts take 27 bytes, which leaves 228 for the name: 100 characters of three bytes
    // each are cut to 76. A character outside the basic plane is two QChars, so its remaining half
    // goes as well.
    while (name.toUtf8().size() > room) {
        name.chop(1);
        if (!name.isEmpty() && name.back().isHighSurrogate())
            name.chop(1);
    }
    // The cut may have left a space at the end.
    name = name.trimmed();
    return name.isEmpty() ? prefix + suffix : prefix + QLatin1Char('-') + name + suffix;
}

QUrl RecoveryKeyFile::proposedLocation(const QString &item)
{
    return QUrl::fromLocalFile(QDir::home().filePath(proposedFileName(item)));
}

QByteArray RecoveryKeyFile::contents(const QString &key)
{
    QString text = QStringLiteral("LatchKeep \u2014 recovery key\n\n") + key
        + QStringLiteral("\n\nKeep this safe. It's the only way back in if you forget your password.\n");
    // The bytes returned still hold the key, and wiping them is up to the caller.
    QByteArray bytes = text.toUtf8();
    SecureWipe::wipe(text);
    return bytes;
}

void RecoveryKeyFile::write(const QString &key, const QString &path)
{
    const auto fail = [&path](const QString &reason) {
        throw WriteError(QStringLiteral("Couldn't save the recovery key to \u201c%1\u201d: %2")
                             .arg(QFileInfo(path).fileName(), reason)
                             .toStdString());
    };
    if (QFileInfo(path).isDir())
        fail(QStringLiteral("a folder has that name."));

    QSaveFile file(path);
    // Where no temporary file can be made beside the target, fail rather than
    // truncate an existing key file in place and risk leaving half of it.
    file.setDirectWriteFallback(false);
    if (!file.open(QIODevice::WriteOnly))
        fail(file.errorString());
    // Set on the temporary file before it takes the name, so the key is never
    // readable by others, not even for a moment, and a wider mode of a file it
    // replaces is not kept.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);

    QByteArray bytes = contents(key);
    const bool written = file.write(bytes) == bytes.size();
    // Wiped before the result is looked at, so a failed write leaves this buffer cleared too.
    SecureWipe::wipe(bytes);
    if (!written) {
        // Taken first, because cancelling sets an error text of its own.
        const QString reason = file.errorString();
        file.cancelWriting();
        fail(reason);
    }
    // Only now does the file take its name; until then an earlier file there is untouched.
    if (!file.commit())
        fail(file.errorString());
}

// Returns "" on success, otherwise the text to show.
QString RecoveryKeyFile::save(const QString &key, const QUrl &location) const
{
    if (!location.isLocalFile())
        return QStringLiteral("Couldn't save the recovery key: choose a location on this computer.");
    try {
        write(key, location.toLocalFile());
        return {};
    } catch (const WriteError &error) {
        return QString::fromStdString(error.what());
    }
}

void Clipboard::setText(const QString &text) const
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(text);
}

void Clipboard::setSecret(const QString &text)
{
    auto *data = new QMimeData;
    data->setText(text);
    data->setData(secretHint, QByteArrayLiteral("secret"));
    QClipboard *clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setMimeData(data);
    // The timer keeps only a digest, so the secret itself doesn't wait in memory with it.
    const QByteArray digest = QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256);
    QTimer::singleShot(m_secretLifetime, this, [this, digest] { clearSecret(digest); });
}

void Clipboard::clearSecret(const QByteArray &digest) const
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    // Something else copied in the meantime has another digest and stays.
    if (QCryptographicHash::hash(clipboard->text().toUtf8(), QCryptographicHash::Sha256) == digest)
        clipboard->clear();
}

void Clipboard::setSecretLifetime(int ms)
{
    if (ms == m_secretLifetime)
        return;
    // Timers already running keep the time they were started with.
    m_secretLifetime = ms;
    emit secretLifetimeChanged();
}

QString Clipboard::text() const
{
    return QGuiApplication::clipboard()->text();
}
