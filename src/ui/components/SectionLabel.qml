import QtQuick
import QtQuick.Layouts
import LatchKeep.UI

// The short caption above a group of controls.
LKText {
    Layout.fillWidth: true
    font.family: Theme.fontFamily
    font.pixelSize: Theme.captionSize
    font.weight: Font.DemiBold
    font.capitalization: Font.AllUppercase
    font.letterSpacing: 0.6
    color: Theme.textDim
    wrapMode: Text.WordWrap
}
