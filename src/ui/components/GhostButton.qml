import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import LatchKeep.UI

// A quiet secondary button as wide as its label; the destructive role draws
// it in the error colour.
Button {
    id: root

    required property string title
    property string systemImage
    property string role: ""   // "" or "destructive"
    property bool disabled: false
    property var action: null

    readonly property color tint: root.role === "destructive" ? Theme.error : Theme.text

    enabled: !root.disabled
    text: root.title
    implicitWidth: row.implicitWidth + 24
    implicitHeight: row.implicitHeight + 16
    opacity: root.enabled ? 1 : 0.45
    focusPolicy: Qt.StrongFocus
    hoverEnabled: true

    contentItem: Item {
        RowLayout {
            id: row
            anchors.centerIn: parent
            spacing: 6
            Symbol {
                visible: root.systemImage !== ""
                name: root.systemImage
                size: 15
                color: root.tint
            }
            Text {
                text: root.title
                font.family: Theme.fontFamily
                font.pixelSize: Theme.calloutSize
                font.weight: Font.Medium
                color: root.tint
            }
        }
    }

    background: Rectangle {
        radius: 10
        color: root.down ? Qt.lighter(Theme.field, 1.5) : root.hovered && root.enabled ? Qt.lighter(Theme.field, 1.3) : Theme.field
        border.width: root.visualFocus ? 1.5 : 1
        border.color: root.visualFocus ? Theme.accent : Theme.border
    }

    onClicked: if (root.action) root.action()
}
