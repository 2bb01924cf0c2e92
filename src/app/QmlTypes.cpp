#include "QmlTypes.h"

#include "AppInfo.h"
#include "AppSettings.h"
#include "ItemList.h"
#include "OpenRouter.h"
#include "TrackedSmartFolderManager.h"
#include "VaultViewModel.h"

#include <QQmlEngine>
#include <QQuickStyle>

namespace LatchKeep {

void registerQmlTypes()
{
    static bool done = false;
    if (done)
        return;
    done = true;

    // Our own controls name their style (Basic) in their imports; the style
    // set here is the one of what Qt draws for us, the file dialogs it falls
    // back on where the desktop has none. Fusion draws those entirely in the
    // window's palette, dark like the rest; the default leaves parts white.
    QQuickStyle::setStyle(QStringLiteral("Fusion"));

    constexpr const char *uri = "LatchKeep.App";
    qmlRegisterType<VaultViewModel>(uri, 1, 0, "VaultViewModel");
    qmlRegisterType<TrackedSmartFolderManager>(uri, 1, 0, "SmartFolderManager");
    qmlRegisterUncreatableType<ItemList>(uri, 1, 0, "ItemList", QStringLiteral("The view model owns the items."));
    // The instances outlive every engine, so QML must never delete them.
    static AppSettings *settings = new AppSettings;
    static AppInfo *info = new AppInfo;
    QQmlEngine::setObjectOwnership(OpenRouter::shared(), QQmlEngine::CppOwnership);
    QQmlEngine::setObjectOwnership(settings, QQmlEngine::CppOwnership);
    QQmlEngine::setObjectOwnership(info, QQmlEngine::CppOwnership);
    qmlRegisterSingletonInstance(uri, 1, 0, "OpenRouter", OpenRouter::shared());
    qmlRegisterSingletonInstance(uri, 1, 0, "AppSettings", settings);
    qmlRegisterSingletonInstance(uri, 1, 0, "AppInfo", info);
}

} // namespace LatchKeep
