import QtQuick
import QtQuick.Controls.Basic
import LatchKeep.UI

// A pop-up menu of labelled values in the dark palette. `value` is the
// caller's; a choice is reported through `picked`.
ComboBox {
    id: root

    required property var choices   // [{ text, value }]
    property var value

    signal picked(var value)

    model: root.choices
    textRole: "text"
    valueRole: "value"
    currentIndex: root.choices.findIndex(c => c.value === root.value)
    implicitHeight: 30
    font.family: Theme.fontFamily
    font.pixelSize: Theme.calloutSize
    hoverEnabled: true
    onActivated: (index) => root.picked(root.choices[index].value)

    contentItem: Text {
        leftPadding: 10
        rightPadding: root.indicator.width + 4
        text: root.displayText
        font: root.font
        color: Theme.text
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    indicator: Text {
        x: root.width - width - 8
        y: (root.height - height) / 2
        text: String.fromCodePoint(0xe5c5)   // arrow_drop_down
        font.family: Theme.iconFamily
        font.pixelSize: 18
        color: Theme.textDim
    }
    background: Rectangle {
        radius: 8
        color: root.hovered ? Qt.lighter(Theme.field, 1.3) : Theme.field
        border.width: root.visualFocus ? 1.5 : 1
        border.color: root.visualFocus ? Theme.accent : Theme.border
    }
    delegate: ItemDelegate {
        id: choice
        required property var modelData
        required property int index
        width: root.popup.width
        highlighted: root.highlightedIndex === index
        contentItem: Text {
            text: choice.modelData.text
            font: root.font
            color: choice.index === root.currentIndex ? Theme.accent : Theme.text
            verticalAlignment: Text.AlignVCenter
        }
        background: Rectangle {
            radius: 6
            color: choice.highlighted ? Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.12) : "transparent"
        }
    }
    popup: Popup {
        y: root.height + 4
        width: root.width
        padding: 4
        implicitHeight: contentItem.implicitHeight + 8
        contentItem: ListView {
            clip: true
            implicitHeight: contentHeight
            model: root.popup.visible ? root.delegateModel : null
            currentIndex: root.highlightedIndex
        }
        background: Rectangle {
            radius: 8
            color: Theme.surface
            border.color: Theme.border
        }
    }
}
