#pragma once

// Showing a place in the desktop's file manager, and hearing whether it
// could: through the file managers' own D-Bus service
// (org.freedesktop.FileManager1), which can select an item in its folder,
// else through the opener (xdg-open). A desktop with neither must be told,
// not met with silence.

#include <QObject>
#include <QString>

#include <functional>

namespace FileManager {

// Shows path: a folder opened in a file manager, or with select, the folder
// that holds it with it selected. done(shown) runs on the main thread later,
// unless context is gone by then.
void show(const QString &path, bool select, QObject *context, std::function<void(bool shown)> done);

// What the user reads when nothing could show path.
QString notShownText(const QString &path);

} // namespace FileManager
