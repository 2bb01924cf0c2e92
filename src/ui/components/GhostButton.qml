import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import LatchKeep.UI

// A quiet secondary button as wide as its label; the destructive role draws
// it in the error colour. `action` is called on a press while enabled.
FocusScope {
    id: root

    required property string title
    property string systemImage
    property string role: ""   // "" or "destructive"
    property bool disabled: false
    property var action: null
    readonly property alias button: button
    readonly property color tint: root.role === "destructive" ? Theme.error : Theme.text

    signal clicked()

    enabled: !root.disabled
    implicitWidth: row.implicitWidth + 24
    implicitHeight: row.implicitHeight + 16
    opacity: root.enabled ? 1 : 0.45
    activeFocusOnTab: true

    Button {
        id: button
        anchors.fill: parent
        focus: true
        text: root.title
        Accessible.name: root.title
        hoverEnabled: true
        focusPolicy: Qt.StrongFocus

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
            color: button.down ? Qt.lighter(Theme.field, 1.5)
                               : button.hovered && root.enabled ? Qt.lighter(Theme.field, 1.3) : Theme.field
            border.width: button.visualFocus ? 1.5 : 1
            border.color: button.visualFocus ? Theme.accent : Theme.border
        }

        onClicked: {
            root.clicked()
            if (root.action)
                root.action()
        }
    }
}
