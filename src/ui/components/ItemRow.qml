import QtQuick
import QtQuick.Layouts
import LatchKeep.UI

// One of the user's items: its name, where it lies, what it is now, and
// what can be done with it in that state.
Rectangle {
    id: root

    required property string path
    required property string name
    required property string folder
    required property string itemState   // "locked", "open", "inPlace" or "missing"
    required property string mountPoint
    required property bool smart
    required property int minutesLeft
    required property string inUseBy
    property bool busy: false

    signal openRequested()
    signal openInPlaceRequested()
    signal closeRequested(bool force)
    signal showRequested()
    signal forgetRequested()
    signal renameRequested()

    readonly property bool isOpen: root.itemState === "open" || root.itemState === "inPlace"
    readonly property string stateText: {
        switch (root.itemState) {
        case "open": return "Open"
        case "inPlace":
            if (!root.smart)
                return "Open in place"
            if (root.minutesLeft === 0)
                return "Open in place \u00B7 closes by itself now"
            return "Open in place \u00B7 closes by itself in " + root.minutesLeft
                   + (root.minutesLeft === 1 ? " minute" : " minutes")
        case "missing": return "Missing: it is no longer where it was (moved, renamed or deleted)"
        default: return "Locked"
        }
    }

    Layout.fillWidth: true
    implicitHeight: column.implicitHeight + 24
    radius: 10
    color: Theme.field
    border.color: root.isOpen ? Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.45) : Theme.border
    border.width: 1

    Accessible.role: Accessible.ListItem
    Accessible.name: root.name + ", " + root.stateText

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 12
        spacing: 10

        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            Symbol {
                Layout.alignment: Qt.AlignTop
                name: root.itemState === "missing" ? "exclamationmark.triangle.fill"
                      : root.isOpen ? "folder.fill" : "lock.fill"
                size: 18
                color: root.itemState === "missing" ? Theme.error : Theme.accent
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                LKText {
                    objectName: "itemName"
                    Layout.fillWidth: true
                    text: root.name
                    elide: Text.ElideMiddle
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.calloutSize
                    font.weight: Font.Medium
                    color: Theme.text
                }
                PathText { text: root.isOpen ? root.mountPoint : root.path }
                LKText {
                    objectName: "stateText"
                    Layout.fillWidth: true
                    text: root.stateText
                    wrapMode: Text.WordWrap
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.captionSize
                    color: root.itemState === "missing" ? Theme.error : root.isOpen ? Theme.accent : Theme.textDim
                }
                LKText {
                    objectName: "inUseText"
                    visible: root.inUseBy !== ""
                    Layout.fillWidth: true
                    text: root.inUseBy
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
                objectName: "openButton"
                visible: root.itemState === "locked"
                title: "Open\u2026"
                systemImage: "lock.open.fill"
                disabled: root.busy
                action: () => root.openRequested()
            }
            GhostButton {
                objectName: "openInPlaceButton"
                visible: root.itemState === "locked"
                title: "Open in Place\u2026"
                systemImage: "arrow.up.forward.app"
                disabled: root.busy
                action: () => root.openInPlaceRequested()
            }
            GhostButton {
                objectName: "closeButton"
                visible: root.isOpen
                title: "Close"
                systemImage: "eject.fill"
                disabled: root.busy
                action: () => root.closeRequested(false)
            }
            GhostButton {
                objectName: "closeAnywayButton"
                visible: root.isOpen && root.inUseBy !== ""
                title: "Close Anyway"
                systemImage: "exclamationmark.triangle.fill"
                role: "destructive"
                disabled: root.busy
                action: () => root.closeRequested(true)
            }
            GhostButton {
                objectName: "showButton"
                visible: root.itemState !== "missing"
                title: "Show in File Manager"
                systemImage: "folder"
                action: () => root.showRequested()
            }
            GhostButton {
                objectName: "renameButton"
                visible: root.itemState === "locked"
                title: "Rename\u2026"
                systemImage: "pencil"
                disabled: root.busy
                action: () => root.renameRequested()
            }
            GhostButton {
                objectName: "forgetButton"
                visible: !root.isOpen
                title: "Forget"
                systemImage: "xmark"
                disabled: root.busy
                action: () => root.forgetRequested()
            }
        }
    }
}
