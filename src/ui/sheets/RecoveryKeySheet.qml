import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import LatchKeep.UI

// Shows a new item's recovery key, the one time it is ever shown. It can't be
// waved away: only "Continue", after the user says the key is saved.
Sheet {
    id: root

    title: "Save your recovery key now"

    required property var sheets

    readonly property string key: root.sheets.recoveryKey
    readonly property string item: root.sheets.recoveryKeyItem

    width: 460
    padding: 22
    escapeCloses: false
    shown: root.key !== ""
    onAboutToShow: {
        root.sheets.copied = false
        root.sheets.recoverySaved = false
        root.sheets.recoverySaveError = ""
        root.sheets.recoverySavedTo = ""
    }
    onDismissed: root.sheets.dismissRecoveryKey()

    contentItem: ColumnLayout {
        spacing: 16

        RowLayout {
            spacing: 10
            Symbol {
                Layout.alignment: Qt.AlignTop
                Layout.topMargin: 2
                name: "key.horizontal.fill"
                size: 22
                color: Theme.accent
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 3
                LKText {
                    Accessible.role: Accessible.Heading
                    Layout.fillWidth: true
                    text: "Save your recovery key now"
                    wrapMode: Text.WordWrap
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.titleSize
                    font.weight: Font.DemiBold
                    color: Theme.text
                }
                // Whose key it is: the item, and where it lies.
                LKText {
                    objectName: "itemName"
                    visible: root.item !== ""
                    Layout.fillWidth: true
                    text: "For \u201c" + FileLocations.fileName(root.item) + "\u201d"
                    elide: Text.ElideMiddle
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.subheadlineSize
                    font.weight: Font.Medium
                    color: Theme.text
                }
                PathText {
                    objectName: "itemFolder"
                    visible: root.item !== ""
                    text: FileLocations.parentPath(root.item)
                }
            }
        }

        LKText {
            Layout.fillWidth: true
            text: "LatchKeep shows this key once. Store it somewhere separate from this drive."
            wrapMode: Text.WordWrap
            font.family: Theme.fontFamily
            font.pixelSize: Theme.footnoteSize
            color: Theme.textDim
        }

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: keyText.implicitHeight + 24
            radius: 10
            color: Theme.field
            border.color: Theme.border
            border.width: 1

            TextEdit {
                id: keyText
                objectName: "keyText"
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                anchors.fill: parent
                anchors.margins: 12
                text: root.key
                readOnly: true
                selectByMouse: true
                // The grouped key stays on one line: the largest size up to
                // the title size at which it fits (a monospaced advance is
                // about 0.6 em); only a key far longer than ours wraps.
                wrapMode: TextEdit.WrapAtWordBoundaryOrAnywhere
                horizontalAlignment: TextEdit.AlignHCenter
                verticalAlignment: TextEdit.AlignVCenter
                font.family: Theme.monoFamily
                font.pixelSize: Math.max(12, Math.min(Theme.titleSize,
                                                      Math.floor(width / (Math.max(1, text.length) * 0.62))))
                color: Theme.text
                selectionColor: Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.35)
                selectedTextColor: Theme.text
            }
        }

        RowLayout {
            spacing: 8
            GhostButton {
                objectName: "copyButton"
                title: root.sheets.copied ? "Copied" : "Copy key"
                systemImage: root.sheets.copied ? "checkmark" : "doc.on.doc"
                action: () => root.sheets.copyRecoveryKey(root.key)
            }
            GhostButton {
                objectName: "saveButton"
                title: "Save as text file"
                systemImage: "square.and.arrow.down"
                action: () => root.sheets.saveRecoveryKey(root.key)
            }
        }

        // Where the key went, so the user can find it again.
        RowLayout {
            objectName: "savedTo"
            visible: root.sheets.recoverySavedTo !== ""
            Layout.fillWidth: true
            spacing: 8
            Symbol {
                Layout.alignment: Qt.AlignTop
                name: "checkmark.circle.fill"
                size: 14
                color: Theme.accent
            }
            SelectableText {
                objectName: "savedToText"
                Layout.fillWidth: true
                text: "Saved to " + root.sheets.recoverySavedTo
            }
        }

        // A failed save must not pass for a saved key.
        RowLayout {
            objectName: "saveError"
            visible: root.sheets.recoverySaveError !== ""
            Layout.fillWidth: true
            spacing: 8
            Symbol {
                Layout.alignment: Qt.AlignTop
                name: "exclamationmark.triangle.fill"
                size: 14
                color: Theme.error
            }
            LKText {
                Layout.fillWidth: true
                text: root.sheets.recoverySaveError
                wrapMode: Text.WordWrap
                font.family: Theme.fontFamily
                font.pixelSize: Theme.footnoteSize
                color: Theme.text
            }
        }

        LKCheckBox {
            objectName: "savedCheck"
            Layout.fillWidth: true
            text: "I saved my recovery key"
            textSize: Theme.calloutSize
            textColor: Theme.text
            checked: root.sheets.recoverySaved
            onToggled: root.sheets.recoverySaved = checked
        }

        RowLayout {
            Item { Layout.fillWidth: true }
            PrimaryButton {
                objectName: "continueButton"
                Layout.fillWidth: false
                Layout.preferredWidth: 150
                title: "Continue"
                systemImage: "checkmark"
                disabled: !root.sheets.recoverySaved
                action: root.sheets.dismissRecoveryKey
            }
        }
    }
}
