// A stand-in application for SignalQuitTest: it installs SignalQuit, says
// "ready", and reports when the quit reaches its smart-folder events.

#include "SignalQuit.h"
#include "SystemEvents.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QTimer>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    SignalQuit::install();
    const QDBusConnection none(QStringLiteral("no-bus"));
    SystemEvents events(none, none);
    QObject::connect(&events, &SystemEvents::quitting, [] {
        std::fputs("quitting\n", stdout);
        std::fflush(stdout);
    });
    QTimer::singleShot(0, [] {
        std::fputs("ready\n", stdout);
        std::fflush(stdout);
    });
    return app.exec();
}
