#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

// Behind the rename window that the file managers' "Rename…" opens: the
// item and its name as it stands, and the rename itself, which takes the
// hidden key file along (a file manager's own rename would leave it behind).
class ItemRename : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // The item's path; "" is none.
    Q_PROPERTY(QString item READ item WRITE setItem NOTIFY itemChanged FINAL)
    // Its name without ".latchkeep", as the field starts.
    Q_PROPERTY(QString name READ name NOTIFY itemChanged FINAL)
    // Why the last rename was refused; "" after a success or an edit.
    Q_PROPERTY(QString error READ error WRITE setError NOTIFY errorChanged FINAL)
    // Where the item is now, after a rename.
    Q_PROPERTY(QString renamed READ renamed NOTIFY renamedChanged FINAL)

public:
    using QObject::QObject;

    QString item() const { return m_item; }
    void setItem(const QString &item);
    QString name() const;
    QString error() const { return m_error; }
    void setError(const QString &error);
    QString renamed() const { return m_renamed; }

    // True once the item has its new name (and the key file with it).
    Q_INVOKABLE bool rename(const QString &newName);

signals:
    void itemChanged();
    void errorChanged();
    void renamedChanged();

private:
    QString m_item;
    QString m_error;
    QString m_renamed;
};
