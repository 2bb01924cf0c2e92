import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import LatchKeep.UI

// Password or recovery key: one field at a time, chosen by the checkbox. Both
// texts are kept while the other field is shown.
ColumnLayout {
    id: root

    property string password
    property bool useRecovery: false
    property string recoveryKey
    property bool disabled: false
    property var submitAction: null
    // The visible field's text was refused.
    property bool invalid: false

    // The text that unlocks: what the visible field holds.
    readonly property string credentialText: root.useRecovery ? root.recoveryKey : root.password

    signal passwordEdited(string text)
    signal recoveryKeyEdited(string text)
    signal useRecoveryToggled(bool on)

    function focusField() { (root.useRecovery ? recoveryField : passwordField).focusInput() }
    function selectForCorrection() { (root.useRecovery ? recoveryField : passwordField).selectForCorrection() }

    Layout.fillWidth: true
    spacing: 8

    LKField {
        id: passwordField
        objectName: "passwordField"
        visible: !root.useRecovery
        kind: "secure"
        placeholder: "Password"
        text: root.password
        invalid: root.invalid && !root.useRecovery
        disabled: root.disabled
        submitAction: root.submitAction
        onEdited: (text) => root.passwordEdited(text)
    }

    LKField {
        id: recoveryField
        objectName: "recoveryField"
        visible: root.useRecovery
        kind: "plain"
        mono: true
        placeholder: "Recovery key (XXXX-XXXX-\u2026)"
        text: root.recoveryKey
        invalid: root.invalid && root.useRecovery
        disabled: root.disabled
        submitAction: root.submitAction
        onEdited: (text) => root.recoveryKeyEdited(text)
    }

    LKCheckBox {
        objectName: "recoveryCheck"
        text: "Use recovery key instead"
        checked: root.useRecovery
        enabled: !root.disabled
        onToggled: root.useRecoveryToggled(checked)
    }
}
