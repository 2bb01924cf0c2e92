#pragma once

// The window's file and folder choosers. Qt Widgets' QFileDialog: the
// desktop's own dialog where it offers one (the XDG portal's, or GTK's,
// through the platform theme), and otherwise Qt's widget dialog, which keeps
// the file name typed for a save while the user moves between folders,
// saves on Enter, says "Choose" on a folder chooser and shows what each file
// takes on its disk (an item is a sparse file far smaller than its nominal
// size). Every chooser starts in the folder it is given: the chosen item's,
// or the home folder.

#include <QFileDialog>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>

class QWindow;

class FileChooser : public QObject {
    Q_OBJECT

public:
    enum class Kind { Folder, File, Save };
    Q_ENUM(Kind)

    // A chooser is up.
    Q_PROPERTY(bool visible READ isVisible NOTIFY visibleChanged FINAL)
    // What the one up, or the last one, was opened with.
    Q_PROPERTY(QString title READ title NOTIFY visibleChanged FINAL)
    Q_PROPERTY(Kind kind READ kind NOTIFY visibleChanged FINAL)
    Q_PROPERTY(QUrl startFolder READ startFolder NOTIFY visibleChanged FINAL)
    Q_PROPERTY(QString proposedName READ proposedName NOTIFY visibleChanged FINAL)

    explicit FileChooser(QObject *parent = nullptr);
    ~FileChooser() override;

    bool isVisible() const;
    QString title() const { return m_title; }
    Kind kind() const { return m_kind; }
    QUrl startFolder() const { return m_startFolder; }
    QString proposedName() const { return m_proposedName; }

    // Shows a chooser, modal over the window that shows `over` (a window or
    // an item in one). nameFilters as Qt's ("LatchKeep items (*.latchkeep)");
    // proposedName for a save. The answer comes as accepted() or rejected().
    Q_INVOKABLE void open(FileChooser::Kind kind, const QString &title, const QUrl &startFolder,
                          const QStringList &nameFilters = {}, const QString &proposedName = {},
                          QObject *over = nullptr);
    Q_INVOKABLE void reject();
    // The chooser ends as if the user had chosen location (for tests, and
    // for callers that already know the answer).
    Q_INVOKABLE void accept(const QUrl &location);

    // The dialog up, for tests; null when none.
    QFileDialog *dialog() const { return m_dialog; }

signals:
    void accepted(const QUrl &location);
    void rejected();
    void visibleChanged();

private:
    void finish(int result);

    QPointer<QFileDialog> m_dialog;
    QString m_title;
    Kind m_kind = Kind::File;
    QUrl m_startFolder;
    QString m_proposedName;
};
