import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import LatchKeep.UI

// The outcome under the pane: progress while busy, else the error, else the
// success, else nothing. The texts can be selected and copied.
Item {
    id: root

    property bool busy: false
    property bool hasProgress: false
    property real progress: 0
    property string statusMessage
    property string errorMessage
    property string successMessage
    // The work under way can still be stopped: a Cancel beside its progress.
    property bool cancellable: false

    signal cancelRequested()

    readonly property string state_: root.busy ? "busy" : root.errorMessage !== "" ? "error"
                                   : root.successMessage !== "" ? "success" : ""
    // Changes when a new outcome appears: work starting, an error, a success.
    // Progress texts of the same work leave it alone.
    readonly property string shownText: root.state_ === "busy" ? "busy"
                                      : root.state_ === "error" ? "error:" + root.errorMessage
                                      : root.state_ === "success" ? "success:" + root.successMessage : ""

    Layout.fillWidth: true
    implicitHeight: root.state_ === "" ? 0 : root.state_ === "busy" ? busyBox.implicitHeight : messageBox.implicitHeight
    visible: root.state_ !== ""

    Rectangle {
        id: busyBox
        objectName: "busyBox"
        visible: root.state_ === "busy"
        width: root.width
        implicitHeight: busyColumn.implicitHeight + 24
        radius: 10
        color: Theme.surface

        ColumnLayout {
            id: busyColumn
            anchors.fill: parent
            anchors.margins: 12
            spacing: 6
            ProgressBar {
                id: bar
                objectName: "progressBar"
                visible: root.hasProgress
                Accessible.name: root.statusMessage
                Layout.fillWidth: true
                from: 0
                to: 1
                value: root.progress
                background: Rectangle {
                    implicitHeight: 6
                    radius: 3
                    color: Theme.field
                    border.color: Theme.border
                }
                contentItem: Item {
                    implicitHeight: 6
                    Rectangle {
                        width: bar.visualPosition * parent.width
                        height: parent.height
                        radius: 3
                        color: Theme.accent
                        Behavior on width { NumberAnimation { duration: 200; easing.type: Easing.OutQuad } }
                    }
                }
            }
            BusyIndicator {
                id: spinner
                objectName: "spinner"
                visible: !root.hasProgress
                running: root.state_ === "busy" && !root.hasProgress
                Accessible.name: root.statusMessage !== "" ? root.statusMessage : "Working\u2026"
                implicitWidth: 22
                implicitHeight: 22
                contentItem: Item {
                    RotationAnimator on rotation {
                        running: spinner.running
                        from: 0; to: 360; duration: 900
                        loops: Animation.Infinite
                    }
                    Rectangle {
                        anchors.fill: parent
                        radius: width / 2
                        color: "transparent"
                        border.width: 2.5
                        border.color: Theme.border
                    }
                    Rectangle {
                        width: 6; height: 6; radius: 3
                        x: parent.width / 2 - 3
                        y: -0.5
                        color: Theme.accent
                    }
                }
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 10
                SelectableText {
                    objectName: "statusText"
                    Layout.fillWidth: true
                    Layout.alignment: Qt.AlignVCenter
                    text: root.statusMessage
                    visible: text !== ""
                    color: Theme.text
                }
                GhostButton {
                    objectName: "cancelButton"
                    visible: root.cancellable
                    title: "Cancel"
                    systemImage: "xmark"
                    action: () => root.cancelRequested()
                }
            }
        }
    }

    Rectangle {
        id: messageBox
        objectName: root.state_ === "error" ? "errorBox" : "successBox"
        visible: root.state_ === "error" || root.state_ === "success"
        readonly property color tint: root.state_ === "error" ? Theme.error : Theme.accent
        // Announced as it appears: an error as an alert, a success as a
        // notification.
        Accessible.role: root.state_ === "error" ? Accessible.AlertMessage : Accessible.Notification
        Accessible.name: root.state_ === "error" ? root.errorMessage : root.successMessage
        width: root.width
        implicitHeight: messageRow.implicitHeight + 20
        radius: 10
        color: Qt.rgba(tint.r, tint.g, tint.b, 0.12)

        RowLayout {
            id: messageRow
            anchors.fill: parent
            anchors.margins: 10
            spacing: 8
            Symbol {
                Layout.alignment: Qt.AlignTop
                name: root.state_ === "error" ? "exclamationmark.triangle.fill" : "checkmark.circle.fill"
                size: 16
                color: messageBox.tint
            }
            SelectableText {
                objectName: "messageText"
                // The box says it, as it appears.
                Accessible.ignored: true
                Layout.fillWidth: true
                text: root.state_ === "error" ? root.errorMessage : root.successMessage
            }
        }
    }
}
