import QtQuick
import QtQuick.Controls.Basic
import LatchKeep.UI

// A link: accent text, underlined under the pointer or the keyboard's
// focus; `follow` is called when it is followed.
KeyButton {
    id: root

    property var follow: null
    property real textSize: Theme.footnoteSize

    hoverEnabled: true
    padding: 0
    Accessible.role: Accessible.Link
    Accessible.name: root.text
    contentItem: Text {
        text: root.text
        font.family: Theme.fontFamily
        font.pixelSize: root.textSize
        font.underline: root.hovered || root.visualFocus
        color: Theme.accent
    }
    background: FocusRing {
        objectName: "focusRing"
        shown: root.visualFocus
    }
    HoverHandler { cursorShape: Qt.PointingHandCursor }
    onClicked: if (root.follow) root.follow()
}
