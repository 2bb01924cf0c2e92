import QtQuick
import QtQuick.Layouts
import LatchKeep.UI

// One open smart folder: its name and mount path, "Show" and "Close now".
Rectangle {
    id: root

    required property var entry   // { id, name, lockedPath, mountPath, ... }
    property bool busy: false

    signal closeRequested()

    Layout.fillWidth: true
    implicitHeight: row.implicitHeight + 20
    radius: 10
    color: Theme.field

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.margins: 10
        spacing: 10
        Symbol {
            name: "folder.fill"
            size: 18
            color: Theme.accent
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Text {
                Layout.fillWidth: true
                text: root.entry.name
                elide: Text.ElideRight
                font.family: Theme.fontFamily
                font.pixelSize: Theme.calloutSize
                font.weight: Font.Medium
                color: Theme.text
            }
            PathText { text: root.entry.mountPath }
        }
        GhostButton {
            title: "Show"
            systemImage: "folder"
            action: () => Qt.openUrlExternally(FileLocations.toUrl(root.entry.mountPath))
        }
        GhostButton {
            objectName: "closeNowButton"
            title: "Close now"
            systemImage: "eject.fill"
            role: "destructive"
            disabled: root.busy
            action: () => root.closeRequested()
        }
    }
}
