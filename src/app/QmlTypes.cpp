#include "QmlTypes.h"

#include "AppInfo.h"
#include "AppSettings.h"
#include "OpenRouter.h"
#include "TrackedSmartFolderManager.h"
#include "VaultViewModel.h"

#include <QQmlEngine>

namespace LatchKeep {

void registerQmlTypes()
{
    static bool done = false;
    if (done)
        return;
    done = true;

    constexpr const char *uri = "LatchKeep.App";
    qmlRegisterType<VaultViewModel>(uri, 1, 0, "VaultViewModel");
    qmlRegisterType<TrackedSmartFolderManager>(uri, 1, 0, "SmartFolderManager");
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
