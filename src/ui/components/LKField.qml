import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import LatchKeep.UI

// A text or password field on the field background. The text is owned by the
// caller: bind `text` to it and write it back from `edited`, so an action
// that empties the model empties the field too. Once the field holds text
// its placeholder moves onto the top edge as a label, so that fields that
// look alike ("New password", "Repeat new password") still say which is
// which.
Rectangle {
    id: root

    property string kind: "plain"   // "plain" or "secure"
    property string placeholder
    property string text
    property bool mono: false
    property bool disabled: false
    property var submitAction: null  // called on Return when set
    readonly property bool focused: input.activeFocus
    property bool reveal: false
    // What is typed here was refused (a wrong password, a repeat that
    // differs): outlined in the error colour until it changes.
    property bool invalid: false
    readonly property bool masked: root.kind === "secure" && !root.reveal
    readonly property alias input: input
    readonly property bool labelShown: input.text !== "" && root.placeholder !== ""

    signal edited(string text)

    function focusInput() { input.forceActiveFocus() }
    // For correcting: the cursor in the field with all of it selected, so
    // that typing replaces it.
    function selectForCorrection() {
        input.forceActiveFocus()
        input.selectAll()
    }

    Layout.fillWidth: true
    implicitWidth: 240
    implicitHeight: Math.max(input.implicitHeight, revealButton.implicitHeight) + 18
    radius: 10
    color: Theme.field
    border.width: root.focused || root.invalid ? 1.5 : 1
    border.color: root.invalid ? Theme.error : root.focused ? Theme.accent : Theme.border
    opacity: root.disabled ? 0.55 : 1
    Behavior on border.color { ColorAnimation { duration: Theme.quick; easing.type: Easing.OutQuad } }

    // On the edge, over a patch of the field's own colour that hides the
    // outline behind the text.
    Rectangle {
        objectName: "fieldLabel"
        visible: root.labelShown
        x: 8
        y: -height / 2
        width: label.implicitWidth + 6
        height: label.implicitHeight
        radius: 3
        color: Theme.field
        Text {
            id: label
            anchors.centerIn: parent
            text: root.placeholder
            font.family: Theme.fontFamily
            font.pixelSize: Theme.caption2Size
            color: root.invalid ? Theme.error : root.focused ? Theme.accent : Theme.textDim
        }
    }

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 10
        anchors.rightMargin: 10
        spacing: 6

        TextField {
            id: input
            Layout.fillWidth: true
            enabled: !root.disabled
            text: root.text
            echoMode: root.masked ? TextInput.Password : TextInput.Normal
            passwordCharacter: "\u2022"
            placeholderText: root.placeholder
            placeholderTextColor: Qt.rgba(Theme.textDim.r, Theme.textDim.g, Theme.textDim.b, 0.75)
            color: Theme.text
            selectionColor: Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.35)
            selectedTextColor: Theme.text
            font.family: root.mono ? Theme.monoFamily : Theme.fontFamily
            font.pixelSize: Theme.bodySize
            padding: 0
            topPadding: 0
            bottomPadding: 0
            // Secrets stay out of the input method's memory and suggestions.
            inputMethodHints: root.kind === "secure" ? (Qt.ImhHiddenText | Qt.ImhSensitiveData | Qt.ImhNoPredictiveText)
                                                     : Qt.ImhNoPredictiveText
            background: null
            onTextEdited: root.edited(input.text)
            Keys.onReturnPressed: (event) => { if (root.submitAction) root.submitAction(); else event.accepted = false }
            Keys.onEnterPressed: (event) => { if (root.submitAction) root.submitAction(); else event.accepted = false }
        }

        ToolButton {
            id: revealButton
            visible: root.kind === "secure"
            enabled: !root.disabled
            focusPolicy: Qt.NoFocus
            implicitWidth: 22
            implicitHeight: 22
            padding: 0
            hoverEnabled: true
            ToolTip.visible: hovered
            ToolTip.delay: 500
            ToolTip.text: root.reveal ? "Hide password" : "Show password"
            Accessible.name: ToolTip.text
            contentItem: Symbol {
                name: root.reveal ? "eye.slash" : "eye"
                size: 15
                color: revealButton.hovered ? Theme.text : Theme.textDim
            }
            background: null
            onClicked: root.reveal = !root.reveal
        }
    }
}
