import QtQuick
import QtQuick.Layouts
import LatchKeep.UI

// The strip at the bottom: the encryption, the drive of the chosen location,
// and whether the application is working or, when idle, what it holds open.
Rectangle {
    id: root

    property string driveName
    property bool busy: false
    property string statusMessage
    // The user's items open right now, however they were opened.
    property int openItemCount: 0

    readonly property string openItems: root.openItemCount === 0 ? ""
                                        : root.openItemCount === 1 ? "1 item open"
                                        : root.openItemCount + " items open"
    readonly property string activity: root.busy ? (root.statusMessage !== "" ? root.statusMessage : "Working\u2026")
                                                 : root.openItems !== "" ? root.openItems : "Ready"

    implicitHeight: row.implicitHeight + 18
    color: Theme.surface
    Accessible.role: Accessible.StatusBar
    Accessible.name: "Status"

    Rectangle {
        anchors.top: parent.top
        width: parent.width
        height: 1
        color: Theme.border
    }

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 20
        anchors.rightMargin: 20
        anchors.topMargin: 9
        anchors.bottomMargin: 9
        spacing: 12

        RowLayout {
            spacing: 5
            Symbol {
                name: "lock.shield"
                size: 13
            }
            LKText {
                text: "AES-256 (LUKS)"
                font.family: Theme.fontFamily
                font.pixelSize: Theme.captionSize
                color: Theme.textDim
            }
        }
        LKText {
            visible: root.driveName !== ""
            Accessible.ignored: true
            text: "\u00B7"
            font.family: Theme.fontFamily
            font.pixelSize: Theme.captionSize
            color: Theme.border
        }
        LKText {
            objectName: "driveText"
            visible: root.driveName !== ""
            Layout.maximumWidth: 220
            text: root.driveName
            elide: Text.ElideMiddle
            font.family: Theme.fontFamily
            font.pixelSize: Theme.captionSize
            color: Theme.textDim
        }
        Item { Layout.fillWidth: true }
        Rectangle {
            implicitWidth: 6
            implicitHeight: 6
            radius: 3
            color: root.busy ? Theme.accent : Qt.rgba(Theme.textDim.r, Theme.textDim.g, Theme.textDim.b, 0.6)
        }
        LKText {
            objectName: "activityText"
            Layout.maximumWidth: root.width * 0.5
            text: root.activity
            elide: Text.ElideRight
            font.family: Theme.fontFamily
            font.pixelSize: Theme.captionSize
            color: Theme.textDim
        }
    }
}
