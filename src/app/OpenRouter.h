#pragma once

// Carries an item or a folder opened from outside (command line, file
// manager, a second launch) to the main window. One instance for the whole
// process, changed only on the main thread.

#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>

class OpenRouter : public QObject {
    Q_OBJECT
    // The item waiting for the double-click sheet; "" = none. The window sets
    // it back to "" when the sheet is dismissed or confirmed.
    Q_PROPERTY(QString pendingContainer READ pendingContainer WRITE setPendingContainer NOTIFY pendingContainerChanged FINAL)
    // The folder to lock ("Lock with LatchKeep" in a file manager); "" = none.
    // The window takes it into the lock pane and sets it back to "".
    Q_PROPERTY(QString pendingFolder READ pendingFolder WRITE setPendingFolder NOTIFY pendingFolderChanged FINAL)

public:
    static OpenRouter *shared(); // created on first use, lives until exit

    QString pendingContainer() const { return m_pendingContainer; }
    void setPendingContainer(const QString &path);
    QString pendingFolder() const { return m_pendingFolder; }
    void setPendingFolder(const QString &path);

    // The first entry whose lower-cased extension is "latchkeep" and that is
    // no folder. Entries may be paths or "file:" URLs; the result is a local path.
    static std::optional<QString> firstContainer(const QStringList &items);
    // The first entry that is an existing folder, whatever its name.
    static std::optional<QString> firstFolder(const QStringList &items);

    // Opened items, in the order given: the first item ends up pending, and
    // the first folder too (a later one replaces each); others are ignored
    // silently. Safe from any thread; the router changes on the main thread.
    Q_INVOKABLE void route(const QStringList &items);

signals:
    void pendingContainerChanged();
    void pendingFolderChanged();

private:
    explicit OpenRouter(QObject *parent = nullptr);
    QString m_pendingContainer;
    QString m_pendingFolder;
};
