/*
 * Shows one file dialog at a time and reports its end as a single accepted() or rejected(). open()
 * builds, styles and shows the dialog without blocking; the dialog's finished signal leads to
 * finish(), which reads the choice, lets the dialog go and then tells the listeners. accept()
 * bypasses that path and supplies the answer itself. m_dialog is a QPointer, so it turns null
 * whenever the dialog is destroyed, and visibility is read from it.
 */
#include "FileChooser.h"

#include "DesktopAppearance.h"
#include "FileSize.h"
#include "QmlTypes.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QIdentityProxyModel>
#include <QPalette>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStyle>
#include <QStyleFactory>

#include <sys/stat.h>

namespace {

// The size column says what a file takes on its disk, its holes left out:
// an item made for a folder of 600 kB takes 600 kB, whatever room its
// volume was made with.
class OnDiskSizes : public QIdentityProxyModel {
public:
    using QIdentityProxyModel::QIdentityProxyModel;

    // Replaces only the text shown in column 1, the size. Folders, files that stat() can't read
    // and a source that is no QFileSystemModel keep the model's own text.
    QVariant data(const QModelIndex &index, int role) const override
    {
        if (role != Qt::DisplayRole || index.column() != 1)
            return QIdentityProxyModel::data(index, role);
        const auto *files = qobject_cast<const QFileSystemModel *>(sourceModel());
        const QModelIndex source = mapToSource(index);
        if (!files || files->isDir(source))
            return QIdentityProxyModel::data(index, role);
        struct stat st {};
        if (::stat(QFile::encodeName(files->filePath(source)).constData(), &st) != 0)
            return QIdentityProxyModel::data(index, role);
        // st_blocks counts units of 512 bytes whatever the file system's block size: 8 blocks are
        // 4096 bytes, even if the file's nominal size is gigabytes.
        return FileSize::format(qint64(st.st_blocks) * 512);
    }
};

// Fusion draws Qt's own dialog entirely in the palette it is given.
QStyle *fusion()
{
    // Made once and shared by all dialogs, because a widget doesn't own the style it is given. The
    // application object owns it, and null is kept if Fusion can't be made.
    static QStyle *style = [] {
        QStyle *made = QStyleFactory::create(QStringLiteral("Fusion"));
        if (made)
            made->setParent(QCoreApplication::instance());
        return made;
    }();
    return style;
}

// Qt's own dialog in the window's colours; the desktop's own dialogs keep
// the desktop's.
QPalette paletteFor(bool dark)
{
    QPalette palette = fusion() ? fusion()->standardPalette() : QApplication::palette();
    if (!dark)
        return palette;
    const QColor bg(0x0E, 0x10, 0x17), surface(0x17, 0x1A, 0x24), field(0x0F, 0x13, 0x1C), border(0x26, 0x2B, 0x3A),
        text(0xE9, 0xEC, 0xF5), dim(0x9A, 0xA1, 0xB8), accent(0x2F, 0xD9, 0x8A);
    palette.setColor(QPalette::Window, surface);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, field);
    palette.setColor(QPalette::AlternateBase, bg);
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::PlaceholderText, dim);
    palette.setColor(QPalette::Button, field);
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::BrightText, text);
    palette.setColor(QPalette::Highlight, accent);
    palette.setColor(QPalette::HighlightedText, QColor(0x08, 0x13, 0x0D));
    palette.setColor(QPalette::Light, border.lighter(160));
    palette.setColor(QPalette::Midlight, border.lighter(130));
    palette.setColor(QPalette::Mid, border);
    palette.setColor(QPalette::Dark, bg);
    palette.setColor(QPalette::Shadow, Qt::black);
    palette.setColor(QPalette::ToolTipBase, surface);
    palette.setColor(QPalette::ToolTipText, text);
    palette.setColor(QPalette::Link, accent);
    // Must follow the calls above: setColor() without a group sets the disabled group too and
    // would overwrite the dim text.
    for (QPalette::ColorRole role : {QPalette::Text, QPalette::WindowText, QPalette::ButtonText})
        palette.setColor(QPalette::Disabled, role, dim);
    return palette;
}

// Null for a null object, for one that is neither window nor item, and for an item not in a
// window; the dialog then gets no transient parent.
QWindow *windowOf(QObject *over)
{
    if (auto *window = qobject_cast<QWindow *>(over))
        return window;
    if (auto *item = qobject_cast<QQuickItem *>(over))
        return item->window();
    return nullptr;
}

} // namespace

