import QtQuick
import LatchKeep.UI

// Text that a screen reader reads: a label named by what it says. Every
// text of the window uses it, except a button's own caption (the button is
// named by it already) and the symbols.
Text {
    Accessible.role: Accessible.StaticText
    Accessible.name: text
    font.family: Theme.fontFamily
    color: Theme.text
}
