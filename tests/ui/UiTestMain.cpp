// Qt Quick tests of the main window, the panes and the shared components,
// against the real view model and smart-folder manager.

#include "FileSize.h"
#include "QmlTypes.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlFileSelector>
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
        // Nothing of the user's desktop is asked or told (a job ending while
        // the test window is inactive would be announced there).
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
    }

public slots:
    void applicationAvailable() { LatchKeep::registerQmlTypes(); }

    // A small tree to choose and drop: two folders, an item whose extension
    // is in capitals, an image with another extension and a plain file.
    void qmlEngineAvailable(QQmlEngine *engine)
    {
        // As the application's engine does: QML files chosen by selectors,
        // such as those of the Quick Controls style.
        new QQmlFileSelector(engine, engine);
        const QDir root(m_home.filePath(QStringLiteral("fixture")));
        root.mkpath(QStringLiteral("Photos"));
        root.mkpath(QStringLiteral("Music"));
        write(root.filePath(QStringLiteral("Photos/a.jpg")), 1000);
        write(root.filePath(QStringLiteral("Photos/b.jpg")), 500);
        write(root.filePath(QStringLiteral("Taxes.LATCHKEEP")), 2000);
        root.mkpath(QStringLiteral("Single"));
        write(root.filePath(QStringLiteral("Single/only.txt")), 10);
        // An item as the disk-image tool leaves one: a large sparse image of
        // which only the start holds data.
        QFile sparse(root.filePath(QStringLiteral("Sparse.latchkeep")));
        if (sparse.open(QIODevice::WriteOnly)) {
            sparse.write(QByteArray(64 * 1024, 'x'));
            sparse.resize(200LL * 1000 * 1000);
        }
        // The same item chosen through a symbolic link.
        QFile::link(QStringLiteral("Sparse.latchkeep"), root.filePath(QStringLiteral("Linked.latchkeep")));
        write(root.filePath(QStringLiteral("disk.img")), 10);
        write(root.filePath(QStringLiteral("notes.txt")), 10);
        engine->rootContext()->setContextProperty(QStringLiteral("fixtureDir"), root.absolutePath());

        // A folder for the whole lock run, big enough for the copy to report.
        root.mkpath(QStringLiteral("Lock Me/inner"));
        for (int i = 0; i < 6; ++i)
            write(root.filePath(QStringLiteral("Lock Me/part%1.bin").arg(i)), 512 * 1024);
        write(root.filePath(QStringLiteral("Lock Me/inner/.hidden")), 100);
        // One to lock, open and hold open, then quit with; in a folder of its
        // own, so that the pickers' lists above stay as they are.
        root.mkpath(QStringLiteral("quit/Quit Me"));
        write(root.filePath(QStringLiteral("quit/Quit Me/letter.txt")), 100);
        engine->rootContext()->setContextProperty(QStringLiteral("fixture"), this);

        // Items to rename, one with a key file, and a name that is taken:
        // beside the fixture, whose listing the file-dialog tests know.
        const QDir renames(m_home.filePath(QStringLiteral("renames")));
        renames.mkpath(QStringLiteral("."));
        write(renames.filePath(QStringLiteral("Old.latchkeep")), 10);
        write(renames.filePath(QStringLiteral("Taken.latchkeep")), 10);
        write(renames.filePath(QStringLiteral("notes.txt")), 10);
        QFile keyFile(renames.filePath(QStringLiteral(".Old.latchkeep.lkkeys")));
        if (keyFile.open(QIODevice::WriteOnly))
            keyFile.write("{\"version\":1,\"kdf\":\"pbkdf2-sha256\",\"iterations\":1000,\"salt\":\"AAAAAAAAAAAAAAAAAAAAAA==\","
                          "\"wrapped\":\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\"}");
        engine->rootContext()->setContextProperty(QStringLiteral("renameDir"), renames.absolutePath());

        // A folder that a stand-in Syncthing syncs, for the panes' sync warning.
        root.mkpath(QStringLiteral("Synced/Notes"));
        const QString syncthing = qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/syncthing/config.xml");
        QDir().mkpath(QFileInfo(syncthing).path());
        QFile config(syncthing);
        if (config.open(QIODevice::WriteOnly))
            config.write("<configuration><folder id=\"s\" path=\"" + root.filePath(QStringLiteral("Synced")).toUtf8() +
                         "\"/></configuration>");
    }

    // Whether the whole lock run can happen here: FUSE and the disk-image tool.
    Q_INVOKABLE bool canMount() const
    {
        return QFile::exists(QStringLiteral("/dev/fuse"))
            && QFile::exists(QCoreApplication::applicationDirPath() + QStringLiteral("/latchkeep-image"));
    }
    Q_INVOKABLE bool exists(const QString &path) const { return QFileInfo::exists(path); }
    // What du says path takes on its disk, as the window formats sizes.
    Q_INVOKABLE QString diskUsage(const QString &path) const
    {
        QProcess du;
        du.start(QStringLiteral("du"), {QStringLiteral("-s"), QStringLiteral("-B1"), path});
        du.waitForFinished();
        return FileSize::format(QString::fromUtf8(du.readAllStandardOutput()).section(QLatin1Char('\t'), 0, 0).toLongLong());
    }
    Q_INVOKABLE QString homePath() const { return QDir::homePath(); }

    // A real program with its working folder in dir, as a user's editor
    // keeps a volume busy; its pid.
    Q_INVOKABLE qint64 holdOpen(const QString &dir)
    {
        auto *process = new QProcess(this);
        process->setWorkingDirectory(dir);
        process->start(QStringLiteral("sleep"), {QStringLiteral("600")});
        process->waitForStarted();
        m_holders.append(process);
        return process->processId();
    }
    Q_INVOKABLE void release()
    {
        for (QProcess *process : std::as_const(m_holders)) {
            process->kill();
            process->waitForFinished();
            delete process;
        }
        m_holders.clear();
    }

    // Whatever a failed run left mounted inside the test's folder goes, so
    // the folder can be removed and nothing keeps running.
    void cleanupTestCase()
    {
        release();
        QFile table(QStringLiteral("/proc/self/mountinfo"));
        if (!table.open(QIODevice::ReadOnly))
            return;
        const QString base = QDir(m_home.path()).canonicalPath();
        const QList<QByteArray> lines = table.readAll().split('\n');
        for (const QByteArray &line : lines) {
            const QList<QByteArray> fields = line.split(' ');
            if (fields.size() < 5)
                continue;
            QString point = QString::fromUtf8(fields[4]);
            point.replace(QLatin1String("\\040"), QLatin1String(" "));
            if (point.startsWith(base))
                QProcess::execute(QStringLiteral("fusermount3"), {QStringLiteral("-u"), QStringLiteral("-z"), point});
        }
    }

private:
    static void write(const QString &path, qsizetype bytes)
    {
        QFile file(path);
        if (file.open(QIODevice::WriteOnly))
            file.write(QByteArray(bytes, 'x'));
    }

    QTemporaryDir m_home;
    QList<QProcess *> m_holders;
};

// A widget application, as the window's is: its file choosers are Qt
// Widgets' dialogs.
int main(int argc, char **argv)
{
    QTEST_SET_MAIN_SOURCE_PATH
    Setup setup;
    QApplication app(argc, argv);
    return quick_test_main_with_setup(argc, argv, "ui", QUICK_TEST_SOURCE_DIR, &setup);
}

#include "UiTestMain.moc"
