import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import LatchKeep.UI

// Asked once when the window is closed (or the user quits) with items open:
// close them all, keep them open, or stay. A close that programs refuse
// keeps that item open and says who uses it; the question then stays up.
Sheet {
    id: root

    title: root.keptOpen.length > 0 ? "Some items are still open" : "Close your items before quitting?"

    required property var sheets
    required property var items

    readonly property bool closing: root.items.closing
    readonly property var keptOpen: root.items.keptOpen

    signal quitRequested()

    width: Math.min(460, parent ? parent.width - 32 : 460)
    padding: 22
    shown: root.sheets.showQuit
    escapeCloses: !root.closing
    onDismissed: root.sheets.showQuit = false
    onOpened: closeAllButton.forceActiveFocus()

    Connections {
        target: root.items
        function onCloseAllFinished(allClosed) {
            if (allClosed && root.sheets.showQuit)
                root.quitRequested()
        }
    }

    contentItem: ColumnLayout {
        spacing: 14

        RowLayout {
            spacing: 10
            Symbol {
                Layout.alignment: Qt.AlignTop
                name: "lock.shield.fill"
                size: 22
                color: Theme.accent
            }
            LKText {
                objectName: "quitTitle"
                Layout.fillWidth: true
                text: root.keptOpen.length > 0 ? "Some items are still open" : "Close your items before quitting?"
                wrapMode: Text.WordWrap
                font.family: Theme.fontFamily
                font.pixelSize: Theme.titleSize
                font.weight: Font.DemiBold
                color: Theme.text
                Accessible.role: Accessible.Heading
            }
        }

        LKText {
            objectName: "quitText"
            Layout.fillWidth: true
            text: root.keptOpen.length > 0
                  ? "Programs are still using these, so they stay open. Quit those programs and choose Close All again, or keep them open."
                  : "Closing locks them again. Kept open, their files stay readable by this user account after LatchKeep quits, and smart folders no longer close by themselves until LatchKeep runs again."
            wrapMode: Text.WordWrap
            font.family: Theme.fontFamily
            font.pixelSize: Theme.footnoteSize
            color: Theme.textDim
        }

        // What is open, or what stayed open and who uses it.
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 6
            Repeater {
                model: root.keptOpen.length > 0 ? root.keptOpen : openItems.model
                delegate: RowLayout {
                    required property var modelData
                    Layout.fillWidth: true
                    spacing: 8
                    Symbol {
                        Layout.alignment: Qt.AlignTop
                        name: root.keptOpen.length > 0 ? "exclamationmark.triangle.fill" : "folder.fill"
                        size: 15
                        color: root.keptOpen.length > 0 ? Theme.error : Theme.accent
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 1
                        LKText {
                            Layout.fillWidth: true
                            text: modelData.name
                            elide: Text.ElideRight
                            font.family: Theme.fontFamily
                            font.pixelSize: Theme.calloutSize
                            font.weight: Font.Medium
                            color: Theme.text
                        }
                        PathText { text: modelData.mountPoint }
                        LKText {
                            visible: (modelData.inUseBy || "") !== ""
                            Layout.fillWidth: true
                            text: modelData.inUseBy || ""
                            wrapMode: Text.WordWrap
                            font.family: Theme.fontFamily
                            font.pixelSize: Theme.captionSize
                            color: Theme.error
                        }
                    }
                }
            }
        }

        // The open items of the list, for the question before any close.
        QtObject {
            id: openItems
            readonly property var model: {
                root.items.count // re-evaluated whenever the list changes
                const open = []
                for (let i = 0; i < root.items.count; ++i) {
                    const entry = root.items.get(i)
                    if (entry.itemState === "open" || entry.itemState === "inPlace")
                        open.push(entry)
                }
                return open
            }
        }

        RowLayout {
            visible: root.closing
            spacing: 8
            BusyIndicator {
                implicitWidth: 20
                implicitHeight: 20
                running: root.closing
            }
            LKText {
                text: "Closing\u2026"
                font.family: Theme.fontFamily
                font.pixelSize: Theme.footnoteSize
                color: Theme.text
            }
        }

        Flow {
            Layout.fillWidth: true
            layoutDirection: Qt.RightToLeft
            spacing: 8
            PrimaryButton {
                id: closeAllButton
                objectName: "closeAllButton"
                width: implicitWidth
                title: "Close All"
                systemImage: "lock.fill"
                disabled: root.closing
                action: () => root.items.closeAll()
            }
            GhostButton {
                objectName: "keepOpenButton"
                title: "Keep Open"
                systemImage: "arrow.up.forward.app"
                disabled: root.closing
                action: () => {
                    root.sheets.keepOpenAtQuit()
                    root.quitRequested()
                }
            }
            GhostButton {
                objectName: "cancelQuitButton"
                title: "Cancel"
                systemImage: "xmark"
                disabled: root.closing
                action: () => root.close()
            }
        }
    }
}
