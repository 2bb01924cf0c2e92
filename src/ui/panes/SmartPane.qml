import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import LatchKeep.UI

// Smart folders: make a folder smart, open one in place with its auto-close
// time, and the list of those open right now. Its inputs live in the view
// model, its work in the manager.
ColumnLayout {
    id: root

    required property var vm
    required property var smart
    readonly property bool busy: root.smart.isBusy
    readonly property bool canCreate: !root.busy && root.vm.smartCreateFolderURL !== ""
                                      && root.vm.smartCreatePassword !== ""
                                      && root.vm.smartCreatePassword === root.vm.smartCreateConfirm
                                      && !createPasswords.weakBlocks
    readonly property bool canActivate: !root.busy && root.vm.smartActivateURL !== "" && unlock.credentialText !== ""

    // What was typed stays until the manager's work succeeds.
    function create() { root.vm.performCreateSmartFolder() }
    function activate() { root.vm.performOpenInPlace() }

    Connections {
        target: root.vm
        function onFaultyFieldChanged() {
            const field = root.vm.faultyField
            if (field === "smartCreatePassword")
                createPasswords.selectPassword()
            else if (field === "smartCreateConfirm")
                createPasswords.selectConfirm()
            else if (field === "smartActivatePassword" || field === "smartActivateRecoveryKey")
                unlock.selectForCorrection()
        }
    }

    function focusCredential() { unlock.focusField() }

    spacing: 14

    SectionLabel { text: "Create a Smart Folder" }
    DropZone {
        objectName: "smartCreateDropZone"
        prompt: "Choose a folder to make smart\u2026"
        systemImage: "folder.badge.gearshape"
        isFolder: true
        url: root.vm.smartCreateFolderURL
        disabled: root.busy
        chooseAction: () => root.vm.chooseSmartCreateFolder()
        onUrlEdited: (url) => root.vm.smartCreateFolderURL = url
        onChosen: createPasswords.focusFirst()
    }
    SyncNote {
        objectName: "smartSyncNote"
        text: root.vm.smartCreateSyncWarning
    }
    PasswordPair {
        id: createPasswords
        fieldName: "smartPasswordField"
        confirmFieldName: "smartConfirmField"
        password: root.vm.smartCreatePassword
        confirm: root.vm.smartCreateConfirm
        strength: root.vm.smartCreateStrength
        weakAccepted: root.vm.smartCreateWeakAccepted
        passwordInvalid: root.vm.faultyField === "smartCreatePassword"
        confirmInvalid: root.vm.faultyField === "smartCreateConfirm"
        disabled: root.busy
        canSubmit: root.canCreate
        submitAction: () => root.create()
        onPasswordEdited: (text) => root.vm.smartCreatePassword = text
        onConfirmEdited: (text) => root.vm.smartCreateConfirm = text
        onWeakAcceptedToggled: (accepted) => root.vm.smartCreateWeakAccepted = accepted
    }
    GhostButton {
        objectName: "createButton"
        title: "Create Smart Folder"
        systemImage: "wand.and.stars"
        disabled: !root.canCreate
        action: () => root.create()
    }

    Rule {}

    SectionLabel { text: "Open in place" }
    DropZone {
        objectName: "smartActivateDropZone"
        prompt: "Choose a Smart Folder\u2026"
        systemImage: "folder.fill"
        isFolder: false
        url: root.vm.smartActivateURL
        disabled: root.busy
        chooseAction: () => root.vm.chooseSmartActivateImage()
        onUrlEdited: (url) => root.vm.smartActivateURL = url
        onChosen: unlock.focusField()
    }
    UnlockFields {
        id: unlock
        objectName: "smartUnlock"
        password: root.vm.smartActivatePassword
        useRecovery: root.vm.smartActivateUseRecovery
        recoveryKey: root.vm.smartActivateRecoveryKey
        invalid: root.vm.faultyField === "smartActivatePassword" || root.vm.faultyField === "smartActivateRecoveryKey"
        disabled: root.busy
        submitAction: () => { if (root.canActivate) root.activate() }
        onPasswordEdited: (text) => root.vm.smartActivatePassword = text
        onRecoveryKeyEdited: (text) => root.vm.smartActivateRecoveryKey = text
        onUseRecoveryToggled: (on) => root.vm.smartActivateUseRecovery = on
    }
    RowLayout {
        spacing: 10
        LKText {
            text: "Auto-close after"
            font.family: Theme.fontFamily
            font.pixelSize: Theme.calloutSize
            color: Theme.textDim
        }
        MenuPicker {
            objectName: "timeoutPicker"
            Layout.preferredWidth: 96
            Accessible.name: "Auto-close after"
            choices: [
                { text: "1 min", value: 1 },
                { text: "2 min", value: 2 },
                { text: "5 min", value: 5 },
                { text: "15 min", value: 15 },
                { text: "30 min", value: 30 }
            ]
            value: root.smart.timeoutMinutes
            onPicked: (value) => root.smart.timeoutMinutes = value
        }
        Item { Layout.fillWidth: true }
    }
    PrimaryButton {
        objectName: "activateButton"
        title: "Open in place"
        systemImage: "arrow.up.forward.app"
        disabled: !root.canActivate
        action: () => root.activate()
    }

    Rule { visible: root.smart.active.length > 0 }
    SectionLabel {
        visible: root.smart.active.length > 0
        text: "Open Smart Folders"
    }
    Repeater {
        model: root.smart.active
        delegate: SmartFolderRow {
            id: row
            required property var modelData
            entry: modelData
            busy: root.busy
            minutesLeft: modelData.minutesLeft
            onCloseRequested: root.smart.attemptClose(modelData.id, false)
            onCloseAnywayRequested: root.smart.forceClose(modelData.id)
            onShowRequested: Qt.openUrlExternally(FileLocations.toUrl(modelData.mountPath))
            // The minutes count down between the manager's changes.
            Timer {
                interval: 15000
                repeat: true
                running: true
                onTriggered: row.minutesLeft = root.smart.minutesLeft(row.modelData.id)
            }
        }
    }

    Note {
        kind: "warning"
        text: "While a Smart Folder is open, its contents are readable by processes running as this user account."
    }
}
