import QtQuick
import QtQuick.Layouts
import LatchKeep.UI

// Open an item for work. Nothing mounted: the credential and "Open". Once
// mounted: the banner with the mount point, "Show" and "Close and lock"; the
// drop zone stays locked until the item is closed.
ColumnLayout {
    id: root

    required property var vm
    readonly property bool busy: root.vm.isBusy
    readonly property bool mounted: root.vm.openedMountPoint !== ""
    readonly property bool canOpen: !root.busy && root.vm.openImageURL !== "" && unlock.credentialText !== ""

    spacing: 14

    DropZone {
        objectName: "openDropZone"
        prompt: "Choose a locked item to open\u2026"
        systemImage: "lock.fill"
        isFolder: false
        url: root.vm.openImageURL
        disabled: root.busy || root.mounted
        chooseAction: () => root.vm.chooseImageToOpen()
        onUrlEdited: (url) => root.vm.openImageURL = url
        onChosen: if (!root.mounted) unlock.focusField()
    }

    MountedBanner {
        objectName: "mountedBanner"
        visible: root.mounted
        path: root.vm.openedMountPoint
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
            title: "Close and lock"
            systemImage: "eject.fill"
            role: "destructive"
            disabled: root.busy
            action: () => root.vm.performClose()
        }
    }

    UnlockFields {
        id: unlock
        objectName: "openUnlock"
        visible: !root.mounted
        password: root.vm.openPassword
        useRecovery: root.vm.openUseRecovery
        recoveryKey: root.vm.openRecoveryKey
        disabled: root.busy
        submitAction: () => { if (root.canOpen) root.vm.performOpen() }
        onPasswordEdited: (text) => root.vm.openPassword = text
        onRecoveryKeyEdited: (text) => root.vm.openRecoveryKey = text
        onUseRecoveryToggled: (on) => root.vm.openUseRecovery = on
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
