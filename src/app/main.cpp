#include "DialogIntegration.h"
#include "LatchKeepApp.h"

#include "CoreDumps.h"
#include "UDisksStack.h"
#include "UDisksWatcher.h"
#include "VaultEngine.h"

#include <QtConcurrent>

#include <QApplication>
#include <QUrl>

#include <cstdio>

#ifdef LATCHKEEP_HAVE_UI
#include <QtQml/qqmlextensionplugin.h>
Q_IMPORT_QML_PLUGIN(LatchKeep_UIPlugin)
#endif

int main(int argc, char *argv[])
{
    CoreDumps::disable();
    if (const std::optional<int> answered = LatchKeepApp::answerCommandLine(argc, argv))
        return *answered;
    if (!LatchKeepApp::hasDisplay(argc, argv)) {
        std::fputs(LatchKeepApp::noDisplayText, stderr);
        return 1;
    }
    // The platform theme, and with it the file dialogs, is fixed as the
    // application object is made.
    DialogIntegration::choose();
    // A widget application: its file choosers are Qt Widgets' (FileChooser).
    QApplication app(argc, argv);
    // Items open at the kernel's speed where the desktop allows it.
    UDisksStack udisks;
    VaultEngine::setKernelStack(&udisks);
    // An eject in the file manager may only unmount such a volume: the
    // close is finished here (locked, its room given back), off the
    // window's thread.
    UDisksWatcher watcher;
    QObject::connect(&watcher, &UDisksWatcher::volumesChanged, [] {
        (void)QtConcurrent::run([] { VaultEngine::finishEjectedKernelVolumes(); });
    });
#ifdef LATCHKEEP_HAVE_UI
    const QUrl root(QStringLiteral("qrc:/LatchKeep/UI/Main.qml"));
#else
    const QUrl root;
#endif
    return LatchKeepApp::run(app, root);
}
