import QtQuick
import QtQuick.Controls.Basic
import LatchKeep.UI

// A borderless symbol button with a tooltip, for the workspace header.
KeyButton {
    id: root

    required property string symbol
    required property string tooltip

    implicitWidth: 30
    implicitHeight: 30
    padding: 0
    hoverEnabled: true
    Accessible.name: root.tooltip
    LKToolTip {
        text: root.tooltip
        shown: root.hovered || root.visualFocus
    }
    contentItem: Symbol {
        name: root.symbol
        size: 20
        color: root.hovered ? Theme.text : Theme.textDim
    }
    background: Rectangle {
        radius: 8
        color: root.down ? Theme.field : "transparent"
        border.width: root.visualFocus ? 1 : 0
        border.color: Theme.accent
    }
}
