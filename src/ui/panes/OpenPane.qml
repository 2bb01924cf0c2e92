import QtQuick
import QtQuick.Layouts
import LatchKeep.UI

// Open an item for work. Closed: the credential and "Open". Open (here, in
// another window, from the command line, or in place): where its files are,
// "Show in File Manager" and "Close". A close that programs refuse names
// them and offers "Close Anyway" beside it. Another item may be chosen
// meanwhile; the open one stays in the user's items.
ColumnLayout {
    id: root

    required property var vm
    readonly property bool busy: root.vm.isBusy
    readonly property bool mounted: root.vm.openedMountPoint !== ""
    readonly property bool canOpen: !root.busy && root.vm.openImageURL !== "" && unlock.credentialText !== ""

    function focusCredential() { if (!root.mounted) unlock.focusField() }

    Connections {
        target: root.vm
        function onFaultyFieldChanged() {
            if (root.vm.faultyField === "openPassword" || root.vm.faultyField === "openRecoveryKey")
                unlock.selectForCorrection()
        }
    }

    spacing: 14

    DropZone {
        objectName: "openDropZone"
        prompt: "Choose a locked item to open\u2026"
        systemImage: "lock.fill"
        isFolder: false
        url: root.vm.openImageURL
        disabled: root.busy
        chooseAction: () => root.vm.chooseImageToOpen()
        onUrlEdited: (url) => root.vm.openImageURL = url
        onChosen: if (!root.mounted) unlock.focusField()
    }

    MountedBanner {
        objectName: "mountedBanner"
        visible: root.mounted
        path: root.vm.openedMountPoint
        inPlace: root.vm.openedInPlace
    }
    RowLayout {
        visible: root.mounted
        spacing: 8
        GhostButton {
            objectName: "showButton"
            title: "Show in File Manager"
            systemImage: "folder"
            action: () => Qt.openUrlExternally(FileLocations.toUrl(root.vm.openedMountPoint))
        }
        GhostButton {
            objectName: "closeButton"
            title: "Close"
            systemImage: "eject.fill"
            disabled: root.busy
            action: () => root.vm.performClose()
        }
        GhostButton {
            objectName: "closeAnywayButton"
            visible: root.vm.closeRefused
            title: "Close Anyway"
            systemImage: "exclamationmark.triangle.fill"
            role: "destructive"
            disabled: root.busy
            action: () => root.vm.performForceClose()
        }
    }

    UnlockFields {
        id: unlock
        objectName: "openUnlock"
        visible: !root.mounted
        password: root.vm.openPassword
        useRecovery: root.vm.openUseRecovery
        recoveryKey: root.vm.openRecoveryKey
        invalid: root.vm.faultyField === "openPassword" || root.vm.faultyField === "openRecoveryKey"
        disabled: root.busy
        submitAction: () => { if (root.canOpen) root.vm.performOpen() }
        onPasswordEdited: (text) => root.vm.openPassword = text
        onRecoveryKeyEdited: (text) => root.vm.openRecoveryKey = text
        onUseRecoveryToggled: (on) => root.vm.openUseRecovery = on
    }
    GhostButton {
        objectName: "repairButton"
        visible: root.vm.repairableItem !== "" && root.vm.repairableItem === root.vm.openImageURL
        title: "Repair the Item"
        systemImage: "key.fill"
        disabled: root.busy
        action: () => root.vm.performRepair()
    }
    PrimaryButton {
        objectName: "openButton"
        visible: !root.mounted
        title: "Open"
        systemImage: "lock.open.fill"
        disabled: !root.canOpen
        action: () => root.vm.performOpen()
    }
}
