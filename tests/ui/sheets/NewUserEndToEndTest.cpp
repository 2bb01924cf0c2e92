// A new user's first session with the real application window, the real
// engine, latchkeep-image and FUSE: the terms gate, accepting it, locking a
// folder, saving the recovery key from its sheet, opening and closing the
// item, opening it in place from a double-click, and removing the password
// with the saved key. The folder must come
// back exactly as it was.

#include "LatchKeepApp.h"
#include "FileChooser.h"

#include <QLineEdit>
#include "OpenRouter.h"
#include "QmlTypes.h"
#include "VaultViewModel.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QApplication>
#include <QGuiApplication>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include <sys/stat.h>

// One long test walks through the session, and each step starts from what the last one left on
// disk: locking turns the folder into an item and a key file, opening mounts the item, and
// removing the password brings the folder back. A snapshot taken before the lock is compared
// twice, once with the item mounted in place and once at the end. Controls are found by object
// name and driven with mouse and key events, while results are read from properties, the disk and
// the mount table. The environment is redirected before the application object exists, and the
// cleanup unmounts whatever a failed step left.
Q_IMPORT_QML_PLUGIN(LatchKeep_UIPlugin)

namespace {

// Upper limit for steps that wait for the engine or a mount. The waits end as soon as their
// condition holds; those without a limit of their own use Qt Test's five seconds.
constexpr int toolTimeoutMs = 120000;

// What a folder holds, to tell "back as it was" from "roughly back".
QStringList snapshot(const QString &root)
{
    QStringList lines;
    // Hidden brings in the dot files, and System brings in entries such as dangling links, which
    // would otherwise be left out.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        // lstat gives a link's own mode rather than its target's. With the file type included, a
        // plain file with mode 0600 reads mode=100600.
        struct stat st {};
        ::lstat(QFile::encodeName(path).constData(), &st);
        QString line = QDir(root).relativeFilePath(path) + QStringLiteral(" mode=%1").arg(st.st_mode, 0, 8);
        // Links are tested first because isFile follows them. symLinkTarget gives an absolute
        // path, so two snapshots match only when the folder stands at the same place both times.
        if (info.isSymLink()) {
            line += " -> " + info.symLinkTarget();
        } else if (info.isFile()) {
            QFile file(path);
            file.open(QIODevice::ReadOnly);
            // Times count in whole seconds and for files alone; a folder's line holds just its
            // name and mode.
            line += QStringLiteral(" size=%1 mtime=%2 sha=%3")
                        .arg(info.size())
                        .arg(qint64(st.st_mtime))
                        .arg(QString::fromLatin1(QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex()));
        }
        lines << line;
    }
    // The iterator promises no order, and two file systems may list the same folder differently.
    lines.sort();
    return lines;
}

QStringList mountsUnder(const QString &root)
{
    QStringList found;
    QFile table(QStringLiteral("/proc/self/mountinfo"));
    if (!table.open(QIODevice::ReadOnly))
        return found;
    for (const QByteArray &line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        // The fifth field is the mount point; this also skips the empty piece after the last line
        // feed.
        if (fields.size() < 5)
            continue;
        QByteArray point = fields[4];
        // The kernel writes these characters as octal escapes. The backslash has to be decoded
        // last: a folder really named a\040 is listed as a\134040, and decoding \134 first would
        // leave \040 to be turned into a space.
        point.replace("\\040", " ").replace("\\011", "\t").replace("\\012", "\n").replace("\\134", "\\");
        const QString path = QString::fromUtf8(point);
        // The slash keeps out root itself and neighbours whose names merely begin the same way.
        if (path.startsWith(root + "/"))
            found << path;
    }
    return found;
}

// Every item, wherever it hangs: declared children and visual children.
QQuickItem *findItem(QObject *root, const QString &name)
{
    if (!root)
        return nullptr;
    // An invisible item is passed over, but its children are still searched. The first match in
    // depth-first order wins, so a name used in several panes needs a narrower root.
    if (auto *item = qobject_cast<QQuickItem *>(root); item && root->objectName() == name && item->isVisible())
        return item;
    QList<QObject *> next = root->children();
    // A visual child can have a different QObject parent, as the content of a popup does, so both
    // lists are followed. The contains check avoids searching a child twice.
    if (auto *item = qobject_cast<QQuickItem *>(root))
        for (QQuickItem *child : item->childItems())
            if (!next.contains(child))
                next << child;
    for (QObject *child : next)
        if (QQuickItem *found = findItem(child, name))
            return found;
    return nullptr;
}

} // namespace

class NewUserEndToEndTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QString m_home;
    // Held by pointer so that the cleanup can destroy the window before it unmounts anything.
    // m_window belongs to this engine and is not to be used after that.
    std::unique_ptr<QQmlApplicationEngine> m_engine;
    QQuickWindow *m_window = nullptr;

    QQuickItem *item(QObject *scope, const QString &name)
    {
        QQuickItem *found = nullptr;
        // Sheets and panes appear with a short animation.
        [&] { QTRY_VERIFY_WITH_TIMEOUT((found = findItem(scope, name)) != nullptr, 5000); }();
        if (!found)
            qWarning("no visible item %s", qPrintable(name));
        return found;
    }
    void click(QQuickItem *target)
    {
        QVERIFY(target);
        QTRY_VERIFY(target->isEnabled());
        const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(m_window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    }
    // Types into an LKField the way a user does: click it, then the keys.
    void type(QQuickItem *field, const QString &text)
    {
        QVERIFY(field);
        auto *input = field->property("input").value<QQuickItem *>();
        QVERIFY(input);
        // The keys go to the window the desktop made active. Qt 6.8's
        // offscreen platform says the window is active without giving it
        // the focus until it is asked for (as a user's click on a real
        // desktop asks), and a closed sheet leaves it so.
        m_window->requestActivate();
        QTRY_VERIFY(m_window->contentItem()->hasActiveFocus());
        click(input);
        QTRY_VERIFY(input->hasActiveFocus());
        for (const QChar c : text)
            QTest::keyClick(m_window, c.toLatin1());
    }
    QQuickItem *field(QObject *scope, const QString &unlockName, const char *fieldName)
    {
        QQuickItem *group = item(scope, unlockName);
        return group ? findItem(group, QString::fromLatin1(fieldName)) : nullptr;
    }

public:
    // Before the application object exists, so nothing of the real user's is
    // ever looked at.
    NewUserEndToEndTest()
    {
        m_home = m_dir.filePath("home");
        QDir().mkpath(m_home + "/Documents");
        QDir().mkpath(m_home + "/runtime");
        // The runtime directory must be open to its owner alone.
        QFile::setPermissions(m_home + "/runtime", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        qputenv("HOME", m_home.toUtf8());
        qputenv("XDG_CONFIG_HOME", (m_home + "/.config").toUtf8());
        qputenv("XDG_CACHE_HOME", (m_home + "/.cache").toUtf8());
        qputenv("XDG_DATA_HOME", (m_home + "/.local/share").toUtf8());
        qputenv("XDG_DOCUMENTS_DIR", (m_home + "/Documents").toUtf8());
        qputenv("XDG_RUNTIME_DIR", (m_home + "/runtime").toUtf8());
    }

private slots:
    // Qt Test runs this first and skips the test when it fails. Without FUSE the run counts as
    // failed, not skipped.
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QVERIFY2(QFileInfo::exists("/dev/fuse"), "FUSE is needed");
        // The name comes before any use of QSettings without arguments, which finds its file by
        // it, and the types before Main.qml is loaded.
        LatchKeepApp::nameApplication();
        LatchKeep::registerQmlTypes();
    }

    void cleanupTestCase()
    {
        // The window and its models go first, so nothing in them still works with a volume while
        // it is being unmounted.
        m_engine.reset();
        // A failure half-way must not leave a volume or its helper behind.
        const QString tool = QCoreApplication::applicationDirPath() + "/latchkeep-image";
        // First the tool's own detach, for volumes outside the runtime directory.
        for (const QString &point : mountsUnder(m_dir.path()))
            if (!point.startsWith(m_home + "/runtime/"))
                QProcess::execute(tool, {"detach", "-force", point});
        // The table is read again, so this handles what is left, now with the runtime directory
        // included. With -z a mount goes even while something still uses it.
        for (const QString &point : mountsUnder(m_dir.path()))
            QProcess::execute("fusermount3", {"-u", "-z", point});
        QVERIFY2(mountsUnder(m_dir.path()).isEmpty(), qPrintable(mountsUnder(m_dir.path()).join(", ")));
    }

    void firstSession()
    {
        // The folder a new user wants to protect.
        const QString parent = m_dir.filePath("work");
        const QString folder = parent + "/Holiday Photos";
        QDir().mkpath(folder + "/Day 1/.thumbs");
        for (const auto &[name, size] : {std::pair{"Day 1/beach.jpg", 300000}, {"Day 1/.thumbs/beach.jpg", 2000},
                                         {"notes.txt", 12}, {".hidden-settings", 1}, {"empty.bin", 0}}) {
            QFile file(folder + "/" + name);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QByteArray bytes(size, '\0');
            for (int i = 0; i < size; ++i)
                bytes[i] = char((i * 131 + size) & 0xff);
            file.write(bytes);
        }
        QVERIFY(QFile::link("notes.txt", folder + "/notes link"));
        QFile::setPermissions(folder + "/notes.txt", QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        const QStringList before = snapshot(folder);

        m_engine = std::make_unique<QQmlApplicationEngine>();
        m_engine->addImportPath(QStringLiteral("qrc:/"));
        m_engine->load(QUrl(QStringLiteral("qrc:/LatchKeep/UI/Main.qml")));
        QVERIFY(!m_engine->rootObjects().isEmpty());
        m_window = qobject_cast<QQuickWindow *>(m_engine->rootObjects().first());
        QVERIFY(m_window);
        QVERIFY(QTest::qWaitForWindowExposed(m_window));

        // First start: the gate, and nothing of the working window yet.
        QQuickItem *gate = item(m_window, "termsGate");
        QVERIFY(gate);
        QCOMPARE(m_window->property("content").value<QObject *>(), nullptr);
        click(item(gate, "agreeCheck"));
        click(item(gate, "agreeButton"));
        QTRY_VERIFY(m_window->property("content").value<QObject *>() != nullptr);
        QCOMPARE(QSettings().value("latchkeep.acceptedTermsVersion").toString(), QStringLiteral("2"));

        QObject *content = m_window->property("content").value<QObject *>();
        QObject *vm = content->property("viewModel").value<QObject *>();
        QObject *sheets = content->property("sheets").value<QObject *>();
        QVERIFY(vm && sheets);

        // Lock. The folder arrives the way a picker or a drop hands it over.
        vm->setProperty("lockFolderURL", QUrl::fromLocalFile(folder).toString());
        type(item(content, "lockPasswordField"), "tide pool 42");
        type(item(content, "lockConfirmField"), "tide pool 42");
        click(item(content, "lockButton"));

        // The recovery key, shown once.
        auto *keySheet = sheets->property("recoveryKeySheet").value<QObject *>();
        QTRY_VERIFY_WITH_TIMEOUT(keySheet->property("opened").toBool(), toolTimeoutMs);
        QVERIFY2(vm->property("errorMessage").toString().isEmpty(), qPrintable(vm->property("errorMessage").toString()));
        auto *keyContent = keySheet->property("contentItem").value<QQuickItem *>();
        const QString key = item(keyContent, "keyText")->property("text").toString();
        QVERIFY2(QRegularExpression("^([A-Z2-7]{4}-){7}[A-Z2-7]{4}$").match(key).hasMatch(), qPrintable(key));
        QVERIFY(!QFileInfo::exists(folder));
        QVERIFY(QFileInfo(parent + "/Holiday Photos.latchkeep").isFile());
        QVERIFY(QFileInfo::exists(parent + "/.Holiday Photos.latchkeep.lkkeys"));

        // Saved through the save dialog, at the place it proposes.
        click(item(keyContent, "saveButton"));
        auto *chooser = qobject_cast<FileChooser *>(sheets->property("saveChooser").value<QObject *>());
        QVERIFY(chooser);
        QTRY_VERIFY(chooser->isVisible());
        // The user takes the proposed name with Enter.
        auto *name = chooser->dialog()->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        QVERIFY(name);
        QCOMPARE(chooser->proposedName(), QStringLiteral("LatchKeep-recovery-key-Holiday Photos.txt"));
        QCOMPARE(name->text(), QStringLiteral("LatchKeep-recovery-key-Holiday Photos.txt"));
        QTest::keyClick(name, Qt::Key_Return);
        const QString saved = m_home + "/LatchKeep-recovery-key-Holiday Photos.txt";
        QTRY_VERIFY(QFileInfo::exists(saved));
        QCOMPARE(item(keyContent, "savedToText")->property("text").toString(), "Saved to " + saved);
        QFile savedFile(saved);
        QVERIFY(savedFile.open(QIODevice::ReadOnly));
        QCOMPARE(savedFile.readAll(), ("LatchKeep \xE2\x80\x94 recovery key\n\n" + key.toUtf8()
                                       + "\n\nKeep this safe. It's the only way back in if you forget your password.\n"));

        QVERIFY(!item(keyContent, "continueButton")->isEnabled());
        click(item(keyContent, "savedCheck"));
        click(item(keyContent, "continueButton"));
        QTRY_VERIFY(!keySheet->property("visible").toBool());
        QCOMPARE(vm->property("recoveryKeyToShow").toString(), QString());

        // Open it for work, look inside, close it again.
        click(item(content, "sidebar_open"));
        vm->setProperty("openImageURL", parent + "/Holiday Photos.latchkeep");
        type(field(content, "openUnlock", "passwordField"), "tide pool 42");
        click(item(content, "openButton"));
        QTRY_VERIFY_WITH_TIMEOUT(!vm->property("openedMountPoint").toString().isEmpty(), toolTimeoutMs);
        const QString mounted = vm->property("openedMountPoint").toString();
        QVERIFY2(mountsUnder(m_dir.path()).contains(mounted), qPrintable(mounted));
        QFile inside(mounted + "/notes.txt");
        QVERIFY(inside.open(QIODevice::ReadOnly));
        QCOMPARE(inside.size(), 12);
        inside.close();
        click(item(item(content, "mountedBanner")->parentItem(), "closeButton"));
        // The close is over once the view model is idle again; the volume's
        // own mount may be seen gone a moment before the rest of it.
        QTRY_VERIFY_WITH_TIMEOUT(vm->property("openedMountPoint").toString().isEmpty() && !vm->property("isBusy").toBool(),
                                 toolTimeoutMs);
        QVERIFY(mountsUnder(m_dir.path()).isEmpty());

        // A double-click in the file manager: the item reaches the window, the
        // sheet asks for the password, Return opens it in place.
        QObject *manager = content->property("manager").value<QObject *>();
        QVERIFY(manager);
        OpenRouter::shared()->route({parent + "/Holiday Photos.latchkeep"});
        auto *openSheet = sheets->property("doubleClickSheet").value<QObject *>();
        QTRY_VERIFY(openSheet->property("opened").toBool());
        auto *openContent = openSheet->property("contentItem").value<QQuickItem *>();
        type(item(openContent, "passwordField"), "tide pool 42");
        QTest::keyClick(m_window, Qt::Key_Return);
        QTRY_VERIFY(!openSheet->property("visible").toBool());
        QCOMPARE(OpenRouter::shared()->pendingContainer(), QString());
        QCOMPARE(vm->property("mode").toInt(), int(VaultViewModel::Mode::Smart));
        QTRY_VERIFY_WITH_TIMEOUT(manager->property("active").toList().size() == 1
                                     || !manager->property("errorMessage").toString().isEmpty(),
                                 toolTimeoutMs);
        QVERIFY2(manager->property("errorMessage").toString().isEmpty(),
                 qPrintable(manager->property("errorMessage").toString()));
        QTRY_VERIFY_WITH_TIMEOUT(!manager->property("isBusy").toBool(), toolTimeoutMs);
        QVERIFY(mountsUnder(m_dir.path()).contains(folder));
        // The volume's own housekeeping folder aside, the user's files are all there.
        QCOMPARE(snapshot(folder).filter(QRegularExpression("^(?!lost\\+found)")), before);
        const QString id = manager->property("active").toList().first().toMap().value("id").toString();
        QMetaObject::invokeMethod(manager, "closeNow", Q_ARG(QString, id));
        QTRY_VERIFY_WITH_TIMEOUT(manager->property("active").toList().isEmpty(), toolTimeoutMs);
        QTRY_VERIFY_WITH_TIMEOUT(!manager->property("isBusy").toBool(), toolTimeoutMs);
        QVERIFY(mountsUnder(m_dir.path()).isEmpty());
        QVERIFY(QFileInfo(parent + "/Holiday Photos.latchkeep").isFile());

        // Remove the password with the saved recovery key.
        click(item(content, "sidebar_remove"));
        vm->setProperty("removeImageURL", parent + "/Holiday Photos.latchkeep");
        click(field(content, "removeUnlock", "recoveryCheck"));
        type(field(content, "removeUnlock", "recoveryField"), key);
        click(item(content, "removeButton"));
        QTRY_VERIFY_WITH_TIMEOUT(!vm->property("successMessage").toString().isEmpty()
                                     || !vm->property("errorMessage").toString().isEmpty(),
                                 toolTimeoutMs);
        QVERIFY2(vm->property("errorMessage").toString().isEmpty(), qPrintable(vm->property("errorMessage").toString()));

        QCOMPARE(snapshot(folder), before);
        QVERIFY(!QFileInfo::exists(parent + "/Holiday Photos.latchkeep"));
        QVERIFY(!QFileInfo::exists(parent + "/.Holiday Photos.latchkeep.lkkeys"));
        QVERIFY(mountsUnder(m_dir.path()).isEmpty());
    }
};

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    NewUserEndToEndTest test;
    QApplication app(argc, argv); // the window's file choosers are widgets
    return QTest::qExec(&test, argc, argv);
}

#include "NewUserEndToEndTest.moc"
