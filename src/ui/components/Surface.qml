import QtQuick
import QtQuick.Layouts
import LatchKeep.UI

// A card: its children stacked top to bottom, left-aligned, on a rounded,
// outlined surface. The card is as tall as what it holds; its children are
// laid out like those of a ColumnLayout (Layout.fillWidth and friends work).
Rectangle {
    id: root

    property real padding: 16
    property alias spacing: stack.spacing
    default property alias content: stack.data

    implicitWidth: stack.implicitWidth + 2 * root.padding
    implicitHeight: stack.implicitHeight + 2 * root.padding
    radius: 14
    color: Theme.surface
    border.color: Theme.border
    border.width: 1

    ColumnLayout {
        id: stack
        anchors.fill: parent
        anchors.margins: root.padding
        spacing: 14
    }
}
