#pragma once

class DesktopAppearance;

namespace LatchKeep {

// Makes the application's C++ types known to QML under the import
// "LatchKeep.App" 1.0:
//   VaultViewModel, SmartFolderManager, FileChooser   creatable (the main window makes one of each)
//   OpenRouter, AppSettings, AppInfo, DesktopAppearance   singletons
// Call once on the main thread before the QML engine loads anything.
void registerQmlTypes();

// The light-or-dark preference the window is drawn by (QML's
// DesktopAppearance); registerQmlTypes makes it.
DesktopAppearance *desktopAppearance();

} // namespace LatchKeep
