import QtQuick
import QtQuick.Layouts
import LatchKeep.UI

// That the chosen item is open, and where its files are: shown by the open
// pane while its item is open.
Rectangle {
    id: root

    required property string path
    property bool inPlace: false

    Layout.fillWidth: true
    implicitHeight: row.implicitHeight + 20
    radius: 10
    color: Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.12)

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.margins: 10
        spacing: 10
        Symbol {
            name: "checkmark.seal.fill"
            size: 20
            color: Theme.accent
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            LKText {
                objectName: "bannerTitle"
                text: root.inPlace ? "Open in place" : "Open"
                font.family: Theme.fontFamily
                font.pixelSize: Theme.subheadlineSize
                font.weight: Font.Medium
                color: Theme.text
            }
            PathText {
                objectName: "mountPathText"
                text: root.path
            }
        }
    }
}
