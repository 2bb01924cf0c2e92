import QtQuick
import QtQuick.Layouts
import QtQuick.Window
import LatchKeep.UI

// "Rename…" from a file manager: a small window of its own that gives the
// item a new name and takes its hidden key file along, then closes.
Window {
    id: window

    required property string item

    title: "Rename “" + rename.name + "”"
    width: 420
    height: content.implicitHeight + 44
    minimumWidth: 360
    color: Theme.bg
    visible: true
    flags: Qt.Dialog

    ItemRename {
        id: rename
        item: window.item
    }

    function submit() {
        if (field.text !== "" && rename.rename(field.text))
            window.close()
    }

    Shortcut {
        sequence: "Escape"
        onActivated: window.close()
    }

    ColumnLayout {
        id: content
        anchors.fill: parent
        anchors.margins: 22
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
                Text {
                    text: "Rename item"
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.headlineSize
                    font.weight: Font.DemiBold
                    color: Theme.text
                }
                Text {
                    Layout.fillWidth: true
                    text: "Its hidden key file is renamed with it, so the password keeps opening it."
                    wrapMode: Text.WordWrap
                    font.family: Theme.fontFamily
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
            submitAction: window.submit
            onEdited: (value) => {
                field.text = value
                rename.error = ""
            }
            Component.onCompleted: {
                field.focusInput()
                field.input.selectAll()
            }
        }

        Text {
            objectName: "errorText"
            Layout.fillWidth: true
            visible: rename.error !== ""
            text: rename.error
            wrapMode: Text.WordWrap
            font.family: Theme.fontFamily
            font.pixelSize: Theme.footnoteSize
            color: Theme.error
        }

        RowLayout {
            spacing: 10
            Item { Layout.fillWidth: true }
            GhostButton {
                objectName: "cancelButton"
                Layout.fillHeight: true
                title: "Cancel"
                systemImage: "xmark"
                action: () => window.close()
            }
            PrimaryButton {
                objectName: "renameButton"
                Layout.fillWidth: false
                Layout.preferredWidth: 140
                title: "Rename"
                systemImage: "checkmark"
                disabled: field.text === "" || field.text === rename.name
                action: window.submit
            }
        }
    }
}