FileChooser::FileChooser(QObject *parent) : QObject(parent) {}

FileChooser::~FileChooser()
{
    // The dialog has no parent widget, so nothing else would delete one still up.
    delete m_dialog;
}

bool FileChooser::isVisible() const { return m_dialog && m_dialog->isVisible(); }

void FileChooser::open(Kind kind, const QString &title, const QUrl &startFolder, const QStringList &nameFilters,
                       const QString &proposedName, QObject *over)
{
    delete m_dialog;
    m_title = title;
    m_kind = kind;
    m_startFolder = startFolder;
    m_proposedName = proposedName;
    // Only a widget application can show one.
    if (!qobject_cast<QApplication *>(QCoreApplication::instance())) {
        qWarning("latchkeep: no file chooser without a QApplication");
        // Emitted before open() returns, so a caller must have connected by then to hear it.
        emit rejected();
        return;
    }
    auto *dialog = new QFileDialog(nullptr, title);
    m_dialog = dialog;
    // finish() and accept() decide when the dialog goes; closing alone must not delete it.
    dialog->setAttribute(Qt::WA_DeleteOnClose, false);
    dialog->setWindowModality(Qt::ApplicationModal);
    if (fusion())
        dialog->setStyle(fusion());
    const DesktopAppearance *appearance = LatchKeep::desktopAppearance();
    dialog->setPalette(paletteFor(appearance && appearance->dark()));
    dialog->setProxyModel(new OnDiskSizes(dialog));
    dialog->setDirectoryUrl(startFolder);
    switch (kind) {
    case Kind::Folder:
        dialog->setFileMode(QFileDialog::Directory);
        dialog->setOption(QFileDialog::ShowDirsOnly);
        dialog->setLabelText(QFileDialog::Accept, QStringLiteral("Choose"));
        break;
    case Kind::File:
        dialog->setFileMode(QFileDialog::ExistingFile);
        dialog->setNameFilters(nameFilters);
        dialog->setLabelText(QFileDialog::Accept, QStringLiteral("Choose"));
        break;
    case Kind::Save:
        dialog->setAcceptMode(QFileDialog::AcceptSave);
        dialog->setFileMode(QFileDialog::AnyFile);
        dialog->setNameFilters(nameFilters);
        // Added when the typed name has no suffix: "notes" is saved as "notes.txt".
        dialog->setDefaultSuffix(QStringLiteral("txt"));
        dialog->setLabelText(QFileDialog::Accept, QStringLiteral("Save"));
        if (!proposedName.isEmpty())
            dialog->selectFile(proposedName);
        break;
    }
    connect(dialog, &QFileDialog::finished, this, &FileChooser::finish);
    // Returns at once. The window handle used below may not exist until the dialog has been shown,
    // hence the order.
    dialog->open();
    // Over the window that asked, as its dialog (a window manager keeps it
    // there, and a portal's dialog is told whose it is).
    if (QWindow *parentWindow = windowOf(over))
        if (QWindow *handle = dialog->windowHandle())
            handle->setTransientParent(parentWindow);
    emit visibleChanged();
}

void FileChooser::finish(int result)
{
    QFileDialog *dialog = m_dialog;
    if (!dialog)
        return;
    const QList<QUrl> chosen = dialog->selectedUrls();
    // The dialog is still emitting finished here, so it can't be deleted directly. Clearing
    // m_dialog before the signals lets a listener call open() again without deleting the emitting
    // dialog.
    dialog->deleteLater();
    m_dialog.clear();
    emit visibleChanged();
    if (result == QDialog::Accepted && !chosen.isEmpty())
        emit accepted(chosen.first());
    else
        emit rejected();
}

void FileChooser::reject()
{
    // Ends in finish() through the finished signal, which emits rejected(); with no dialog up
    // nothing happens.
    if (m_dialog)
        m_dialog->reject();
}

void FileChooser::accept(const QUrl &location)
{
    if (m_dialog) {
        // close() makes the dialog emit finished, and finish() would then report a rejection
        // before the acceptance below.
        disconnect(m_dialog, &QFileDialog::finished, this, &FileChooser::finish);
        m_dialog->close();
        m_dialog->deleteLater();
        m_dialog.clear();
    }
    emit visibleChanged();
    // Emitted even when no dialog was up.
    emit accepted(location);
}
