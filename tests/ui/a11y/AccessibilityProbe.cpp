// The real application window, brought into one state after another on
// request, for a screen reader's view of it to be checked from outside:
// latchkeep-a11y-probe <fixture dir>. It reads one command a line on
// standard input and answers "ok <command>" once the window has settled:
//   accept                  accept the terms (the gate shows first)
//   mode <lock|open|remove|change|smart|items>
//   state <plain|filled|weak|mismatch|error|success|busy|mounted>
//   sheet <none|recovery|doubleclick|about|guide|quit>
//   quit
// The fixture holds a folder "Holiday Photos" and an item "Taxes.latchkeep".

#include "OpenRouter.h"
#include "../ScreenshotWindow.h"

#include <QDir>
#include <QApplication>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QSocketNotifier>
#include <QtQml/qqmlextensionplugin.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <unistd.h>

// Drives the real main window from a line protocol on standard input, so that an outside program
// can put it into a known state and then inspect it. Commands don't go through clicks or typing:
// they write properties on the view model, the sheets object and the shared OpenRouter, and the
// QML reacts. A socket notifier wakes the event loop for a line, run() applies it, lets the window
// settle and prints the answer. The driver must wait for that answer before it sends the next
// line, because settling processes events inside run() and an early line could start a second
// command within the first.
Q_IMPORT_QML_PLUGIN(LatchKeep_UIPlugin)

namespace {

// The position is the number written to the view model's mode property, so "open" becomes 1 and
// "smart" 4. The order must match the view model's modes and the field list in the state command.
// "items" is absent because it is a separate view, not a mode.
const QStringList modes{QStringLiteral("lock"), QStringLiteral("open"), QStringLiteral("remove"),
                        QStringLiteral("change"), QStringLiteral("smart")};

} // namespace

