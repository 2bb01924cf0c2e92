import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import LatchKeep.UI

// The frame every sheet is drawn in: modal, centred over the window, the
// window behind it dimmed. `shown` says when the sheet should be up; however
// it goes away (its own buttons, Escape where allowed), `dismissed` follows,
// so the owner resets exactly one place. A dialog to screen readers, named
// by its title; the title itself is drawn by the sheet's own heading.
Dialog {
    id: root

    property bool shown: false
    property bool escapeCloses: true

    signal dismissed()

    parent: T.Overlay.overlay
    anchors.centerIn: parent
    modal: true
    dim: true
    focus: true
    padding: 0
    header: null
    footer: null
    closePolicy: root.escapeCloses ? Popup.CloseOnEscape : Popup.NoAutoClose

    onShownChanged: root.shown ? root.open() : root.close()
    Component.onCompleted: if (root.shown) root.open()
    // On the way out, not once the exit animation is over: a new request
    // arriving meanwhile must not be reset by the old dismissal.
    onAboutToHide: root.dismissed()

    T.Overlay.modal: Rectangle {
        color: Theme.scrim
        Behavior on opacity { NumberAnimation { duration: 150 } }
    }

    enter: Transition {
        NumberAnimation { property: "opacity"; from: 0; to: 1; duration: 140; easing.type: Easing.OutCubic }
        NumberAnimation { property: "scale"; from: 0.97; to: 1; duration: 140; easing.type: Easing.OutCubic }
    }
    exit: Transition {
        NumberAnimation { property: "opacity"; from: 1; to: 0; duration: 100; easing.type: Easing.InCubic }
    }

    background: Rectangle {
        color: Theme.bg
        radius: 14
        border.color: Theme.border
        border.width: 1
    }
}
