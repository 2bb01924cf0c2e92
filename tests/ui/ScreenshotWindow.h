#pragma once

// What both screenshot tools share: the real application window, loaded the
// way the application loads it, and a pause for it to settle.

#include "DesktopAppearance.h"
#include "LatchKeepApp.h"
#include "QmlTypes.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>

#include <atomic>
#include <cstdio>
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

// Runs events until done() holds or ms have passed.
template <typename Done> inline void settleUntil(Done done, int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// The window as its first frame showed it: grabbed as soon as that frame is
// on the screen, with no pause for later layout passes, which would hide
// what a user sees as the window opens.
inline QImage firstFrame(QQuickWindow *window)
{
    std::atomic_bool swapped = false;
    const QMetaObject::Connection seen = QObject::connect(
        window, &QQuickWindow::frameSwapped, window, [&swapped] { swapped = true; }, Qt::DirectConnection);
    settleUntil([&] { return swapped.load(); }, 5000);
    QObject::disconnect(seen);
    return window->grabWindow();
}

// Saves image as <dir>/<name>.png and prints the file's path; false (with a
// message) when that fails.
inline bool save(const QImage &image, const QDir &dir, const QString &name, const char *tool)
{
    const QString file = dir.absoluteFilePath(name + QStringLiteral(".png"));
    if (image.isNull() || !image.save(file)) {
        std::fprintf(stderr, "%s: could not save %s\n", tool, qPrintable(file));
        return false;
    }
    std::printf("%s\n", qPrintable(file));
    return true;
}

// Main.qml in engine, with the application's name, icon and types; null
// when it could not be shown.
// Draws the window dark or light ("dark", "light"; "" as the desktop says).
inline void setScheme(const QString &scheme)
{
    if (DesktopAppearance *appearance = LatchKeep::desktopAppearance())
        appearance->setForced(scheme);
}

// The sizes every state is shown at: the window's first size, and its
// smallest (half of a 1366 × 768 screen).
inline const QList<QSize> &sizes()
{
    static const QList<QSize> all{QSize(920, 640), QSize(640, 480)};
    return all;
}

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
