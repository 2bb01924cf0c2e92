// Qt Quick tests of the main window, the panes and the shared components,
// against the real view model and smart-folder manager.

#include "QmlTypes.h"

#include <QDir>
#include <QFile>
#include <QQmlContext>
#include <QQmlEngine>
#include <QTemporaryDir>
#include <QtQml/qqmlextensionplugin.h>
#include <QtQuickTest/quicktest.h>

#include <cstdlib>

Q_IMPORT_QML_PLUGIN(LatchKeep_UIPlugin)

class Setup : public QObject {
    Q_OBJECT

public:
    Setup()
    {
        // The manager reads and writes the user's settings and the tools use
        // the runtime directory: both go to a private folder, never the
        // user's own.
        for (const char *dir : {"HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
            const QString path = m_home.filePath(QString::fromLatin1(dir));
            QDir().mkpath(path);
            QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
            qputenv(dir, path.toLocal8Bit());
        }
    }

public slots:
    void applicationAvailable() { LatchKeep::registerQmlTypes(); }

    // A small tree to choose and drop: two folders, an item whose extension
    // is in capitals, an image with another extension and a plain file.
    void qmlEngineAvailable(QQmlEngine *engine)
    {
        const QDir root(m_home.filePath(QStringLiteral("fixture")));
        root.mkpath(QStringLiteral("Photos"));
        root.mkpath(QStringLiteral("Music"));
        write(root.filePath(QStringLiteral("Photos/a.jpg")), 1000);
        write(root.filePath(QStringLiteral("Photos/b.jpg")), 500);
        write(root.filePath(QStringLiteral("Taxes.LATCHKEEP")), 2000);
        write(root.filePath(QStringLiteral("disk.img")), 10);
        write(root.filePath(QStringLiteral("notes.txt")), 10);
        engine->rootContext()->setContextProperty(QStringLiteral("fixtureDir"), root.absolutePath());
    }

private:
    static void write(const QString &path, qsizetype bytes)
    {
        QFile file(path);
        if (file.open(QIODevice::WriteOnly))
            file.write(QByteArray(bytes, 'x'));
    }

    QTemporaryDir m_home;
};

QUICK_TEST_MAIN_WITH_SETUP(ui, Setup)

#include "UiTestMain.moc"
