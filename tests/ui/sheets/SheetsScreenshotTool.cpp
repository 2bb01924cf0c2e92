// Renders the terms gate and the four sheets of the real application window
// into PNG files: latchkeep-sheets-screens <output dir> <fixture dir>. Run it
// with settings in which the terms are not yet accepted: the gate comes
// first, then it is accepted the way a user does, and each sheet is brought
// up through the state the window itself watches.

#include "FileChooser.h"
#include "OpenRouter.h"
#include "ScreenshotWindow.h"

#include <QDir>
#include <QFileDialog>
#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QUrl>
#include <QtQml/qqmlextensionplugin.h>

#include <cstdio>
#include <functional>

// Drives the real window through a fixed series of states and saves an image of each. The gate is
// shot first, because the content object with the sheets and view model is looked up only after
// acceptance. A table then pairs image names with functions that switch a state on or off, and the
// loop at the end runs it at two window sizes. Failed saves are counted rather than ending the
// run, and decide the exit code.
Q_IMPORT_QML_PLUGIN(LatchKeep_UIPlugin)

int main(int argc, char *argv[])
{
    QApplication app(argc, argv); // the window's file choosers are widgets
    if (argc < 3) {
        std::fprintf(stderr, "usage: latchkeep-sheets-screens <output dir> <fixture dir>\n");
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    const QDir fixture(QString::fromLocal8Bit(argv[2]));
    QDir().mkpath(out.absolutePath());

    QQmlApplicationEngine engine;
    QQuickWindow *window = ScreenshotWindow::load(engine);
    if (!window)
        return 1;

    int failures = 0;
    const auto shoot = [&](const QString &name) {
        ScreenshotWindow::settle(500);
        if (!ScreenshotWindow::save(window->grabWindow(), out, name, "latchkeep-sheets-screens"))
            ++failures;
    };

    ScreenshotWindow::settle(300);
    QObject *gate = window->findChild<QObject *>(QStringLiteral("termsGate"));
    if (!gate) {
        std::fprintf(stderr, "latchkeep-sheets-screens: no terms gate (terms already accepted?)\n");
        return 1;
    }
    for (const QString &scheme : {QStringLiteral("dark"), QStringLiteral("light")}) {
        ScreenshotWindow::setScheme(scheme);
        window->resize(920, 640);
        gate->setProperty("agreed", false);
        shoot(QStringLiteral("terms-gate-%1-920x640").arg(scheme));
        window->resize(640, 480);
        gate->setProperty("agreed", true);
        shoot(QStringLiteral("terms-gate-agreed-%1-640x480").arg(scheme));
    }
    window->resize(920, 640);
    QMetaObject::invokeMethod(gate, "accepted");
    ScreenshotWindow::settle(300);

    QObject *content = window->property("content").value<QObject *>();
    QObject *sheets = content ? content->property("sheets").value<QObject *>() : nullptr;
    QObject *vm = content ? content->property("viewModel").value<QObject *>() : nullptr;
    if (!sheets || !vm) {
        std::fprintf(stderr, "latchkeep-sheets-screens: accepting the terms did not show the window\n");
        return 1;
    }

    const QString key = QStringLiteral("K7QM-3XRD-W9TP-2HVB-JN4C-8FYA-ZL6E-QS5U");
    const QString item = fixture.absoluteFilePath(QStringLiteral("Holiday Photos.latchkeep"));
    const auto showKey = [&](bool on) {
        vm->setProperty("recoveryKeyItem", on ? item : QString());
        vm->setProperty("recoveryKeyToShow", on ? key : QString());
    };
    auto *saveChooser = qobject_cast<FileChooser *>(sheets->property("saveChooser").value<QObject *>());
    QString suffix; // "-<scheme>-<width>x<height>" of the shot being taken
    const QList<std::pair<QString, std::function<void(bool)>>> shots{
        {"sheet-recovery-key", showKey},
        // After "Save as text file": where the key went.
        {"sheet-recovery-key-saved", [&](bool on) {
             showKey(on);
             if (on) {
                 ScreenshotWindow::settle(300);
                 QMetaObject::invokeMethod(sheets, "writeRecoveryKey", Q_ARG(QVariant, key),
                                           Q_ARG(QVariant, QUrl::fromLocalFile(fixture.absoluteFilePath(
                                                               QStringLiteral("LatchKeep-recovery-key-Holiday Photos.txt")))));
             }
         }},
        // The dialog Qt draws itself where the desktop has none of its own:
        // a window of its own, shot on its own as save-dialog-widget.
        {"save-dialog-fallback", [&](bool on) {
             showKey(on);
             if (on) {
                 ScreenshotWindow::settle(300);
                 QMetaObject::invokeMethod(sheets, "saveRecoveryKey", Q_ARG(QVariant, key));
                 ScreenshotWindow::settle(800);
                 if (saveChooser && saveChooser->dialog())
                     ScreenshotWindow::save(saveChooser->dialog()->grab().toImage(), out,
                                            QStringLiteral("save-dialog-widget") + suffix, "latchkeep-sheets-screens");
             } else if (saveChooser) {
                 saveChooser->reject();
             }
         }},
        {"sheet-double-click", [&](bool on) {
             sheets->setProperty("doubleClickPassword", on ? QStringLiteral("correct horse") : QString());
             OpenRouter::shared()->setPendingContainer(
                 on ? fixture.absoluteFilePath(QStringLiteral("Taxes 2025.latchkeep")) : QString());
         }},
        {"sheet-about", [&](bool on) { sheets->setProperty("showInfo", on); }},
        {"sheet-guide", [&](bool on) { sheets->setProperty("showGuide", on); }},
        {"sheet-quit", [&](bool on) { sheets->setProperty("showQuit", on); }},
    };
    for (const QString &scheme : {QStringLiteral("dark"), QStringLiteral("light")}) {
        ScreenshotWindow::setScheme(scheme);
        for (const QSize size : ScreenshotWindow::sizes()) {
            window->resize(size);
            for (const auto &[name, show] : shots) {
                suffix = QStringLiteral("-%1-%2x%3").arg(scheme).arg(size.width()).arg(size.height());
                show(true);
                shoot(name + suffix);
                show(false);
            }
        }
    }
    ScreenshotWindow::settle(300);
    return failures == 0 ? 0 : 1;
}
