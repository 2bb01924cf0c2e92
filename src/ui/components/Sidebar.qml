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
    // The row of the user's items, below the modes.
    property bool itemsSelected: false
    property int itemCount: 0
    property int openItemCount: 0

    signal picked(var mode)
    signal itemsPicked()

    implicitWidth: 198
    color: Theme.bg

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        Accessible.role: Accessible.PageTabList
        Accessible.name: "Modes"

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
            LKText {
                Layout.fillWidth: true
                Layout.topMargin: 4
                horizontalAlignment: Text.AlignHCenter
                text: "LatchKeep"
                font.family: Theme.fontFamily
                font.pixelSize: Theme.titleSize
                font.weight: Font.DemiBold
                color: Theme.text
            }
            LKText {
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
            delegate: SidebarRow {
                required property var modelData
                required property int index
                objectName: "sidebar_" + modelData.key
                Layout.topMargin: index === 0 ? 0 : 3
                title: modelData.title
                symbol: modelData.symbol
                shortcut: "Ctrl+" + (index + 1)
                selected: modelData.mode === root.current
                enabled: !root.busy
                onClicked: if (!root.busy) root.picked(modelData.mode)
            }
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.topMargin: 10
            Layout.bottomMargin: 7
            implicitHeight: 1
            color: Theme.border
        }

        SidebarRow {
            objectName: "sidebar_items"
            title: "Your Items"
            symbol: "tray.full"
            shortcut: "Ctrl+" + (root.modes.length + 1)
            badge: root.openItemCount > 0 ? root.openItemCount + " open" : root.itemCount > 0 ? String(root.itemCount) : ""
            badgeLit: root.openItemCount > 0
            selected: root.itemsSelected
            enabled: !root.busy
            onClicked: if (!root.busy) root.itemsPicked()
        }

        Item { Layout.fillHeight: true }
    }
}
