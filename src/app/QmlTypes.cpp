#include "QmlTypes.h"

#include "AppInfo.h"
#include "AppSettings.h"
#include "DesktopAppearance.h"
#include "FileChooser.h"
#include "ItemList.h"
#include "OpenRouter.h"
#include "TrackedSmartFolderManager.h"
#include "VaultViewModel.h"

#include <QQmlEngine>
#include <QQuickStyle>

namespace LatchKeep {

namespace {
DesktopAppearance *appearanceInstance = nullptr;
} // namespace

DesktopAppearance *desktopAppearance() { return appearanceInstance; }

void registerQmlTypes()
{
    static bool done = false;
    if (done)
        return;
    done = true;

    // Our own controls name their style (Basic) in their imports; anything
    // Qt Quick Controls draws without one follows the window's palette in
    // Fusion, where the default style leaves parts white.
    QQuickStyle::setStyle(QStringLiteral("Fusion"));

    constexpr const char *uri = "LatchKeep.App";
    qmlRegisterType<VaultViewModel>(uri, 1, 0, "VaultViewModel");
    qmlRegisterType<TrackedSmartFolderManager>(uri, 1, 0, "SmartFolderManager");
    qmlRegisterType<FileChooser>(uri, 1, 0, "FileChooser");
    qmlRegisterUncreatableType<ItemList>(uri, 1, 0, "ItemList", QStringLiteral("The view model owns the items."));
    // The instances outlive every engine, so QML must never delete them.
    static AppSettings *settings = new AppSettings;
    static AppInfo *info = new AppInfo;
    static DesktopAppearance *appearance = new DesktopAppearance;
    appearanceInstance = appearance;
    QQmlEngine::setObjectOwnership(OpenRouter::shared(), QQmlEngine::CppOwnership);
    QQmlEngine::setObjectOwnership(settings, QQmlEngine::CppOwnership);
    QQmlEngine::setObjectOwnership(info, QQmlEngine::CppOwnership);
    QQmlEngine::setObjectOwnership(appearance, QQmlEngine::CppOwnership);
    qmlRegisterSingletonInstance(uri, 1, 0, "OpenRouter", OpenRouter::shared());
    qmlRegisterSingletonInstance(uri, 1, 0, "AppSettings", settings);
    qmlRegisterSingletonInstance(uri, 1, 0, "AppInfo", info);
    qmlRegisterSingletonInstance(uri, 1, 0, "DesktopAppearance", appearance);
}

} // namespace LatchKeep
