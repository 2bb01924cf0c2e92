// Renders the application's window in a set of states and saves each as a
// PNG: latchkeep-ui-screens <output dir> <fixture dir>. The window is the
// real one (Main.qml with the real view model and manager); only the state
// is set from here, through the view model's own properties. The fixture
// directory holds a folder "Holiday Photos" and an item "Taxes 2025.latchkeep"
// to choose, and a folder "Dropbox/Travel Notes" that a stand-in Dropbox syncs.

#include "ScreenshotWindow.h"

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>

#include <cstdio>
#include <functional>

Q_IMPORT_QML_PLUGIN(LatchKeep_UIPlugin)

namespace {

struct Shot {
    QString name;
    std::function<void(QObject *vm)> setUp;
};

} // namespace

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: latchkeep-ui-screens <output dir> <fixture dir>\n");
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    const QDir fixture(QString::fromLocal8Bit(argv[2]));
    const QString folder = fixture.absoluteFilePath(QStringLiteral("Holiday Photos"));
    const QString item = fixture.absoluteFilePath(QStringLiteral("Taxes 2025.latchkeep"));
    const QString syncedFolder = fixture.absoluteFilePath(QStringLiteral("Dropbox/Travel Notes"));
    QDir().mkpath(out.absolutePath());

    QQmlApplicationEngine engine;
    QQuickWindow *window = ScreenshotWindow::load(engine);
    if (!window)
        return 1;
    ScreenshotWindow::settle(400);
    QObject *content = window->property("content").value<QObject *>();
    if (!content) {
        std::fprintf(stderr, "latchkeep-ui-screens: the working window is not shown (terms not accepted?)\n");
        return 1;
    }
    QObject *vm = content->property("viewModel").value<QObject *>();

    const auto mode = [](QObject *model, const char *raw) {
        static const QStringList raws{"lock", "open", "remove", "change", "smart"};
        model->setProperty("mode", int(raws.indexOf(QLatin1String(raw))));
    };
    const auto reset = [&](QObject *model) {
        for (const char *name : {"lockFolderURL", "lockPassword", "lockConfirm", "openImageURL", "openPassword",
                                 "openRecoveryKey", "openedMountPoint", "removeImageURL", "removePassword",
                                 "changeImageURL", "changeCurrentPassword", "changeNewPassword", "changeNewConfirm",
                                 "smartCreateFolderURL", "smartActivateURL", "statusMessage", "errorMessage",
                                 "successMessage"})
            model->setProperty(name, QString());
        for (const char *name : {"openUseRecovery", "removeUseRecovery", "changeUseRecovery", "isBusy", "hasProgress"})
            model->setProperty(name, false);
    };

    const QList<Shot> shots{
        {"lock", [&](QObject *m) { mode(m, "lock"); }},
        {"lock-filled", [&](QObject *m) {
             mode(m, "lock");
             m->setProperty("lockFolderURL", folder);
             m->setProperty("lockPassword", "correct horse");
             m->setProperty("lockConfirm", "correct horse");
         }},
        {"lock-sync", [&](QObject *m) {
             mode(m, "lock");
             m->setProperty("lockFolderURL", syncedFolder);
         }},
        {"open", [&](QObject *m) {
             mode(m, "open");
             m->setProperty("openImageURL", item);
             m->setProperty("openPassword", "secret");
         }},
        {"open-mounted", [&](QObject *m) {
             mode(m, "open");
             m->setProperty("openImageURL", item);
             m->setProperty("openedMountPoint", QDir::homePath() + "/Vaults/Taxes 2025");
             m->setProperty("successMessage", "Opened. The folder is mounted at:\n" + QDir::homePath() + "/Vaults/Taxes 2025");
         }},
        {"remove", [&](QObject *m) {
             mode(m, "remove");
             m->setProperty("removeImageURL", item);
             m->setProperty("removeUseRecovery", true);
         }},
        {"change", [&](QObject *m) { mode(m, "change"); }},
        {"smart", [&](QObject *m) { mode(m, "smart"); }},
        {"busy", [&](QObject *m) {
             mode(m, "lock");
             m->setProperty("lockFolderURL", folder);
             m->setProperty("isBusy", true);
             m->setProperty("hasProgress", true);
             m->setProperty("progressFraction", 0.42);
             m->setProperty("statusMessage", QString::fromUtf8("Copying files\u2026 42%"));
         }},
        {"error", [&](QObject *m) {
             mode(m, "lock");
             m->setProperty("lockFolderURL", folder);
             m->setProperty("errorMessage", "The two passwords don't match.");
         }},
        {"success", [&](QObject *m) {
             mode(m, "lock");
             m->setProperty("successMessage", "Locked. The protected item is at:\n" + fixture.absoluteFilePath("Holiday Photos.latchkeep"));
         }},
    };

    int failures = 0;
    for (const QSize size : {QSize(920, 640), QSize(780, 640)}) {
        window->resize(size);
        for (const Shot &shot : shots) {
            reset(vm);
            shot.setUp(vm);
            ScreenshotWindow::settle(450); // animations, fonts and the drop zone's size count
            const QImage image = window->grabWindow();
            const QString file = out.absoluteFilePath(QStringLiteral("%1-%2x%3.png")
                                                          .arg(shot.name).arg(size.width()).arg(size.height()));
            if (image.isNull() || !image.save(file)) {
                std::fprintf(stderr, "latchkeep-ui-screens: could not save %s\n", qPrintable(file));
                ++failures;
            } else {
                std::printf("%s\n", qPrintable(file));
            }
        }
    }
    reset(vm);
    return failures == 0 ? 0 : 1;
}
