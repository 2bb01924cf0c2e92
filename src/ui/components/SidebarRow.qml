import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import LatchKeep.UI

// One row of the sidebar: a symbol and a title, and on the right a small
// count when there is one to tell. The selected row is lit in the accent
// colour with a bar along its leading edge.
KeyButton {
    id: row

    required property string title
    required property string symbol
    property bool selected: false
    property string badge: ""
    property bool badgeLit: false

    Layout.fillWidth: true
    Layout.leftMargin: 10
    Layout.rightMargin: 10
    hoverEnabled: true
    leftPadding: 12
    rightPadding: 12
    topPadding: 9
    bottomPadding: 9
    text: row.title
    Accessible.name: row.badge !== "" ? row.title + ", " + row.badge : row.title
    Accessible.role: Accessible.PageTab
    Accessible.checkable: true
    Accessible.checked: row.selected
    opacity: enabled ? 1 : 0.5

    property color tint: row.selected ? Theme.accent : row.hovered && row.enabled ? Theme.text : Theme.textDim
    Behavior on tint { ColorAnimation { duration: Theme.quick; easing.type: Easing.OutQuad } }

    contentItem: RowLayout {
        spacing: 8
        Symbol {
            Layout.preferredWidth: 20
            name: row.symbol
            size: 17
            color: row.tint
        }
        Text {
            Layout.fillWidth: true
            text: row.title
            elide: Text.ElideRight
            font.family: Theme.fontFamily
            font.pixelSize: Theme.bodySize
            font.weight: row.selected ? Font.DemiBold : Font.Normal
            color: row.tint
        }
        Rectangle {
            objectName: "badge"
            visible: row.badge !== ""
            implicitWidth: badgeText.implicitWidth + 12
            implicitHeight: badgeText.implicitHeight + 4
            radius: height / 2
            color: row.badgeLit ? Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.18) : Theme.field
            border.color: row.badgeLit ? Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.45) : Theme.border
            Text {
                id: badgeText
                anchors.centerIn: parent
                text: row.badge
                font.family: Theme.fontFamily
                font.pixelSize: Theme.caption2Size
                color: row.badgeLit ? Theme.accent : Theme.textDim
            }
        }
    }
    background: Rectangle {
        radius: 8
        color: Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b,
                       row.selected ? 0.1 : row.hovered && row.enabled ? 0.04 : 0)
        border.width: row.visualFocus ? 1 : 0
        border.color: Theme.accent
        Behavior on color { ColorAnimation { duration: Theme.quick; easing.type: Easing.OutQuad } }
        Rectangle {
            x: 0
            y: 6
            width: 3
            height: parent.height - 12
            radius: 2
            color: Theme.accent
            opacity: row.selected ? 1 : 0
            Behavior on opacity { NumberAnimation { duration: Theme.quick; easing.type: Easing.OutQuad } }
        }
    }
}
