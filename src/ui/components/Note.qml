import QtQuick
import QtQuick.Layouts
import LatchKeep.UI

// A note under a pane's controls: "info" is a quiet hint, "warning" a tinted
// box in the error colour that the user should not miss.
Rectangle {
    id: root

    required property string text
    property string kind: "info"   // "info" or "warning"
    readonly property bool warning: root.kind === "warning"

    Layout.fillWidth: true
    implicitWidth: row.implicitWidth + 2 * pad
    implicitHeight: row.implicitHeight + 2 * pad
    readonly property real pad: root.warning ? 10 : 0
    radius: 10
    color: root.warning ? Qt.rgba(Theme.error.r, Theme.error.g, Theme.error.b, 0.1) : "transparent"

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.margins: root.pad
        spacing: 8
        Symbol {
            Layout.alignment: Qt.AlignTop
            name: root.warning ? "exclamationmark.triangle.fill" : "info.circle"
            size: 15
            color: root.warning ? Theme.error : Theme.textDim
        }
        LKText {
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignTop
            text: root.text
            wrapMode: Text.WordWrap
            font.family: Theme.fontFamily
            font.pixelSize: Theme.footnoteSize
            lineHeight: 1.1
            color: root.warning ? Theme.text : Theme.textDim
        }
    }
}
