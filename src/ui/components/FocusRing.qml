import QtQuick
import LatchKeep.UI

// The keyboard-focus outline of controls whose own look has no border to
// light up (checkboxes, links): an accent ring just outside the control.
Rectangle {
    property bool shown: false

    anchors.fill: parent
    anchors.margins: -4
    radius: 6
    color: "transparent"
    border.width: 2
    border.color: Theme.accent
    visible: shown
}
