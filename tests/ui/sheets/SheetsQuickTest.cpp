// Runs the Qt Quick tests of the sheets and the terms gate against the real
// LatchKeep.UI module and the application's QML types.

#include "QmlTypes.h"

#include <QByteArray>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QMimeData>
#include <QFile>
#include <QFileInfo>
#include <QQmlContext>
#include <QQmlEngine>
#include <QTemporaryDir>
#include <QUrl>
#include <QtPlugin>
#include <QtQml/qqmlextensionplugin.h>
#include <QtQuickTest/quicktest.h>

// Hosts the QML tests in a process whose home and XDG folders lie in a temporary directory. Setup
// redirects the environment when it is constructed, before Qt Quick Test creates the application,
// then registers the types and hands each engine the "files" object. Through that object the QML
// side makes folders and reads back bytes, text and permissions.
Q_IMPORT_QML_PLUGIN(LatchKeep_UIPlugin)

// File access the QML tests need to look at what the sheets wrote.
class TestFiles : public QObject {
    Q_OBJECT
public:
    explicit TestFiles(const QString &root) : m_root(root) {}

    // A fresh folder for one test; removed with everything at exit.
    Q_INVOKABLE QString makeFolder(const QString &name) const
    {
        const QString path = QDir(m_root).filePath(name);
        QDir(path).removeRecursively();
        QDir().mkpath(path);
        return path;
    }
    Q_INVOKABLE QUrl urlOf(const QString &path) const { return QUrl::fromLocalFile(path); }
    Q_INVOKABLE bool exists(const QString &path) const { return QFileInfo::exists(path); }
    Q_INVOKABLE QString readHex(const QString &path) const
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll().toHex()) : QString();
    }
    Q_INVOKABLE QString readText(const QString &path) const
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
    Q_INVOKABLE QString utf8Hex(const QString &text) const { return QString::fromLatin1(text.toUtf8().toHex()); }
    Q_INVOKABLE int mode(const QString &path) const
    {
        return int(QFile::permissions(path) & (QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                               | QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
                                               | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther));
    }
    Q_INVOKABLE int ownerOnlyMode() const { return int(QFileDevice::ReadOwner | QFileDevice::WriteOwner); }
    // What clipboard managers read to leave the entry out of their history.
    Q_INVOKABLE QString clipboardHint() const
    {
        const QMimeData *data = QGuiApplication::clipboard()->mimeData();
        return data ? QString::fromLatin1(data->data(QStringLiteral("x-kde-passwordManagerHint"))) : QString();
    }

private:
    QString m_root;
};

class Setup : public QObject {
    Q_OBJECT
public:
    Setup()
    {
        // Settings, caches and documents of the run stay in its own folder.
        const QString home = m_home.path();
        qputenv("HOME", home.toUtf8());
        qputenv("XDG_CONFIG_HOME", (home + "/config").toUtf8());
        qputenv("XDG_CACHE_HOME", (home + "/cache").toUtf8());
        qputenv("XDG_DATA_HOME", (home + "/data").toUtf8());
        qputenv("XDG_RUNTIME_DIR", (home + "/runtime").toUtf8());
        QDir().mkpath(home + "/runtime");
        // The XDG rules require a runtime folder that only its owner can access.
        QFile::setPermissions(home + "/runtime", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

public slots:
    void applicationAvailable() { LatchKeep::registerQmlTypes(); }
    void qmlEngineAvailable(QQmlEngine *engine)
    {
        // The module is linked into the program, so its files are found under the resource root.
        engine->addImportPath(QStringLiteral("qrc:/"));
        engine->rootContext()->setContextProperty(QStringLiteral("files"), &m_files);
    }

private:
    QTemporaryDir m_home;
    // Must stay declared after m_home, whose path its initialiser uses.
    TestFiles m_files{m_home.filePath(QStringLiteral("files"))};
};

// A widget application, as the window's is: its file choosers are Qt
// Widgets' dialogs.
int main(int argc, char **argv)
{
    QTEST_SET_MAIN_SOURCE_PATH
    Setup setup;
    QApplication app(argc, argv);
    return quick_test_main_with_setup(argc, argv, "sheets", QUICK_TEST_SOURCE_DIR, &setup);
}

#include "SheetsQuickTest.moc"
