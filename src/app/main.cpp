#include "DialogIntegration.h"
#include "LatchKeepApp.h"

#include "CoreDumps.h"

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
#ifdef LATCHKEEP_HAVE_UI
    const QUrl root(QStringLiteral("qrc:/LatchKeep/UI/Main.qml"));
#else
    const QUrl root;
#endif
    return LatchKeepApp::run(app, root);
}
