import QtQuick
import QtQuick.Layouts
import LatchKeep.UI

// How the current mode works and what protects the files.
Surface {
    id: root

    required property string howItWorks

    padding: 16
    spacing: 14

    ColumnLayout {
        Layout.fillWidth: true
        spacing: 6
        LKText {
            Accessible.role: Accessible.Heading
            text: "How it works"
            font.family: Theme.fontFamily
            font.pixelSize: Theme.headlineSize
            font.weight: Font.DemiBold
            color: Theme.text
        }
        LKText {
            objectName: "howItWorksText"
            Layout.fillWidth: true
            text: root.howItWorks
            wrapMode: Text.WordWrap
            font.family: Theme.fontFamily
            font.pixelSize: Theme.footnoteSize
            lineHeight: 1.15
            color: Theme.textDim
        }
    }
    Rule {}
    ColumnLayout {
        objectName: "securityRows"
        Layout.fillWidth: true
        spacing: 8
        LKText {
            text: "Security summary"
            font.family: Theme.fontFamily
            font.pixelSize: Theme.subheadlineSize
            font.weight: Font.DemiBold
            color: Theme.text
        }
        Repeater {
            model: [
                { symbol: "lock.shield.fill", text: "AES-256 (LUKS)" },
                { symbol: "desktopcomputer", text: "Local only" },
                { symbol: "key", text: "Password never stored" },
                { symbol: "folder", text: "Files stay in place" }
            ]
            delegate: RowLayout {
                required property var modelData
                objectName: "securityRow"
                Layout.fillWidth: true
                spacing: 6
                // Top-aligned: until the panel's width has settled the text may
                // lay out as two lines for a moment, and a centred symbol would
                // sit below its line.
                Symbol {
                    Layout.preferredWidth: 18
                    Layout.alignment: Qt.AlignTop
                    name: modelData.symbol
                    size: 14
                    color: Theme.accent
                }
                LKText {
                    Layout.fillWidth: true
                    text: modelData.text
                    wrapMode: Text.WordWrap
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.footnoteSize
                    color: Theme.text
                }
            }
        }
    }
    Rule {}
    RowLayout {
        Layout.fillWidth: true
        spacing: 8
        Symbol {
            Layout.alignment: Qt.AlignTop
            name: "exclamationmark.triangle.fill"
            size: 13
            color: Theme.error
        }
        LKText {
            Layout.fillWidth: true
            text: "If you lose both your password and recovery key, the data can't be recovered. Keep a backup."
            wrapMode: Text.WordWrap
            font.family: Theme.fontFamily
            font.pixelSize: Theme.captionSize
            lineHeight: 1.1
            color: Theme.textDim
        }
    }
}
