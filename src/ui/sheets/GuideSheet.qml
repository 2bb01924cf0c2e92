import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import LatchKeep.UI

Sheet {
    id: root

    title: "Guide"

    readonly property var rows: [
        { symbol: "lock.fill", title: "Lock",
          text: "Turn an existing folder into a protected item, in place. It becomes \u201c<name>.latchkeep\u201d. The original folder is deleted only after the data has been copied in and verified." },
        { symbol: "folder", title: "Open",
          text: "Unlock an item with your password (or recovery key) and mount it as a working folder. Work on the files normally, then close it to lock it again." },
        { symbol: "lock.open", title: "Remove",
          text: "Turn a locked item back into a normal, unprotected folder in the same place. Fully reversible. From then on, anyone with the drive can read it." },
        { symbol: "pencil", title: "Change",
          text: "Set a new password. Only the key is re-wrapped, so it's instant \u2014 the encrypted data isn't rewritten. Your recovery key stays the same." },
        { symbol: "wand.and.stars", title: "Smart Folder",
          text: "An item that looks like a normal folder. Double-click it, enter your password, and it opens in place \u2014 then re-locks itself after inactivity, screen lock, logout, or when you quit the app." },
        { symbol: "key.horizontal.fill", title: "Recovery key",
          text: "When you protect a folder, LatchKeep shows a recovery key once. It's the only way back in if you forget your password \u2014 keep it somewhere separate from this drive." },
        { symbol: "exclamationmark.shield.fill", title: "Security",
          text: "Your password is never stored. If you lose BOTH your password and your recovery key, the data cannot be recovered \u2014 there is no backdoor. While an item is open, its contents are readable by any app on this computer." }
    ]

    width: 460
    // A window smaller than the sheet still shows all of it; the rows scroll.
    height: Math.min(560, parent ? parent.height - 32 : 560)
    padding: 0

    contentItem: ColumnLayout {
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 22
            Layout.bottomMargin: 14
            spacing: 10
            Symbol {
                name: "book.closed.fill"
                size: 20
                color: Theme.accent
            }
            LKText {
                Accessible.role: Accessible.Heading
                text: "Guide"
                font.family: Theme.fontFamily
                font.pixelSize: Theme.titleSize
                font.weight: Font.DemiBold
                color: Theme.text
            }
            Item { Layout.fillWidth: true }
            IconButton {
                objectName: "closeButton"
                symbol: "xmark.circle.fill"
                tooltip: "Close"
                onClicked: root.close()
            }
        }

        ScrollRegion {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.preferredHeight: 100
            sidePadding: 22
            bottomPadding: 22

            ColumnLayout {
                width: parent.width
                spacing: 14

                LKText {
                    Layout.fillWidth: true
                    text: "LatchKeep puts a password on a folder that already exists \u2014 right where it is. Locked, it's an encrypted item nobody can open without the password (AES-256), even on another computer. Keep a backup of important data before you start."
                    wrapMode: Text.WordWrap
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.footnoteSize
                    color: Theme.textDim
                }

                Rule {}

                Repeater {
                    model: root.rows
                    delegate: RowLayout {
                        required property var modelData
                        required property int index
                        objectName: "guideRow" + index
                        Layout.fillWidth: true
                        spacing: 10
                        Symbol {
                            Layout.preferredWidth: 24
                            Layout.alignment: Qt.AlignTop
                            name: modelData.symbol
                            size: 17
                            color: Theme.accent
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 3
                            LKText {
                                Accessible.role: Accessible.Heading
                                text: modelData.title
                                font.family: Theme.fontFamily
                                font.pixelSize: Theme.calloutSize
                                font.weight: Font.DemiBold
                                color: Theme.text
                            }
                            LKText {
                                Layout.fillWidth: true
                                text: modelData.text
                                // The first row shows "<name>" literally.
                                textFormat: Text.PlainText
                                wrapMode: Text.WordWrap
                                font.family: Theme.fontFamily
                                font.pixelSize: Theme.footnoteSize
                                color: Theme.textDim
                            }
                        }
                    }
                }
            }
        }
    }
}
