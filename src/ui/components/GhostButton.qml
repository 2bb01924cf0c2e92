import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import LatchKeep.UI

// A quiet secondary button as wide as its label; the destructive role draws
// it in the error colour. `action` is called on a press while enabled.
// Enabled it sits on the field colour with a lit outline; disabled it is
// flat and dim, so the two never pass for each other.
FocusScope {
    id: root

    required property string title
    property string systemImage
    property string role: ""   // "" or "destructive"
    property bool disabled: false
    property var action: null
    readonly property alias button: button
    readonly property color tint: !root.enabled ? Theme.textDim : root.role === "destructive" ? Theme.error : Theme.text

    signal clicked()

    enabled: !root.disabled
    implicitWidth: row.implicitWidth + 24
    implicitHeight: row.implicitHeight + 16
    opacity: root.enabled ? 1 : 0.6
    activeFocusOnTab: true

    KeyButton {
        id: button
        anchors.fill: parent
        focus: true
        text: root.title
        Accessible.name: root.title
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
            objectName: "ghostBackground"
            radius: 10
            color: !root.enabled ? "transparent"
                                 : button.down ? Qt.lighter(Theme.field, 1.5)
                                               : button.hovered ? Qt.lighter(Theme.field, 1.3) : Theme.field
            border.width: button.visualFocus ? 1.5 : 1
            border.color: button.visualFocus ? Theme.accent
                                             : root.enabled ? Qt.rgba(Theme.textDim.r, Theme.textDim.g, Theme.textDim.b, 0.45)
                                                            : Theme.border
        }

        onClicked: {
            root.clicked()
            if (root.action)
                root.action()
        }
    }
}
