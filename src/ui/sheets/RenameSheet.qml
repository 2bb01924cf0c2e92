import QtQuick
import QtQuick.Layouts
import LatchKeep.UI

// "Rename…" from the user's items: the item's new name, its hidden key file
// renamed with it; the list and the panes follow.
Sheet {
    id: root

    required property var sheets

    title: "Rename item"
    width: Math.min(420, parent ? parent.width - 32 : 420)
    padding: 22
    shown: root.sheets.renameItem !== ""
    onDismissed: root.sheets.renameItem = ""
    onOpened: field.selectForCorrection()

    ItemRename {
        id: rename
        item: root.sheets.renameItem
    }

    function submit() {
        const from = rename.item
        if (field.text === "" || !rename.rename(field.text))
            return
        root.sheets.viewModel.itemRenamed(from, rename.renamed)
        root.close()
    }

    contentItem: ColumnLayout {
        spacing: 14

        RowLayout {
            spacing: 10
            Symbol {
                Layout.alignment: Qt.AlignTop
                name: "pencil"
                size: 22
                color: Theme.accent
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                LKText {
                    Accessible.role: Accessible.Heading
                    text: "Rename item"
                    font.pixelSize: Theme.headlineSize
                    font.weight: Font.DemiBold
                }
                LKText {
                    Layout.fillWidth: true
                    text: "Its hidden key file is renamed with it, so the password keeps opening it."
                    wrapMode: Text.WordWrap
                    font.pixelSize: Theme.footnoteSize
                    color: Theme.textDim
                }
            }
        }

        LKField {
            id: field
            objectName: "nameField"
            placeholder: "New name"
            text: rename.name
            invalid: rename.error !== ""
            submitAction: root.submit
            onEdited: (value) => {
                field.text = value
                rename.error = ""
            }
        }

        LKText {
            objectName: "renameError"
            visible: rename.error !== ""
            Layout.fillWidth: true
            text: rename.error
            wrapMode: Text.WordWrap
            font.pixelSize: Theme.footnoteSize
            color: Theme.error
        }

        RowLayout {
            spacing: 10
            Item { Layout.fillWidth: true }
            GhostButton {
                objectName: "cancelButton"
                title: "Cancel"
                systemImage: "xmark"
                action: () => root.close()
            }
            PrimaryButton {
                objectName: "renameButton"
                Layout.fillWidth: false
                Layout.preferredWidth: 140
                title: "Rename"
                systemImage: "pencil"
                disabled: field.text === "" || field.text === rename.name
                action: root.submit
            }
        }
    }
}
