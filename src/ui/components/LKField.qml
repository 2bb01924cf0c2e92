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
        LKText {
            id: label
            // The field is named by the same words.
            Accessible.ignored: true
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

        // A bare TextInput: Qt Quick Controls' TextField gives a password
        // field no accessible name, whatever it is told.
        TextInput {
            id: input
            Layout.fillWidth: true
            enabled: !root.disabled
            text: root.text
            echoMode: root.masked ? TextInput.Password : TextInput.Normal
            passwordCharacter: "\u2022"
            color: Theme.text
            selectionColor: Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.35)
            selectedTextColor: Theme.text
            selectByMouse: true
            clip: true
            font.family: root.mono ? Theme.monoFamily : Theme.fontFamily
            font.pixelSize: Theme.bodySize
            // Secrets stay out of the input method's memory and suggestions.
            inputMethodHints: root.kind === "secure" ? (Qt.ImhHiddenText | Qt.ImhSensitiveData | Qt.ImhNoPredictiveText)
                                                     : Qt.ImhNoPredictiveText
            activeFocusOnTab: true
            // Named by its label. Not marked passwordEdit: Qt then drops the
            // name too; the masked echo already makes it a password field.
            Accessible.role: Accessible.EditableText
            Accessible.name: root.placeholder
            Accessible.description: root.invalid ? "Refused: correct it and try again." : ""
            onTextEdited: root.edited(input.text)
            Keys.onReturnPressed: (event) => { if (root.submitAction) root.submitAction(); else event.accepted = false }
            Keys.onEnterPressed: (event) => { if (root.submitAction) root.submitAction(); else event.accepted = false }

            Text {
                objectName: "placeholderText"
                anchors.fill: parent
                verticalAlignment: Text.AlignVCenter
                visible: input.text === "" && !input.preeditText
                text: root.placeholder
                elide: Text.ElideRight
                font: input.font
                color: Qt.rgba(Theme.textDim.r, Theme.textDim.g, Theme.textDim.b, 0.75)
            }
        }

        ToolButton {
            id: revealButton
            visible: root.kind === "secure"
            enabled: !root.disabled
            // Reachable by keyboard too: Tab from the field, then Space.
            focusPolicy: Qt.TabFocus
            implicitWidth: 22
            implicitHeight: 22
            padding: 0
            hoverEnabled: true
            Accessible.name: root.reveal ? "Hide password" : "Show password"
            LKToolTip {
                text: revealButton.Accessible.name
                shown: revealButton.hovered || revealButton.visualFocus
            }
            Keys.onReturnPressed: root.reveal = !root.reveal
            Keys.onEnterPressed: root.reveal = !root.reveal
            contentItem: Symbol {
                name: root.reveal ? "eye.slash" : "eye"
                size: 15
                color: revealButton.hovered || revealButton.visualFocus ? Theme.text : Theme.textDim
            }
            background: FocusRing {
                anchors.margins: -2
                radius: width / 2
                shown: revealButton.visualFocus
            }
            onClicked: root.reveal = !root.reveal
        }
    }
}
