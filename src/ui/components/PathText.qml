import QtQuick
import QtQuick.Layouts
import LatchKeep.UI

// A file-system path on one line, elided in the middle so that both the
// start and the folder's own name stay readable.
LKText {
    Layout.fillWidth: true
    font.family: Theme.monoFamily
    font.pixelSize: Theme.caption2Size
    color: Theme.textDim
    elide: Text.ElideMiddle
    maximumLineCount: 1
}
