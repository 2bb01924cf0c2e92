import QtQuick
import QtQuick.Layouts
import LatchKeep.UI

// A 1-pixel separator in the outline colour.
Rectangle {
    Layout.fillWidth: true
    implicitHeight: 1
    implicitWidth: 1
    color: Theme.border
}
