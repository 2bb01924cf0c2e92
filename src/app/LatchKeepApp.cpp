/*
 * Takes the program from its command line to a running event loop. A rename request gets a window
 * of its own; any other start first claims the single-instance role, and only the primary goes on
 * to load the main window. Items from this launch and those handed over by later ones both end in
 * OpenRouter::route(). answerCommandLine() and hasDisplay() work on the raw argc and argv, so they
 * need no QGuiApplication, while run() is given one.
 */
#include "LatchKeepApp.h"

#include "AppInfo.h"
#include "OpenRouter.h"
#include "QmlTypes.h"
#include "SignalQuit.h"
#include "SingleInstance.h"
#include "TrackedSmartFolderManager.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QIcon>
#include <QQmlApplicationEngine>
#include <QUrl>
#include <QWindow>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace LatchKeepApp {

namespace {

// Shown only when the executable was built without the UI module.
const char *placeholderQml = R"(
import QtQuick
import QtQuick.Window
Window {
    width: 480; height: 320; visible: true
    color: "#15171c"
    Text { anchors.centerIn: parent; color: "#e6e8ee"; text: "LatchKeep"; font.pixelSize: 22 }
}
)";

void setWindowIcon()
{
    // A missing or unreadable icon leaves the platform's default, silently.
    if (!QFile::exists(AppInfo::iconResource))
        return;
    const QIcon icon(AppInfo::iconResource);
    if (!icon.isNull())
        QGuiApplication::setWindowIcon(icon);
}

void titleWindows(QQmlApplicationEngine &engine)
{
    // Root objects exist only after a load, and one that is not a window is passed over.
    for (QObject *root : engine.rootObjects()) {
        if (auto *window = qobject_cast<QWindow *>(root); window && window->title() != windowTitle)
            window->setTitle(windowTitle);
    }
}

} // namespace

// Comes first in run(), since settings objects made later find their storage through these names.
void nameApplication()
{
    QCoreApplication::setOrganizationName(QStringLiteral("LatchKeep"));
    QCoreApplication::setApplicationName(QStringLiteral("LatchKeep"));
    QCoreApplication::setApplicationVersion(QStringLiteral(LATCHKEEP_VERSION_SHORT));
    QGuiApplication::setApplicationDisplayName(windowTitle);
    // Lets Wayland compositors match the window with latchkeep.desktop and its icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("latchkeep"));
}

QStringList openedItems(const QStringList &arguments, const QString &workingDirectory)
{
    QStringList items;
    const QDir base(workingDirectory);
    for (const QString &argument : arguments) {
        // An empty argument would otherwise resolve to the working directory itself and count as
        // an opened folder.
        if (argument.isEmpty())
            continue;
        const QString path = argument.startsWith(QLatin1String("file:")) ? QUrl(argument).toLocalFile() : argument;
        // A bare "file:" has no local path and is dropped. With the working directory /home/u,
        // "a/../b.latchkeep" becomes /home/u/b.latchkeep.
        if (!path.isEmpty())
            items.append(QDir::cleanPath(base.absoluteFilePath(path)));
    }
    return items;
}

std::optional<QString> renameRequest(const QStringList &arguments, const QString &workingDirectory)
{
    // The arguments come without the program name. "--rename" with no item, or with two, is no
    // rename request and falls through to the normal start.
    if (arguments.size() != 2 || arguments.first() != QLatin1String("--rename"))
        return std::nullopt;
    const QStringList item = openedItems(arguments.mid(1), workingDirectory);
    if (item.isEmpty())
        return std::nullopt;
    return item.first();
}

std::optional<int> answerCommandLine(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument(argv[i]);
        // What follows "--" is an item, even if it is spelled like an option.
        if (argument == "--")
            break;
        if (argument == "-h" || argument == "--help") {
            std::fputs(helpText, stdout);
            // Flushing here makes a failed write, such as to a full disk, show in the exit status.
            return std::fflush(stdout) == 0 ? 0 : 1;
        }
        if (argument == "--version") {
            std::fputs("latchkeep " LATCHKEEP_VERSION "\n", stdout);
            return std::fflush(stdout) == 0 ? 0 : 1;
        }
    }
    return std::nullopt;
}

