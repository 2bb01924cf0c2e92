#pragma once

#include <QObject>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <stdexcept>

// The recovery key as a text file the user keeps. The key is shown once, so
// the file is the user's only lasting copy: it is written whole or not at all,
// and readable by its owner alone.
class RecoveryKeyFile : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    // A failed write; what() is the text shown in the sheet.
    class WriteError : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    using QObject::QObject;

    // The name the save dialog proposes: "LatchKeep-recovery-key-<name>.txt"
    // for the item "<name>.latchkeep", so that keys of several items don't
    // pass for one another; "LatchKeep-recovery-key.txt" without an item.
    // The item's name loses its control characters and is cut, between
    // whole characters, to fit the 255 bytes a file name may have.
    Q_INVOKABLE static QString proposedFileName(const QString &item = {});
    // Where it proposes to save: that name in the home folder. Not beside
    // the item: the key belongs somewhere other than the drive it opens.
    Q_INVOKABLE static QUrl proposedLocation(const QString &item = {});

    // Header, empty line, key, empty line, reminder, each ending in a line
    // feed; UTF-8 without a byte-order mark.
    static QByteArray contents(const QString &key);

    // Replaces any file at path atomically, mode 0600. Throws WriteError.
    static void write(const QString &key, const QString &path);

    // For QML: writes to a local file location and returns an empty text on
    // success, otherwise the reason.
    Q_INVOKABLE QString save(const QString &key, const QUrl &location) const;
};

// The general clipboard, for "Copy key".
class Clipboard : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    // How long a secret stays on the clipboard, in milliseconds.
    Q_PROPERTY(int secretLifetime READ secretLifetime WRITE setSecretLifetime NOTIFY secretLifetimeChanged FINAL)

public:
    static constexpr int defaultSecretLifetime = 60000;
    // The format clipboard managers (Klipper, and the GNOME and other
    // histories that follow it) read to leave an entry out of their history.
    static inline const QString secretHint = QStringLiteral("x-kde-passwordManagerHint");

    using QObject::QObject;
    Q_INVOKABLE void setText(const QString &text) const;
    // A secret (the recovery key): marked for clipboard managers to skip,
    // and taken off again after secretLifetime unless something else was
    // copied meanwhile. Only a digest of it is kept for that comparison.
    Q_INVOKABLE void setSecret(const QString &text);
    Q_INVOKABLE QString text() const;

    int secretLifetime() const { return m_secretLifetime; }
    void setSecretLifetime(int ms);

signals:
    void secretLifetimeChanged();

private:
    void clearSecret(const QByteArray &digest) const;

    int m_secretLifetime = defaultSecretLifetime;
};
