import QtQuick
import QtQuick.Controls.Basic
import LatchKeep.UI

// A checkbox in the dark palette with a footnote-sized, dim label.
CheckBox {
    id: root

    property real textSize: Theme.footnoteSize
    property color textColor: Theme.textDim

    spacing: 8
    padding: 0
    hoverEnabled: true

    indicator: Rectangle {
        implicitWidth: 16
        implicitHeight: 16
        x: root.leftPadding
        y: root.topPadding + (root.availableHeight - height) / 2
        radius: 4
        color: root.checked ? Theme.accent : Theme.field
        border.width: 1
        border.color: root.checked ? Theme.accent : root.hovered ? Theme.textDim : Theme.border
        opacity: root.enabled ? 1 : 0.5
        Symbol {
            anchors.centerIn: parent
            visible: root.checked
            name: "checkmark"
            size: 13
            color: Theme.primaryButtonText
        }
    }

    background: FocusRing {
        objectName: "focusRing"
        shown: root.visualFocus
    }

    contentItem: Text {
        leftPadding: root.indicator.width + root.spacing
        text: root.text
        wrapMode: Text.WordWrap
        font.family: Theme.fontFamily
        font.pixelSize: root.textSize
        color: root.textColor
        opacity: root.enabled ? 1 : 0.5
        verticalAlignment: Text.AlignVCenter
    }
}
