// The window's choosers where the desktop offers no dialog of its own: Qt
// Widgets' file dialog, driven as a user does with the keyboard. The save
// keeps the proposed name while the user moves into a folder, Enter saves,
// the folder chooser says "Choose", sizes are what files take on the disk,
// and each chooser starts where it was told.

#include "AppTestEnv.h"

#include "FileChooser.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTreeView>

#include <memory>

namespace {

QLineEdit *nameField(QFileDialog *dialog) { return dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit")); }

QPushButton *acceptButton(QFileDialog *dialog)
{
    auto *box = dialog->findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"));
    return box ? box->button(box->standardButtons() & QDialogButtonBox::Save ? QDialogButtonBox::Save
                                                                              : QDialogButtonBox::Open)
               : nullptr;
}

// What the detail view shows in its size column for name, once listed.
QString shownSize(QFileDialog *dialog, const QString &name)
{
    auto *view = dialog->findChild<QTreeView *>(QStringLiteral("treeView"));
    if (!view || !view->model())
        return {};
    QAbstractItemModel *model = view->model();
    const QModelIndex root = view->rootIndex();
    for (int row = 0; row < model->rowCount(root); ++row)
        if (model->index(row, 0, root).data().toString() == name)
            return model->index(row, 1, root).data().toString();
    return {};
}

} // namespace

class FileChooserTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void saveKeepsTheNameAndSavesOnEnter();
    void folderChooserSaysChooseAndStartsWhereTold();
    void sizesAreWhatFilesTakeOnTheDisk();

private:
    std::unique_ptr<AppTestEnv> m_env;
    QString m_dir;
};

void FileChooserTest::initTestCase()
{
    m_env = std::make_unique<AppTestEnv>();
    QVERIFY(m_env->isValid());
    m_dir = m_env->root() + QStringLiteral("/places");
    QVERIFY(QDir().mkpath(m_dir + QStringLiteral("/Backups")));
    QVERIFY(QDir().mkpath(m_dir + QStringLiteral("/Photos")));
}

void FileChooserTest::saveKeepsTheNameAndSavesOnEnter()
{
    FileChooser chooser;
    QSignalSpy accepted(&chooser, &FileChooser::accepted);
    const QString proposed = QStringLiteral("LatchKeep-recovery-key-Holiday Photos.txt");
    chooser.open(FileChooser::Kind::Save, QStringLiteral("Save recovery key"), QUrl::fromLocalFile(m_dir),
                 {QStringLiteral("Plain text (*.txt)")}, proposed);
    QFileDialog *dialog = chooser.dialog();
    QVERIFY(dialog);
    QTRY_VERIFY(chooser.isVisible());
    QCOMPARE(QDir(dialog->directory()).absolutePath(), m_dir);
    QLineEdit *name = nameField(dialog);
    QVERIFY(name);
    QCOMPARE(name->text(), proposed);
    QCOMPARE(acceptButton(dialog)->text(), QStringLiteral("Save"));

    // Into a folder with the keyboard: the list has the focus, Enter on
    // "Backups" opens it, and the name typed stays.
    auto *list = dialog->findChild<QAbstractItemView *>(QStringLiteral("listView"));
    QVERIFY(list);
    QTRY_VERIFY(list->model()->rowCount(list->rootIndex()) >= 2);
    QModelIndex backups;
    for (int row = 0; row < list->model()->rowCount(list->rootIndex()); ++row) {
        const QModelIndex index = list->model()->index(row, 0, list->rootIndex());
        if (index.data().toString() == QLatin1String("Backups"))
            backups = index;
    }
    QVERIFY(backups.isValid());
    list->setFocus();
    list->setCurrentIndex(backups);
    QTest::keyClick(list, Qt::Key_Return);
    QTRY_COMPARE(QDir(dialog->directory()).absolutePath(), m_dir + QStringLiteral("/Backups"));
    QCOMPARE(name->text(), proposed);

    // Enter in the name field saves there.
    name->setFocus();
    QTest::keyClick(name, Qt::Key_Return);
    QTRY_COMPARE(accepted.size(), 1);
    QCOMPARE(accepted[0][0].toUrl(), QUrl::fromLocalFile(m_dir + QStringLiteral("/Backups/") + proposed));
    QVERIFY(!chooser.isVisible());
}

void FileChooserTest::folderChooserSaysChooseAndStartsWhereTold()
{
    FileChooser chooser;
    QSignalSpy accepted(&chooser, &FileChooser::accepted);
    QSignalSpy rejected(&chooser, &FileChooser::rejected);
    chooser.open(FileChooser::Kind::Folder, QStringLiteral("Choose the folder to protect"), QUrl::fromLocalFile(m_dir));
    QFileDialog *dialog = chooser.dialog();
    QVERIFY(dialog);
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Choose the folder to protect"));
    QCOMPARE(QDir(dialog->directory()).absolutePath(), m_dir);
    QCOMPARE(acceptButton(dialog)->text(), QStringLiteral("Choose"));
    dialog->selectFile(m_dir + QStringLiteral("/Photos"));
    acceptButton(dialog)->click();
    QTRY_COMPARE(accepted.size(), 1);
    QCOMPARE(accepted[0][0].toUrl(), QUrl::fromLocalFile(m_dir + QStringLiteral("/Photos")));

    // Cancelled: nothing chosen.
    chooser.open(FileChooser::Kind::File, QStringLiteral("Choose a locked item to open"), QUrl::fromLocalFile(m_dir),
                 {QStringLiteral("LatchKeep items (*.latchkeep)"), QStringLiteral("All files (*)")});
    QVERIFY(chooser.dialog());
    QCOMPARE(acceptButton(chooser.dialog())->text(), QStringLiteral("Choose"));
    chooser.reject();
    QTRY_COMPARE(rejected.size(), 1);
    QCOMPARE(accepted.size(), 1);
}

void FileChooserTest::sizesAreWhatFilesTakeOnTheDisk()
{
    // An item as the disk-image tool leaves one: 200 MB nominal, 64 KiB of it
    // written.
    QFile sparse(m_dir + QStringLiteral("/Sparse.latchkeep"));
    QVERIFY(sparse.open(QIODevice::WriteOnly));
    sparse.write(QByteArray(64 * 1024, 'x'));
    QVERIFY(sparse.resize(200LL * 1000 * 1000));
    sparse.close();

    FileChooser chooser;
    chooser.open(FileChooser::Kind::File, QStringLiteral("Choose a locked item to open"), QUrl::fromLocalFile(m_dir),
                 {QStringLiteral("LatchKeep items (*.latchkeep)")});
    QFileDialog *dialog = chooser.dialog();
    QVERIFY(dialog);
    dialog->setViewMode(QFileDialog::Detail);
    QTRY_VERIFY(!shownSize(dialog, QStringLiteral("Sparse.latchkeep")).isEmpty());
    QCOMPARE(shownSize(dialog, QStringLiteral("Sparse.latchkeep")), QStringLiteral("65.5 kB"));
    chooser.reject();
}

QTEST_MAIN(FileChooserTest)

#include "FileChooserTest.moc"
