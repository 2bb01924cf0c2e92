import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import LatchKeep.UI

// The brand header and one row per mode. Rows do nothing, and look it,
// while an action is running.
Rectangle {
    id: root

    required property var modes      // [{ mode, title, symbol }]
    required property var current
    property bool busy: false
    property url brandIcon

    signal picked(var mode)

    implicitWidth: 198
    color: Theme.bg

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        ColumnLayout {
            Layout.fillWidth: true
            Layout.topMargin: 22
            Layout.bottomMargin: 22
            spacing: 6

            Item {
                Layout.alignment: Qt.AlignHCenter
                implicitWidth: 52
                implicitHeight: 52
                Image {
                    id: icon
                    anchors.fill: parent
                    source: root.brandIcon
                    sourceSize: Qt.size(104, 104)
                    smooth: true
                    mipmap: true
                    visible: status === Image.Ready
                }
                // Without the application icon, a lock on the brand's tile.
                Rectangle {
                    anchors.fill: parent
                    visible: icon.status !== Image.Ready
                    radius: 12
                    color: Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.14)
                    border.color: Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.35)
                    Symbol {
                        anchors.centerIn: parent
                        name: "lock.shield.fill"
                        size: 30
                        color: Theme.accent
                    }
                }
            }
            Text {
                Layout.fillWidth: true
                Layout.topMargin: 4
                horizontalAlignment: Text.AlignHCenter
                text: "LatchKeep"
                font.family: Theme.fontFamily
                font.pixelSize: Theme.titleSize
                font.weight: Font.DemiBold
                color: Theme.text
            }
            Text {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: "Protected locally"
                font.family: Theme.fontFamily
                font.pixelSize: Theme.captionSize
                color: Theme.textDim
            }
        }

        Repeater {
            model: root.modes
            delegate: KeyButton {
                id: row
                required property var modelData
                required property int index
                readonly property bool selected: modelData.mode === root.current

                objectName: "sidebar_" + modelData.key
                Layout.fillWidth: true
                Layout.leftMargin: 10
                Layout.rightMargin: 10
                Layout.topMargin: index === 0 ? 0 : 3
                enabled: !root.busy
                hoverEnabled: true
                leftPadding: 12
                rightPadding: 12
                topPadding: 9
                bottomPadding: 9
                text: modelData.title
                Accessible.name: modelData.title
                opacity: enabled ? 1 : 0.5

                property color tint: selected ? Theme.accent : hovered && enabled ? Theme.text : Theme.textDim
                Behavior on tint { ColorAnimation { duration: Theme.quick; easing.type: Easing.OutQuad } }

                contentItem: RowLayout {
                    spacing: 8
                    Symbol {
                        Layout.preferredWidth: 20
                        name: row.modelData.symbol
                        size: 17
                        color: row.tint
                    }
                    Text {
                        Layout.fillWidth: true
                        text: row.modelData.title
                        font.family: Theme.fontFamily
                        font.pixelSize: Theme.bodySize
                        font.weight: row.selected ? Font.DemiBold : Font.Normal
                        color: row.tint
                    }
                }
                background: Rectangle {
                    radius: 8
                    color: Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b,
                                   row.selected ? 0.1 : row.hovered && row.enabled ? 0.04 : 0)
                    border.width: row.visualFocus ? 1 : 0
                    border.color: Theme.accent
                    Behavior on color { ColorAnimation { duration: Theme.quick; easing.type: Easing.OutQuad } }
                    Rectangle {
                        x: 0
                        y: 6
                        width: 3
                        height: parent.height - 12
                        radius: 2
                        color: Theme.accent
                        opacity: row.selected ? 1 : 0
                        Behavior on opacity { NumberAnimation { duration: Theme.quick; easing.type: Easing.OutQuad } }
                    }
                }
                onClicked: if (!root.busy) root.picked(modelData.mode)
            }
        }

        Item { Layout.fillHeight: true }
    }
}
