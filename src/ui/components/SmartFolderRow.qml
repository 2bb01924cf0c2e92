import QtQuick
import QtQuick.Layouts
import LatchKeep.UI

// One open smart folder: its name, where it is, the minutes before it closes
// by itself, "Show" and "Close"; after a close that programs refused, who
// they are and "Close Anyway".
Rectangle {
    id: root

    required property var entry   // { id, name, lockedPath, mountPath, inUseBy, ... }
    property bool busy: false
    // Minutes before it closes by itself; -1 when unknown.
    property int minutesLeft: -1

    signal closeRequested()
    signal closeAnywayRequested()
    signal showRequested()

    readonly property bool inUse: (root.entry.inUseBy || "") !== ""

    Layout.fillWidth: true
    implicitHeight: column.implicitHeight + 20
    radius: 10
    color: Theme.field

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 10
        spacing: 8

        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            Symbol {
                Layout.alignment: Qt.AlignTop
                name: "folder.fill"
                size: 18
                color: Theme.accent
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                LKText {
                    Layout.fillWidth: true
                    text: root.entry.name
                    elide: Text.ElideRight
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.calloutSize
                    font.weight: Font.Medium
                    color: Theme.text
                }
                PathText { text: root.entry.mountPath }
                LKText {
                    objectName: "minutesLeftText"
                    visible: root.minutesLeft >= 0
                    Layout.fillWidth: true
                    text: root.minutesLeft === 0 ? "Closes by itself now"
                          : root.minutesLeft === 1 ? "Closes by itself in 1 minute"
                          : "Closes by itself in " + root.minutesLeft + " minutes"
                    wrapMode: Text.WordWrap
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.captionSize
                    color: Theme.textDim
                }
                LKText {
                    objectName: "inUseText"
                    visible: root.inUse
                    Layout.fillWidth: true
                    text: root.entry.inUseBy || ""
                    wrapMode: Text.WordWrap
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.captionSize
                    color: Theme.error
                }
            }
        }
        Flow {
            Layout.fillWidth: true
            spacing: 8
            GhostButton {
                objectName: "showButton"
                title: "Show"
                systemImage: "folder"
                action: () => root.showRequested()
            }
            GhostButton {
                objectName: "closeNowButton"
                title: "Close"
                systemImage: "eject.fill"
                disabled: root.busy
                action: () => root.closeRequested()
            }
            GhostButton {
                objectName: "closeAnywayButton"
                visible: root.inUse
                title: "Close Anyway"
                systemImage: "exclamationmark.triangle.fill"
                role: "destructive"
                disabled: root.busy
                action: () => root.closeAnywayRequested()
            }
        }
    }
}