// Exits with 2 when the fixture argument is missing and 1 when the window can't be loaded.
int main(int argc, char *argv[])
{
    QApplication app(argc, argv); // the window's file choosers are widgets
    // Counted after QApplication has taken out the options it knows, such as -platform, so only
    // the probe's own argument is left.
    if (argc < 2) {
        std::fprintf(stderr, "usage: latchkeep-a11y-probe <fixture dir>\n");
        return 2;
    }
    const QDir fixture(QString::fromLocal8Bit(argv[1]));
    const QString folder = fixture.absoluteFilePath(QStringLiteral("Holiday Photos"));
    const QString item = fixture.absoluteFilePath(QStringLiteral("Taxes.latchkeep"));

    // Declared after app, so the engine and its window are destroyed first.
    QQmlApplicationEngine engine;
    QQuickWindow *window = ScreenshotWindow::load(engine);
    if (!window)
        return 1;
    ScreenshotWindow::settle(300);

    // Looked up afresh on each call: content is null until the terms are accepted, so a pointer
    // taken at startup would stay null. Until then mode, state and sheet are answered with
    // "unknown".
    const auto content = [&] { return window->property("content").value<QObject *>(); };
    const auto child = [&](const char *name) {
        QObject *view = content();
        return view ? view->property(name).value<QObject *>() : nullptr;
    };

    // Everything a command sets, undone before the next state.
    const auto reset = [&](QObject *vm) {
        // The sheets' flags and the recovery key are not among these, so an open sheet stays
        // through mode and state until the next sheet command.
        for (const char *name : {"lockFolderURL", "lockPassword", "lockConfirm", "openImageURL", "openPassword",
                                 "openedMountPoint", "removeImageURL", "removePassword", "changeImageURL",
                                 "changeCurrentPassword", "changeNewPassword", "changeNewConfirm",
                                 "smartCreateFolderURL", "smartCreatePassword", "smartCreateConfirm",
                                 "smartActivateURL", "statusMessage", "errorMessage", "successMessage"})
            vm->setProperty(name, QString());
        vm->setProperty("isBusy", false);
        vm->setProperty("hasProgress", false);
    };

    const auto run = [&](const QString &line) -> bool {
        const QString command = line.section(QLatin1Char(' '), 0, 0);
        const QString argument = line.section(QLatin1Char(' '), 1);
        QObject *vm = child("viewModel");
        QObject *sheets = child("sheets");
        if (command == QLatin1String("accept")) {
            // With no gate to be found, this does nothing and still answers "ok".
            if (QObject *gate = window->findChild<QObject *>(QStringLiteral("termsGate")))
                QMetaObject::invokeMethod(gate, "accepted");
        } else if (command == QLatin1String("mode") && vm) {
            reset(vm);
            if (argument == QLatin1String("items")) {
                QMetaObject::invokeMethod(content(), "showItems");
            } else {
                // Leaves the items view, so that the pane of the chosen mode can show.
                content()->setProperty("showingItems", false);
                vm->setProperty("mode", int(modes.indexOf(argument)));
            }
        } else if (command == QLatin1String("state") && vm) {
            reset(vm);
            const int mode = vm->property("mode").toInt();
            // Indexed by mode: 0 gives lockFolderURL, which takes the folder, and 1 to 4 give
            // fields that take the item.
            const QString field = QStringList{"lockFolderURL", "openImageURL", "removeImageURL", "changeImageURL",
                                              "smartActivateURL"}
                                      .value(mode);
            if (argument != QLatin1String("plain"))
                vm->setProperty(field.toLatin1(), mode == 0 ? folder : item);
            // Both states fill the lock fields whatever the mode is, so send "mode lock" first.
            // "abc" twice is weak but equal; "abc" against "abd" differs.
            if (argument == QLatin1String("weak") || argument == QLatin1String("mismatch")) {
                vm->setProperty("lockPassword", "abc");
                vm->setProperty("lockConfirm", argument == QLatin1String("weak") ? "abc" : "abd");
            } else if (argument == QLatin1String("error")) {
                vm->setProperty("errorMessage", "Wrong password: can't open the vault.");
            } else if (argument == QLatin1String("success")) {
                vm->setProperty("successMessage", "Password changed. Use your new password from now on.");
            } else if (argument == QLatin1String("busy")) {
                // No job runs. The fraction and the percentage in the text are set separately and
                // have to agree: 0.42 and 42%.
                vm->setProperty("isBusy", true);
                vm->setProperty("hasProgress", true);
                vm->setProperty("progressFraction", 0.42);
                vm->setProperty("statusMessage", QString::fromUtf8("Copying files\u2026 42%"));
            } else if (argument == QLatin1String("mounted")) {
                // Only the path is set; nothing is mounted there.
                vm->setProperty("openedMountPoint", QDir::homePath() + QStringLiteral("/Vaults/Taxes"));
            }
        } else if (command == QLatin1String("sheet") && sheets && vm) {
            // Each sheet command first closes whatever is open, and "none" stops at that. The
            // pause lets the old sheet go before another opens.
            vm->setProperty("recoveryKeyToShow", QString());
            OpenRouter::shared()->setPendingContainer(QString());
            for (const char *flag : {"showInfo", "showGuide", "showQuit"})
                sheets->setProperty(flag, false);
            ScreenshotWindow::settle(300);
            if (argument == QLatin1String("recovery")) {
                // Set before the key, so that the item is already known when the key changes.
                vm->setProperty("recoveryKeyItem", item);
                vm->setProperty("recoveryKeyToShow", QStringLiteral("K7QM-3XRD-W9TP-2HVB-JN4C-8FYA-ZL6E-QS5U"));
            } else if (argument == QLatin1String("doubleclick")) {
                OpenRouter::shared()->setPendingContainer(item);
            } else if (argument == QLatin1String("about")) {
                sheets->setProperty("showInfo", true);
            } else if (argument == QLatin1String("guide")) {
                sheets->setProperty("showGuide", true);
            } else if (argument == QLatin1String("quit")) {
                sheets->setProperty("showQuit", true);
            }
        } else if (command == QLatin1String("quit")) {
            // The one command that ends the loop; it gets no answer.
            return false;
        } else {
            std::printf("unknown %s\n", qPrintable(line));
            std::fflush(stdout);
            return true;
        }
        ScreenshotWindow::settle(600);
        std::printf("ok %s\n", qPrintable(line));
        // Standard output to a pipe is buffered in blocks, so without the flush the driver would
        // wait for an answer still held here.
        std::fflush(stdout);
        return true;
    };

    std::printf("ready %s\n", qVersion());
    std::fflush(stdout);
    // A line sent between "ready" and this point isn't lost: it waits in the pipe and triggers the
    // notifier once the loop runs.
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        std::string line;
        // End of input also wakes the notifier; getline then fails and the probe quits, so it
        // doesn't outlive a driver that closes the pipe.
        if (!std::getline(std::cin, line) || !run(QString::fromStdString(line).trimmed()))
            app.quit();
    });
    return app.exec();
}
