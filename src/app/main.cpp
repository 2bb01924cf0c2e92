#include "DialogIntegration.h"
#include "LatchKeepApp.h"

#include "CoreDumps.h"
#include "UDisksStack.h"

#include <QGuiApplication>
#include <QUrl>

#include <cstdio>

#ifdef LATCHKEEP_HAVE_UI
#include <QtQml/qqmlextensionplugin.h>
Q_IMPORT_QML_PLUGIN(LatchKeep_UIPlugin)
#endif

int main(int argc, char *argv[])
{
    CoreDumps::disable();
    if (!LatchKeepApp::hasDisplay(argc, argv)) {
        std::fputs(LatchKeepApp::noDisplayText, stderr);
        return 1;
    }
    // The platform theme, and with it the file dialogs, is fixed as the
    // application object is made.
    DialogIntegration::choose();
    QGuiApplication app(argc, argv);
    // Items open at the kernel's speed where the desktop allows it.
    UDisksStack udisks;
    VaultEngine::setKernelStack(&udisks);
#ifdef LATCHKEEP_HAVE_UI
    const QUrl root(QStringLiteral("qrc:/LatchKeep/UI/Main.qml"));
#else
    const QUrl root;
#endif
    return LatchKeepApp::run(app, root);
}
