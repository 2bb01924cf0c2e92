import QtQuick
import QtQuick.Layouts
import LatchKeep.UI

// Change the password: prove the right with the current password or the
// recovery key, then type the new one twice.
ColumnLayout {
    id: root

    required property var vm
    readonly property bool busy: root.vm.isBusy
    readonly property bool canChange: !root.busy && root.vm.changeImageURL !== "" && unlock.credentialText !== ""
                                      && root.vm.changeNewPassword !== ""
                                      && root.vm.changeNewPassword === root.vm.changeNewConfirm
                                      && !newPair.weakBlocks

    Connections {
        target: root.vm
        function onFaultyFieldChanged() {
            const field = root.vm.faultyField
            if (field === "changeCurrentPassword" || field === "changeRecoveryKey")
                unlock.selectForCorrection()
            else if (field === "changeNewPassword")
                newPair.selectPassword()
            else if (field === "changeNewConfirm")
                newPair.selectConfirm()
        }
    }

    spacing: 14

    DropZone {
        objectName: "changeDropZone"
        prompt: "Choose a locked item\u2026"
        systemImage: "pencil"
        isFolder: false
        url: root.vm.changeImageURL
        disabled: root.busy
        chooseAction: () => root.vm.chooseImageToChange()
        onUrlEdited: (url) => root.vm.changeImageURL = url
        onChosen: unlock.focusField()
    }
    SectionLabel { text: "Current password or recovery key" }
    UnlockFields {
        id: unlock
        objectName: "changeUnlock"
        password: root.vm.changeCurrentPassword
        useRecovery: root.vm.changeUseRecovery
        recoveryKey: root.vm.changeRecoveryKey
        invalid: root.vm.faultyField === "changeCurrentPassword" || root.vm.faultyField === "changeRecoveryKey"
        disabled: root.busy
        submitAction: () => root.canChange ? root.vm.performChangePassword() : newPair.focusFirst()
        onPasswordEdited: (text) => root.vm.changeCurrentPassword = text
        onRecoveryKeyEdited: (text) => root.vm.changeRecoveryKey = text
        onUseRecoveryToggled: (on) => root.vm.changeUseRecovery = on
    }
    PasswordPair {
        id: newPair
        placeholder: "New password"
        confirmPlaceholder: "Repeat new password"
        fieldName: "changeNewField"
        confirmFieldName: "changeConfirmField"
        mismatchText: "The two new passwords don't match."
        password: root.vm.changeNewPassword
        confirm: root.vm.changeNewConfirm
        strength: root.vm.changeStrength
        weakAccepted: root.vm.changeWeakAccepted
        passwordInvalid: root.vm.faultyField === "changeNewPassword"
        confirmInvalid: root.vm.faultyField === "changeNewConfirm"
        disabled: root.busy
        canSubmit: root.canChange
        submitAction: () => root.vm.performChangePassword()
        onPasswordEdited: (text) => root.vm.changeNewPassword = text
        onConfirmEdited: (text) => root.vm.changeNewConfirm = text
        onWeakAcceptedToggled: (accepted) => root.vm.changeWeakAccepted = accepted
    }
    Note {
        text: "The folder stays protected during this change. Your recovery key does not change."
    }
    GhostButton {
        objectName: "repairButton"
        visible: root.vm.repairableItem !== "" && root.vm.repairableItem === root.vm.changeImageURL
        title: "Repair the Item"
        systemImage: "key.fill"
        disabled: root.busy
        action: () => root.vm.performRepair()
    }
    PrimaryButton {
        objectName: "changeButton"
        title: "Change password"
        systemImage: "key.fill"
        disabled: !root.canChange
        action: () => root.vm.performChangePassword()
    }
}
