#pragma once

// The application shell: names the application, keeps one instance per
// user, routes opened items, sets the window icon and title, makes session
// end and termination signals reach the smart folders, and loads the UI.

#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

class QGuiApplication;
class QQmlApplicationEngine;

namespace LatchKeepApp {

inline const QString windowTitle = QStringLiteral("LatchKeep");

// Organisation, application and desktop-file names; the settings live
// under "LatchKeep/LatchKeep".
void nameApplication();

// The command line's arguments as opened items: absolute paths (file: URLs
// are taken as local paths), in order.
QStringList openedItems(const QStringList &arguments, const QString &workingDirectory);

// Whether a window can be shown at all: a display (X11 or Wayland) is named,
// or a platform was chosen (QT_QPA_PLATFORM, -platform). Without one Qt
// aborts while it starts, so main() asks first and says what to do instead.
bool hasDisplay(int argc, char **argv);
inline const char *noDisplayText =
    "latchkeep: there is no display to show the window on (neither DISPLAY nor WAYLAND_DISPLAY is set). "
    "Start LatchKeep from a desktop session, or use latchkeep-cli, which works without one "
    "(latchkeep-cli --help).\n";

// `latchkeep --help` and `latchkeep --version` answer on standard output,
// without a window or a display; the exit status, or nothing for a command
// line that starts the window.
std::optional<int> answerCommandLine(int argc, char **argv);
inline const char *helpText =
    "Usage: latchkeep [FOLDER | ITEM...]\n"
    "       latchkeep --rename ITEM\n"
    "\n"
    "Opens the LatchKeep window, which puts a password on a folder right where it lies.\n"
    "\n"
    "  FOLDER       open the window on the lock pane with this folder chosen\n"
    "  ITEM         offer to open this item (NAME.latchkeep) in place\n"
    "  --rename ITEM  ask for a new name for the item and give it, with its key\n"
    "               file (the file managers' \"Rename…\")\n"
    "\n"
    "A second start hands its folders and items to the window that is open already.\n"
    "Without a display, use latchkeep-cli instead (latchkeep-cli --help).\n"
    "\n"
    "Options:\n"
    "  -h, --help   show this help\n"
    "  --version    show the version\n";

// The item of `latchkeep --rename ITEM` (absolute), when that is what was asked.
std::optional<QString> renameRequest(const QStringList &arguments, const QString &workingDirectory);

// Brings every visible top-level window to the front (a later launch asked).
void raiseWindows();

// The whole application; main() returns its result. uiRoot: the root QML
// file, or empty for the plain window shown when the UI is not built in.
int run(QGuiApplication &app, const QUrl &uiRoot);

} // namespace LatchKeepApp
