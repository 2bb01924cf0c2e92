import QtQuick
import LatchKeep.UI
import LatchKeep.App

// The main window's four sheets and the state they share. The window places
// this once over its whole content; each sheet comes up while its condition
// holds and, however it is dismissed, resets that condition.
Item {
    id: root

    required property var viewModel
    required property var manager

    property bool showInfo: false
    property bool showGuide: false
    property bool showQuit: false
    // The item the rename sheet renames; "" when none.
    property string renameItem: ""

    // The quit question was answered: close the window and quit.
    signal quitRequested()

    property string doubleClickPassword: ""
    property bool doubleClickUseRecovery: false
    property string doubleClickRecoveryKey: ""

    property bool copied: false
    property bool recoverySaved: false
    // Why the last save of the recovery key failed; "" after a success.
    property string recoverySaveError: ""
    // Where the last save put it; "" until one succeeds.
    property string recoverySavedTo: ""

    // The view model's key after a lock, else the manager's after a smart
    // folder was made.
    readonly property string recoveryKey: root.viewModel.recoveryKeyToShow !== ""
                                          ? root.viewModel.recoveryKeyToShow
                                          : (root.manager.recoveryKeyToShow || "")
    // The item that key opens.
    readonly property string recoveryKeyItem: root.viewModel.recoveryKeyToShow !== ""
                                              ? root.viewModel.recoveryKeyItem
                                              : (root.manager.recoveryKeyItem || "")

    readonly property alias doubleClickSheet: doubleClickSheet
    readonly property alias recoveryKeySheet: recoveryKeySheet
    readonly property alias aboutSheet: aboutSheet
    readonly property alias guideSheet: guideSheet
    readonly property alias quitSheet: quitSheet
    readonly property alias renameSheet: renameSheet
    // A sheet is up: what lies behind it is out of reach, to the keyboard
    // and to a screen reader alike.
    readonly property bool anyShown: doubleClickSheet.visible || recoveryKeySheet.visible || aboutSheet.visible
                                     || guideSheet.visible || quitSheet.visible || renameSheet.visible
    readonly property alias saveChooser: saveChooser

    function confirmDoubleClickOpen() {
        const item = OpenRouter.pendingContainer
        if (item === "")
            return
        const useRecovery = root.doubleClickUseRecovery
        const secret = useRecovery ? root.doubleClickRecoveryKey : root.doubleClickPassword
        // The smart pane's status area is where the opening reports.
        root.viewModel.mode = VaultViewModel.Smart
        root.viewModel.clearMessages()
        root.manager.activate(item, useRecovery, secret)
        root.doubleClickPassword = ""
        root.doubleClickRecoveryKey = ""
        OpenRouter.pendingContainer = ""
    }

    // The user chose to quit with items left open: the smart folders must
    // not be closed on the way out either.
    function keepOpenAtQuit() {
        root.manager.keepOpenAtQuit = true
    }

    function cancelDoubleClickOpen() {
        OpenRouter.pendingContainer = ""
    }

    function copyRecoveryKey(key) {
        Clipboard.setSecret(key)
        root.copied = true
        // Every press schedules its own reset; an earlier one still fires on time.
        copiedReset.createObject(root)
    }

    function saveRecoveryKey(key) {
        saveChooser.key = key
        const proposed = RecoveryKeyFile.proposedLocation(root.recoveryKeyItem)
        saveChooser.open(FileChooser.Save, "Save recovery key", FileLocations.homeFolder(),
                         ["Plain text (*.txt)"], FileLocations.fileName(proposed.toString()), root)
    }

    // The save dialog's confirmed location; the box stays as the user left it.
    function writeRecoveryKey(key, location) {
        root.recoverySaveError = RecoveryKeyFile.save(key, location)
        root.recoverySavedTo = root.recoverySaveError === "" ? FileLocations.localPath(location.toString()) : ""
    }

    // The key is shown only here: once the sheet goes, neither owner keeps it.
    function dismissRecoveryKey() {
        root.viewModel.recoveryKeyToShow = ""
        root.manager.recoveryKeyToShow = ""
    }

    Component {
        id: copiedReset
        Timer {
            interval: 1600
            running: true
            onTriggered: {
                root.copied = false
                destroy()
            }
        }
    }

    FileChooser {
        id: saveChooser
        property string key
        objectName: "saveChooser"
        onAccepted: (location) => {
            root.writeRecoveryKey(saveChooser.key, location)
            saveChooser.key = ""
        }
        onRejected: saveChooser.key = ""
    }

    DoubleClickSheet {
        id: doubleClickSheet
        sheets: root
    }

    RecoveryKeySheet {
        id: recoveryKeySheet
        sheets: root
    }

    AboutSheet {
        id: aboutSheet
        shown: root.showInfo
        onDismissed: root.showInfo = false
    }

    GuideSheet {
        id: guideSheet
        shown: root.showGuide
        onDismissed: root.showGuide = false
    }

    RenameSheet {
        id: renameSheet
        sheets: root
    }

    QuitSheet {
        id: quitSheet
        sheets: root
        items: root.viewModel.items
        onQuitRequested: root.quitRequested()
    }
}
