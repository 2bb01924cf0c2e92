#pragma once

// What both screenshot tools share: the real application window, loaded the
// way the application loads it, and a pause for it to settle.

#include "LatchKeepApp.h"
#include "QmlTypes.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QIcon>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QUrl>

namespace ScreenshotWindow {

// Lets animations, fonts and layouts finish; a screenshot is not a test.
inline void settle(int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// Main.qml in engine, with the application's name, icon and types; null
// when it could not be shown.
inline QQuickWindow *load(QQmlApplicationEngine &engine)
{
    LatchKeepApp::nameApplication();
    QGuiApplication::setWindowIcon(QIcon(QStringLiteral(":/LatchKeep/App/latchkeep.svg")));
    LatchKeep::registerQmlTypes();
    engine.load(QUrl(QStringLiteral("qrc:/LatchKeep/UI/Main.qml")));
    if (engine.rootObjects().isEmpty())
        return nullptr;
    return qobject_cast<QQuickWindow *>(engine.rootObjects().first());
}

} // namespace ScreenshotWindow
