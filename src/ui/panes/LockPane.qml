import QtQuick
import QtQuick.Layouts
import LatchKeep.UI

// Lock a folder: the folder, the password twice, and the button. The button
// waits until the form can succeed: both passwords typed and alike, and a
// weak one accepted as such.
ColumnLayout {
    id: root

    required property var vm
    readonly property bool busy: root.vm.isBusy
    readonly property bool canLock: !root.busy && root.vm.lockFolderURL !== ""
                                    && root.vm.lockPassword !== "" && root.vm.lockPassword === root.vm.lockConfirm
                                    && !passwords.weakBlocks

    function focusPassword() { passwords.focusFirst() }

    Connections {
        target: root.vm
        function onFaultyFieldChanged() {
            if (root.vm.faultyField === "lockPassword")
                passwords.selectPassword()
            else if (root.vm.faultyField === "lockConfirm")
                passwords.selectConfirm()
        }
    }

    spacing: 14

    DropZone {
        objectName: "lockDropZone"
        prompt: "Choose the folder to protect\u2026"
        systemImage: "folder.badge.plus"
        isFolder: true
        url: root.vm.lockFolderURL
        disabled: root.busy
        chooseAction: () => root.vm.chooseFolderToLock()
        onUrlEdited: (url) => root.vm.lockFolderURL = url
        onChosen: passwords.focusFirst()
    }
    SyncNote {
        objectName: "lockSyncNote"
        text: root.vm.lockSyncWarning
    }
    PasswordPair {
        id: passwords
        fieldName: "lockPasswordField"
        confirmFieldName: "lockConfirmField"
        password: root.vm.lockPassword
        confirm: root.vm.lockConfirm
        strength: root.vm.lockStrength
        weakAccepted: root.vm.lockWeakAccepted
        passwordInvalid: root.vm.faultyField === "lockPassword"
        confirmInvalid: root.vm.faultyField === "lockConfirm"
        disabled: root.busy
        canSubmit: root.canLock
        submitAction: () => root.vm.performLock()
        onPasswordEdited: (text) => root.vm.lockPassword = text
        onConfirmEdited: (text) => root.vm.lockConfirm = text
        onWeakAcceptedToggled: (accepted) => root.vm.lockWeakAccepted = accepted
    }
    PrimaryButton {
        objectName: "lockButton"
        title: "Lock with password"
        systemImage: "lock.fill"
        disabled: !root.canLock
        action: () => root.vm.performLock()
    }
}
