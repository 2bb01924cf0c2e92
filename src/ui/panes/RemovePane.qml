import QtQuick
import QtQuick.Layouts
import LatchKeep.UI

// Turn an item back into a normal folder in the same place.
ColumnLayout {
    id: root

    required property var vm
    readonly property bool busy: root.vm.isBusy
    readonly property bool canRemove: !root.busy && root.vm.removeImageURL !== "" && unlock.credentialText !== ""

    Connections {
        target: root.vm
        function onFaultyFieldChanged() {
            if (root.vm.faultyField === "removePassword" || root.vm.faultyField === "removeRecoveryKey")
                unlock.selectForCorrection()
        }
    }

    spacing: 14

    DropZone {
        objectName: "removeDropZone"
        prompt: "Choose a locked item to turn back into a folder\u2026"
        systemImage: "lock.open"
        isFolder: false
        url: root.vm.removeImageURL
        disabled: root.busy
        chooseAction: () => root.vm.chooseImageToRemove()
        onUrlEdited: (url) => root.vm.removeImageURL = url
        onChosen: unlock.focusField()
    }
    UnlockFields {
        id: unlock
        objectName: "removeUnlock"
        password: root.vm.removePassword
        useRecovery: root.vm.removeUseRecovery
        recoveryKey: root.vm.removeRecoveryKey
        invalid: root.vm.faultyField === "removePassword" || root.vm.faultyField === "removeRecoveryKey"
        disabled: root.busy
        submitAction: () => { if (root.canRemove) root.vm.performRemove() }
        onPasswordEdited: (text) => root.vm.removePassword = text
        onRecoveryKeyEdited: (text) => root.vm.removeRecoveryKey = text
        onUseRecoveryToggled: (on) => root.vm.removeUseRecovery = on
    }
    Note {
        kind: "warning"
        text: "After this finishes, anyone with the drive can read the folder."
    }
    GhostButton {
        objectName: "repairButton"
        visible: root.vm.repairableItem !== "" && root.vm.repairableItem === root.vm.removeImageURL
        title: "Repair the Item"
        systemImage: "key.fill"
        disabled: root.busy
        action: () => root.vm.performRepair()
    }
    PrimaryButton {
        objectName: "removeButton"
        title: "Remove password"
        systemImage: "lock.open.fill"
        disabled: !root.canRemove
        action: () => root.vm.performRemove()
    }
}
