import QtQuick
import QtQuick.Layouts
import LatchKeep.UI

// A new password typed twice, with its strength under it. A repeat that can
// no longer match shows its hint under the repeat field while the user
// types, before any button is pressed; a repeat that is still a beginning of
// the password waits until its field is left. A weak password needs the
// user's "Use this weak password" before the pane's action can run. Return
// runs the action when it can run, and otherwise moves on to the repeat
// field.
ColumnLayout {
    id: root

    property string placeholder: "Password"
    property string confirmPlaceholder: "Repeat password"
    property string fieldName
    property string confirmFieldName
    property string password
    property string confirm
    property bool disabled: false
    property bool canSubmit: false
    property var submitAction: null
    property string mismatchText: "The two passwords don't match."
    // The view model's strength of the password, and whether its weakness
    // was accepted.
    property var strength: ({ level: 0, name: "", reason: "", weak: false })
    property bool weakAccepted: false
    // The field the view model's last error names, if it is one of these.
    property bool passwordInvalid: false
    property bool confirmInvalid: false
    readonly property bool weakBlocks: root.strength.weak && !root.weakAccepted

    readonly property bool typingConfirm: confirmField.focused
    readonly property bool mismatch: root.confirm !== "" && root.confirm !== root.password
                                     && !(root.typingConfirm && root.password.startsWith(root.confirm))

    signal passwordEdited(string text)
    signal confirmEdited(string text)
    signal weakAcceptedToggled(bool accepted)

    function focusFirst() { passwordField.focusInput() }
    function selectPassword() { passwordField.selectForCorrection() }
    function selectConfirm() { confirmField.selectForCorrection() }

    function submit(fromFirst) {
        if (root.canSubmit && root.submitAction)
            root.submitAction()
        else if (fromFirst)
            confirmField.focusInput()
    }

    Layout.fillWidth: true
    spacing: 14

    LKField {
        id: passwordField
        objectName: root.fieldName
        kind: "secure"
        placeholder: root.placeholder
        text: root.password
        invalid: root.passwordInvalid
        disabled: root.disabled
        submitAction: () => root.submit(true)
        onEdited: (text) => root.passwordEdited(text)
    }

    ColumnLayout {
        Layout.fillWidth: true
        Layout.topMargin: -6
        visible: root.password !== ""
        spacing: 6
        PasswordMeter {
            objectName: root.fieldName + "Strength"
            strength: root.strength
        }
        LKCheckBox {
            objectName: root.fieldName + "UseWeak"
            visible: root.strength.weak
            Layout.fillWidth: true
            text: "Use this weak password"
            checked: root.weakAccepted
            enabled: !root.disabled
            onToggled: root.weakAcceptedToggled(checked)
        }
    }

    ColumnLayout {
        Layout.fillWidth: true
        spacing: 6

        LKField {
            id: confirmField
            objectName: root.confirmFieldName
            kind: "secure"
            placeholder: root.confirmPlaceholder
            text: root.confirm
            invalid: root.confirmInvalid || root.mismatch
            disabled: root.disabled
            submitAction: () => root.submit(false)
            onEdited: (text) => root.confirmEdited(text)
        }

        RowLayout {
            objectName: "mismatchHint"
            visible: root.mismatch
            Layout.fillWidth: true
            Layout.leftMargin: 2
            spacing: 6
            Symbol {
                Layout.alignment: Qt.AlignTop
                name: "exclamationmark.triangle.fill"
                size: 14
                color: Theme.error
            }
            LKText {
                Layout.fillWidth: true
                text: root.mismatchText
                wrapMode: Text.WordWrap
                font.family: Theme.fontFamily
                font.pixelSize: Theme.footnoteSize
                color: Theme.error
            }
        }
    }
}
