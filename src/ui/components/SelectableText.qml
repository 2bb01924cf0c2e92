import QtQuick
import QtQuick.Layouts
import LatchKeep.UI

// Read-only text the user can select and copy (error details, paths).
TextEdit {
    Accessible.role: Accessible.StaticText
    Accessible.name: text
    readOnly: true
    selectByMouse: true
    wrapMode: TextEdit.Wrap
    textFormat: TextEdit.PlainText
    font.family: Theme.fontFamily
    font.pixelSize: Theme.footnoteSize
    color: Theme.text
    selectionColor: Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.35)
    selectedTextColor: Theme.text
    activeFocusOnPress: true
}