bool hasDisplay(int argc, char **argv)
{
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char *value = std::getenv(name);
        // A variable that is set but empty counts as unset.
        if (value && *value)
            return true;
    }
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument(argv[i]);
        if (argument == "-platform" || argument == "--platform" || argument.starts_with("-platform=") ||
            argument.starts_with("--platform="))
            return true;
    }
    return false;
}

void raiseWindows()
{
    for (QWindow *window : QGuiApplication::topLevelWindows()) {
        if (!window->isVisible())
            continue;
        // Clears only the minimized flag, so a window that was also maximized comes back
        // maximized.
        if (window->windowStates() & Qt::WindowMinimized)
            window->setWindowStates(window->windowStates() & ~Qt::WindowMinimized);
        window->raise();
        window->requestActivate();
    }
}

int run(QGuiApplication &app, const QUrl &uiRoot)
{
    nameApplication();
    // A rename from the file manager is a window of its own, beside the
    // main window if one is open: nothing to hand over to it.
    if (const std::optional<QString> item = renameRequest(app.arguments().mid(1), QDir::currentPath());
        item && !uiRoot.isEmpty()) {
        setWindowIcon();
        QQmlApplicationEngine engine;
        // Initial properties reach only objects created afterwards, so this has to precede load().
        engine.setInitialProperties({{QStringLiteral("item"), *item}});
        engine.load(uiRoot.resolved(QUrl(QStringLiteral("rename/RenameWindow.qml"))));
        if (engine.rootObjects().isEmpty()) {
            std::fprintf(stderr, "latchkeep: the window could not be loaded.\n");
            return 1;
        }
        return app.exec();
    }
    const QStringList items = openedItems(app.arguments().mid(1), QDir::currentPath());

    // Declared before the engine and so destroyed after it: the lock and socket last until the QML
    // objects are gone.
    SingleInstance instance(SingleInstance::defaultDirectory());
    // Can block for up to ten seconds while a running instance is asked to take the items.
    switch (instance.start(items)) {
    case SingleInstance::Role::handedOver:
        return 0;
    case SingleInstance::Role::failed:
        std::fprintf(stderr, "latchkeep: %s\n", qPrintable(instance.problem()));
        return 1;
    case SingleInstance::Role::primary:
        if (!instance.problem().isEmpty())
            std::fprintf(stderr, "latchkeep: %s Later launches will open a second window.\n",
                         qPrintable(instance.problem()));
        break;
    }

    setWindowIcon();
    LatchKeep::registerQmlTypes();

    OpenRouter *router = OpenRouter::shared();
    // route() only queues its changes, so the pending item or folder is set once events are
    // processed, not during this call.
    router->route(items);
    // Connections are served from the event loop, so none can be missed before these two lines.
    QObject::connect(&instance, &SingleInstance::itemsReceived, router, &OpenRouter::route);
    QObject::connect(&instance, &SingleInstance::activationRequested, &app, &raiseWindows);

    // Termination signals become a normal quit, so aboutToQuit closes the
    // open smart folders; the end of the desktop session is told directly.
    SignalQuit::install();
    QObject::connect(&app, &QGuiApplication::commitDataRequest, &app, [] {
        for (SmartFolderManager *manager : TrackedSmartFolderManager::live())
            manager->handleEndOfSession();
    });

    QQmlApplicationEngine engine;
    if (uiRoot.isEmpty())
        engine.loadData(placeholderQml);
    else
        engine.load(uiRoot);
    // load() returns nothing, so an empty root list is the sign of failure; going on would leave a
    // process with no window to close.
    if (engine.rootObjects().isEmpty()) {
        std::fprintf(stderr, "latchkeep: the window could not be loaded.\n");
        return 1;
    }
    titleWindows(engine);
    return app.exec();
}

} // namespace LatchKeepApp
