import QtQuick
import QtQuick.Controls.Basic
import LatchKeep.UI

// A tooltip in the window's own colours, light or dark: the stock one is
// drawn in the style's fixed light palette whatever the window looks like.
// Shown while its control is hovered or has the keyboard's focus.
ToolTip {
    id: root

    property bool shown: false

    visible: root.shown && root.text !== ""
    delay: 500
    timeout: -1
    padding: 6
    leftPadding: 8
    rightPadding: 8
    contentItem: Text {
        text: root.text
        font.family: Theme.fontFamily
        font.pixelSize: Theme.captionSize
        color: Theme.text
        wrapMode: Text.WordWrap
    }
    background: Rectangle {
        radius: 6
        color: Theme.surface
        border.color: Theme.border
        border.width: 1
    }
}
