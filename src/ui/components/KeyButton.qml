import QtQuick
import QtQuick.Controls.Basic

// A button that Return and Enter press as Space does, the way every button
// of a desktop application answers the keyboard; a disabled one takes no
// key. Its look is the user's to give.
Button {
    focusPolicy: Qt.StrongFocus
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()
}
