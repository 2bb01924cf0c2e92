// Renders the application's window in a set of states and saves each as a
// PNG: latchkeep-ui-screens <output dir> <fixture dir>. The window is the
// real one (Main.qml with the real view model and manager); only the state
// is set from here, through the view model's own properties. The fixture
// directory holds a folder "Holiday Photos" and an item "Taxes 2025.latchkeep"
// to choose, and a folder "Dropbox/Travel Notes" that a stand-in Dropbox syncs.
// The first picture is the window's very first frame, before anything has had
// time to settle: what a user sees as it opens.

#include "OpenRouter.h"
#include "ScreenshotWindow.h"

#include <QDir>
#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>

#include <cstdio>
#include <functional>

// Each picture goes through the same cycle: the old state is cleared, the shot sets its
// properties, the event loop runs for a while, and the window is grabbed and saved. A single
// window and view model serve the whole run, so a shot would show what an earlier one left if the
// clearing missed a property. The first frame must be grabbed before anything else runs events.
// Failed saves are counted and become the exit code at the end, so one bad picture doesn't stop
// the rest.
Q_IMPORT_QML_PLUGIN(LatchKeep_UIPlugin)

namespace {

// name becomes the start of the file name, so two shots may not share one. setUp runs once for
// each window size the shot is taken at, and has to give the same state every time.
struct Shot {
    QString name;
    std::function<void(QObject *vm)> setUp;
};

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv); // the window's file choosers are widgets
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
    int failures = 0;
    const auto save = [&](const QImage &image, const QString &name) {
        if (!ScreenshotWindow::save(image, out, name, "latchkeep-ui-screens"))
            ++failures;
    };
    ScreenshotWindow::setScheme(QStringLiteral("dark"));
    save(ScreenshotWindow::firstFrame(window), QStringLiteral("first-layout-920x640"));
    ScreenshotWindow::settle(400);
    QObject *content = window->property("content").value<QObject *>();
    if (!content) {
        std::fprintf(stderr, "latchkeep-ui-screens: the working window is not shown (terms not accepted?)\n");
        return 1;
    }
    QObject *vm = content->property("viewModel").value<QObject *>();
    QObject *manager = content->property("manager").value<QObject *>();
    QObject *sheets = content->property("sheets").value<QObject *>();

    const auto mode = [](QObject *model, const char *raw) {
        static const QStringList raws{"lock", "open", "remove", "change", "smart"};
        model->setProperty("mode", int(raws.indexOf(QLatin1String(raw))));
    };
    const auto reset = [&](QObject *model) {
        for (const char *name : {"lockFolderURL", "lockPassword", "lockConfirm", "openImageURL", "openPassword",
                                 "openRecoveryKey", "openedMountPoint", "removeImageURL", "removePassword",
                                 "changeImageURL", "changeCurrentPassword", "changeNewPassword", "changeNewConfirm",
                                 "smartCreateFolderURL", "smartCreatePassword", "smartCreateConfirm",
                                 "smartActivateURL", "statusMessage", "errorMessage",
                                 "successMessage"})
            model->setProperty(name, QString());
        for (const char *name : {"openUseRecovery", "removeUseRecovery", "changeUseRecovery", "isBusy", "hasProgress"})
            model->setProperty(name, false);
        QMetaObject::invokeMethod(manager, "clearMessages");
    };

    // The items of the fixture's items folder, listed as the user used them;
    // the command line opened two of them, and one has gone missing.
    const QString itemsDir = fixture.absoluteFilePath(QStringLiteral("items"));
    const auto listItems = [&](QObject *model, bool full) {
        QObject *items = model->property("items").value<QObject *>();
        while (items->property("count").toInt() > 0) {
            QVariantMap first;
            QMetaObject::invokeMethod(items, "get", Q_RETURN_ARG(QVariantMap, first), Q_ARG(int, 0));
            QMetaObject::invokeMethod(items, "forget", Q_ARG(QString, first.value(QStringLiteral("path")).toString()));
        }
        QMetaObject::invokeMethod(items, "refresh");
        if (!full)
            return;
        for (const char *name : {"Old Drafts", "Letters", "Family Photos", "Tax Returns"})
            QMetaObject::invokeMethod(items, "note",
                                      Q_ARG(QString, itemsDir + QLatin1Char('/') + QLatin1String(name) +
                                                         QStringLiteral(".latchkeep")));
        QMetaObject::invokeMethod(items, "refresh");
    };
    const auto showItems = [&](bool shown) { content->setProperty("showingItems", shown); };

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
             m->setProperty("successMessage", "Opened. Work in the folder, then close it to lock it again.");
         }},
        {"remove", [&](QObject *m) {
             mode(m, "remove");
             m->setProperty("removeImageURL", item);
             m->setProperty("removeUseRecovery", true);
         }},
        {"change", [&](QObject *m) { mode(m, "change"); }},
        {"change-filled", [&](QObject *m) {
             mode(m, "change");
             m->setProperty("changeImageURL", item);
             m->setProperty("changeCurrentPassword", "old secret");
             m->setProperty("changeNewPassword", "new secret");
             m->setProperty("changeNewConfirm", "new secret");
         }},
        {"lock-mismatch", [&](QObject *m) {
             mode(m, "lock");
             m->setProperty("lockFolderURL", folder);
             m->setProperty("lockPassword", "correct horse");
             m->setProperty("lockConfirm", "correct hose");
         }},
        {"smart", [&](QObject *m) { mode(m, "smart"); }},
        {"smart-create-filled", [&](QObject *m) {
             mode(m, "smart");
             m->setProperty("smartCreateFolderURL", folder);
             m->setProperty("smartCreatePassword", "correct horse");
             m->setProperty("smartCreateConfirm", "correct horse");
         }},
        // A double-click whose opening fails: the window turns to the smart
        // pane and scrolls the manager's error into view.
        {"smart-error-in-view", [&](QObject *m) {
             mode(m, "lock");
             OpenRouter::shared()->setPendingContainer(item);
             ScreenshotWindow::settle(300);
             sheets->setProperty("doubleClickPassword", QStringLiteral("not the password"));
             QMetaObject::invokeMethod(sheets, "confirmDoubleClickOpen");
             ScreenshotWindow::settleUntil([&] { return !manager->property("isBusy").toBool(); }, 20000);
         }},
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
        {"items-empty", [&](QObject *m) {
             listItems(m, false);
             showItems(true);
         }},
        {"items-full", [&](QObject *m) {
             listItems(m, true);
             showItems(true);
         }},
        {"success", [&](QObject *m) {
             mode(m, "lock");
             m->setProperty("successMessage", "Locked. The protected item is at:\n" + fixture.absoluteFilePath("Holiday Photos.latchkeep"));
         }},
    };

    // Every state dark and light, at the first size and the smallest; on a
    // wide screen the content keeps a readable width, centred.
    const QStringList wideShots{QStringLiteral("lock-filled"), QStringLiteral("smart-error-in-view")};
    for (const QString &scheme : {QStringLiteral("dark"), QStringLiteral("light")}) {
        ScreenshotWindow::setScheme(scheme);
        QList<QSize> sizes = ScreenshotWindow::sizes();
        sizes.append(QSize(1400, 860));
        for (const QSize size : sizes) {
            window->resize(size);
            for (const Shot &shot : shots) {
                if (size.width() > 1000 && !wideShots.contains(shot.name))
                    continue;
                reset(vm);
                showItems(false);
                shot.setUp(vm);
                ScreenshotWindow::settle(600); // animations, scrolling, fonts and the drop zone's size count
                save(window->grabWindow(),
                     QStringLiteral("%1-%2-%3x%4").arg(shot.name, scheme).arg(size.width()).arg(size.height()));
            }
        }
    }
    reset(vm);
    return failures == 0 ? 0 : 1;
}
