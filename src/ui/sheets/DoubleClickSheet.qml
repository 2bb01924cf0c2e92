import QtQuick
import QtQuick.Layouts
import LatchKeep.UI
import LatchKeep.App

// Asks for the password of an item opened from the file manager, then opens
// it in place as a smart folder.
Sheet {
    id: root

    title: "Open protected folder"

    required property var sheets

    readonly property string itemName: {
        const path = OpenRouter.pendingContainer
        const file = path.substring(path.lastIndexOf("/") + 1)
        const dot = file.lastIndexOf(".")
        return dot > 0 ? file.substring(0, dot) : file
    }

    width: 400
    padding: 22
    shown: OpenRouter.pendingContainer !== ""
    onDismissed: root.sheets.cancelDoubleClickOpen()
    onOpened: root.focusCredentialField()

    function focusCredentialField() {
        for (let i = 0; i < unlock.children.length; ++i) {
            const child = unlock.children[i]
            if (child.visible && child.input !== undefined) {
                child.input.forceActiveFocus()
                return
            }
        }
    }

    contentItem: ColumnLayout {
        spacing: 16

        RowLayout {
            spacing: 10
            Symbol {
                Layout.alignment: Qt.AlignTop
                name: "folder.fill"
                size: 22
                color: Theme.accent
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                LKText {
                    Accessible.role: Accessible.Heading
                    text: "Open protected folder"
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.headlineSize
                    font.weight: Font.DemiBold
                    color: Theme.text
                }
                LKText {
                    objectName: "itemName"
                    Layout.fillWidth: true
                    text: root.itemName
                    elide: Text.ElideMiddle
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.subheadlineSize
                    color: Theme.textDim
                }
            }
        }

        LKText {
            Layout.fillWidth: true
            text: "It will open in place and close by itself after inactivity, screen lock, or logout."
            wrapMode: Text.WordWrap
            font.family: Theme.fontFamily
            font.pixelSize: Theme.footnoteSize
            color: Theme.textDim
        }

        UnlockFields {
            id: unlock
            Layout.fillWidth: true
            password: root.sheets.doubleClickPassword
            useRecovery: root.sheets.doubleClickUseRecovery
            recoveryKey: root.sheets.doubleClickRecoveryKey
            submitAction: root.sheets.confirmDoubleClickOpen
            onPasswordEdited: (text) => root.sheets.doubleClickPassword = text
            onRecoveryKeyEdited: (text) => root.sheets.doubleClickRecoveryKey = text
            onUseRecoveryToggled: (on) => {
                root.sheets.doubleClickUseRecovery = on
                root.focusCredentialField()
            }
        }

        RowLayout {
            spacing: 10
            Item { Layout.fillWidth: true }
            GhostButton {
                objectName: "cancelButton"
                Layout.fillHeight: true
                title: "Cancel"
                systemImage: "xmark"
                action: root.sheets.cancelDoubleClickOpen
            }
            PrimaryButton {
                objectName: "openButton"
                Layout.fillWidth: false
                Layout.preferredWidth: 140
                title: "Open"
                systemImage: "lock.open.fill"
                disabled: unlock.credentialText === ""
                action: root.sheets.confirmDoubleClickOpen
            }
        }
    }
}
