import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import LatchKeep.UI

// The one call to action of a pane or sheet: full width, filled in the accent
// colour while it can be pressed. `action` is called on a press while enabled.
FocusScope {
    id: root

    required property string title
    property string systemImage
    property bool disabled: false
    property var action: null
    readonly property alias button: button

    signal clicked()

    enabled: !root.disabled
    implicitWidth: Math.max(160, row.implicitWidth + 32)
    implicitHeight: row.implicitHeight + 22
    Layout.fillWidth: true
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
                spacing: 8
                Symbol {
                    visible: root.systemImage !== ""
                    name: root.systemImage
                    size: 17
                    color: root.enabled ? Theme.primaryButtonText : Theme.textDim
                }
                Text {
                    text: root.title
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.bodySize
                    font.weight: Font.DemiBold
                    color: root.enabled ? Theme.primaryButtonText : Theme.textDim
                }
            }
        }

        background: Rectangle {
            radius: 12
            color: root.enabled ? (button.down ? Qt.darker(Theme.accent, 1.15)
                                               : button.hovered ? Qt.lighter(Theme.accent, 1.06) : Theme.accent)
                                : Theme.field
            border.width: root.enabled ? (button.visualFocus ? 2 : 0) : 1
            border.color: root.enabled ? Theme.text : Theme.border
        }

        onClicked: {
            root.clicked()
            if (root.action)
                root.action()
        }
    }
}
