#include "DialogIntegration.h"
#include "LatchKeepApp.h"

#include <QGuiApplication>
#include <QUrl>

#ifdef LATCHKEEP_HAVE_UI
#include <QtQml/qqmlextensionplugin.h>
Q_IMPORT_QML_PLUGIN(LatchKeep_UIPlugin)
#endif

int main(int argc, char *argv[])
{
    // The platform theme, and with it the file dialogs, is fixed as the
    // application object is made.
    DialogIntegration::choose();
    QGuiApplication app(argc, argv);
#ifdef LATCHKEEP_HAVE_UI
    const QUrl root(QStringLiteral("qrc:/LatchKeep/UI/Main.qml"));
#else
    const QUrl root;
#endif
    return LatchKeepApp::run(app, root);
}
