import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import LatchKeep.UI

// One row of the sidebar: a symbol and a title, and on the right a small
// count when there is one to tell. The selected row is lit in the accent
// colour with a bar along its leading edge. A screen reader knows it as a
// page tab, selected or not: not a button, whose kind Qt would keep.
FocusScope {
    id: row

    required property string title
    required property string symbol
    property bool selected: false
    property string badge: ""
    property bool badgeLit: false
    // Its keyboard shortcut, said in its tooltip ("Ctrl+1").
    property string shortcut: ""
    readonly property bool hovered: hover.hovered
    readonly property bool visualFocus: row.activeFocus

    signal clicked()

    function press() {
        if (row.enabled)
            row.clicked()
    }

    Layout.fillWidth: true
    Layout.leftMargin: 10
    Layout.rightMargin: 10
    implicitWidth: content.implicitWidth + 24
    implicitHeight: content.implicitHeight + 18
    activeFocusOnTab: true
    Keys.onSpacePressed: row.press()
    Keys.onReturnPressed: row.press()
    Keys.onEnterPressed: row.press()
    Accessible.role: Accessible.PageTab
    Accessible.name: row.badge !== "" ? row.title + ", " + row.badge : row.title
    Accessible.focusable: true
    Accessible.selectable: true
    Accessible.selected: row.selected
    Accessible.onPressAction: row.press()
    opacity: enabled ? 1 : 0.5

    HoverHandler { id: hover }
    LKToolTip {
        text: row.shortcut !== "" ? row.title + " (" + row.shortcut + ")" : ""
        shown: row.hovered
    }
    TapHandler { onTapped: row.press() }

    property color tint: row.selected ? Theme.accent : row.hovered && row.enabled ? Theme.text : Theme.textDim
    Behavior on tint { ColorAnimation { duration: Theme.quick; easing.type: Easing.OutQuad } }

    RowLayout {
        id: content
        anchors.fill: parent
        anchors.leftMargin: 12
        anchors.rightMargin: 12
        anchors.topMargin: 9
        anchors.bottomMargin: 9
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
    Rectangle {
        z: -1
        anchors.fill: parent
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
