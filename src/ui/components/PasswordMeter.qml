import QtQuick
import QtQuick.Layouts
import LatchKeep.UI

// How strong a new password is, under its field: four segments that fill
// and colour with the level, and a word, or for a weak one what is wrong
// with it. Shown once something is typed.
ColumnLayout {
    id: root

    // The view model's strength map: level (0 to 4), name, reason, weak.
    property var strength: ({ level: 0, name: "", reason: "", weak: false })
    readonly property int level: root.strength ? root.strength.level : 0
    readonly property color tint: root.level <= 1 ? Theme.error : root.level === 2 ? Theme.warning : Theme.accent
    readonly property string text: root.level === 0 ? ""
                                   : root.strength.weak ? "Weak password. " + root.strength.reason
                                   : "Password strength: " + root.strength.name

    visible: root.level > 0
    Layout.fillWidth: true
    spacing: 4

    Accessible.role: Accessible.StaticText
    Accessible.name: root.text

    RowLayout {
        Layout.fillWidth: true
        spacing: 4
        Repeater {
            model: 4
            delegate: Rectangle {
                required property int index
                Layout.fillWidth: true
                implicitHeight: 4
                radius: 2
                color: index < root.level ? root.tint : Theme.border
                Behavior on color { ColorAnimation { duration: Theme.quick } }
            }
        }
    }
    LKText {
        objectName: "strengthText"
        Layout.fillWidth: true
        text: root.text
        wrapMode: Text.WordWrap
        font.family: Theme.fontFamily
        font.pixelSize: Theme.captionSize
        color: root.strength && root.strength.weak ? Theme.error : Theme.textDim
    }
}
