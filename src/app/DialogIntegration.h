#pragma once

// Which file dialogs the window gets. Qt on its own uses GTK's dialogs on
// GTK desktops (with the GTK platform theme installed) and its own elsewhere,
// KDE included. Where the desktop runs the XDG desktop portal with a file
// chooser for it, its dialog is the one every other application shows, with
// the places and recent files the user knows: the window asks for that.

#include <QProcessEnvironment>
#include <QString>

namespace DialogIntegration {

// The platform theme to ask Qt for, or "" to leave Qt's own choice: the
// portal's ("xdgdesktopportal") when the session names a desktop
// (XDG_CURRENT_DESKTOP), the portal service is installed and one of its
// backends has a file chooser used in that desktop. A theme the user chose
// (QT_QPA_PLATFORMTHEME) always stays.
QString platformTheme(const QProcessEnvironment &environment);

// Applies platformTheme() to this process; call before the application
// object is made.
void choose();

} // namespace DialogIntegration
