import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import LatchKeep.App
import LatchKeep.UI

// The working window: sidebar of modes, the mode's pane with its outcome,
// the inspector and the status bar. It owns the view model and the smart
// folder manager, made once when the window content first appears; all
// logic lives in them.
Rectangle {
    id: root

    readonly property alias viewModel: vm
    readonly property alias manager: smart
    readonly property alias sheets: sheetsItem
    readonly property alias chooser: chooser

    readonly property bool busy: vm.isBusy || smart.isBusy
    // The user's items are shown instead of a mode's pane.
    property bool showingItems: false
    readonly property bool smartMode: vm.mode === VaultViewModel.Smart && !root.showingItems
    readonly property var modeInfo: root.showingItems ? root.itemsInfo : root.modes[root.modeIndex]
    readonly property int modeIndex: Math.max(0, root.modes.findIndex(m => m.mode === vm.mode))

    readonly property string currentSelectedURL: {
        if (root.showingItems)
            return ""
        switch (vm.mode) {
        case VaultViewModel.Lock: return vm.lockFolderURL
        case VaultViewModel.Open: return vm.openImageURL
        case VaultViewModel.Remove: return vm.removeImageURL
        case VaultViewModel.Change: return vm.changeImageURL
        default: return vm.smartActivateURL !== "" ? vm.smartActivateURL : vm.smartCreateFolderURL
        }
    }
    readonly property string driveName: FileLocations.volumeName(root.currentSelectedURL)

    readonly property var modes: [
        {
            key: "lock", mode: VaultViewModel.Lock, title: "Lock", symbol: "lock.fill",
            heading: "Lock a folder",
            subtitle: "Choose an existing folder. LatchKeep protects it in the same place on the drive.",
            inspector: "LatchKeep copies your folder into an encrypted container, verifies every file, and only then removes the original \u2014 same place, same name. You'll get a recovery key to save.",
            pane: lockPane
        },
        {
            key: "open", mode: VaultViewModel.Open, title: "Open", symbol: "folder",
            heading: "Open a protected folder",
            subtitle: "Enter the password or recovery key to mount the folder for work.",
            inspector: "The folder is mounted as a normal working volume. Work as usual, then close it to lock it again. Nothing is written to disk in the clear.",
            pane: openPane
        },
        {
            key: "remove", mode: VaultViewModel.Remove, title: "Remove", symbol: "lock.open",
            heading: "Remove password protection",
            subtitle: "Turn the protected item back into a normal folder in the same place.",
            inspector: "The contents are copied back into a normal folder and the encrypted container is deleted. Reversible \u2014 but afterwards anyone with the drive can read it.",
            pane: removePane
        },
        {
            key: "change", mode: VaultViewModel.Change, title: "Change", symbol: "pencil",
            heading: "Change the password",
            subtitle: "Only the key wrapping changes. Your encrypted files are not copied again, and the recovery key stays the same.",
            inspector: "Only the small key file is re-wrapped with the new password. Your files are not re-encrypted or copied, so it's instant. The recovery key is unchanged.",
            pane: changePane
        },
        {
            key: "smart", mode: VaultViewModel.Smart, title: "Smart", symbol: "wand.and.stars",
            heading: "Open as a Smart Folder",
            subtitle: "Work in place, then let LatchKeep lock the folder again after inactivity, screen lock, logout, or app quit.",
            inspector: "The folder opens in place and re-locks itself automatically. Convenient \u2014 but while it's open, its contents are readable by any app running as this user account.",
            pane: smartPane
        }
    ]

    readonly property var itemsInfo: ({
        key: "items", title: "Your Items", symbol: "tray.full",
        heading: "Your items",
        subtitle: "The items you locked or opened on this computer, and what each is now.",
        inspector: "LatchKeep remembers the items you lock or open here, and finds the ones open when it starts — also those opened from the command line. Forgetting an item only takes it off this list: the item itself stays where it is.",
        pane: itemsPane
    })

    // Wider than this, lines get too long to read: the content stays this
    // wide, centred.
    readonly property real maxContentWidth: 1000

    function selectMode(mode) {
        if (root.busy)
            return
        root.showingItems = false
        vm.mode = mode
        vm.clearMessages()
    }

    function showItems() {
        if (root.busy)
            return
        root.showingItems = true
        vm.clearMessages()
    }
    // Each view starts at its title, as each mode does.
    onShowingItemsChanged: {
        scrollAnimation.stop()
        root.revealPending = false
        scroller.contentY = 0
    }

    // From the items: the pane that asks for the item's password, with it
    // chosen and the cursor in the field.
    function openItem(path, inPlace) {
        if (root.busy)
            return
        root.selectMode(inPlace ? VaultViewModel.Smart : VaultViewModel.Open)
        if (inPlace)
            vm.smartActivateURL = path
        else
            vm.openImageURL = path
        Qt.callLater(() => { if (paneLoader.item && paneLoader.item.focusCredential) paneLoader.item.focusCredential() })
    }

    // A folder handed over by "latchkeep FOLDER" (a file manager's "Lock with
    // LatchKeep"): the lock pane with it chosen and the cursor in the password
    // field. While an action runs it waits, as a click on the sidebar would.
    function takePendingFolder() {
        const folder = OpenRouter.pendingFolder
        if (folder === "" || root.busy)
            return
        OpenRouter.pendingFolder = ""
        vm.mode = VaultViewModel.Lock
        vm.lockFolderURL = folder
        // At start-up the pane may not be loaded yet.
        Qt.callLater(() => { if (paneLoader.item && paneLoader.item.focusPassword) paneLoader.item.focusPassword() })
    }
    Connections {
        target: OpenRouter
        function onPendingFolderChanged() { root.takePendingFolder() }
    }
    onBusyChanged: root.takePendingFolder()
    Component.onCompleted: root.takePendingFolder()

    // Scrolls the least that shows the status area whole (its top, if it is
    // taller than the view), with a margin, so that an action's outcome is
    // never left below the fold. The layouts settle a moment after the text
    // changes: until then every move of the area asks again.
    property bool revealPending: false
    function revealStatus() {
        root.revealPending = true
        revealWindow.restart()
        Qt.callLater(root.scrollStatusIntoView)
    }
    function scrollStatusIntoView() {
        if (!statusArea.visible)
            return
        const item = statusArea
        const top = item.mapToItem(scroller.contentItem, 0, 0).y
        const margin = 16
        let target = scroller.contentY
        if (top + item.height + margin > target + scroller.height)
            target = top + item.height + margin - scroller.height
        if (top - margin < target)
            target = top - margin
        target = Math.max(0, Math.min(target, scroller.contentHeight - scroller.height))
        if (Math.abs(target - scroller.contentY) < 0.5)
            return
        scrollAnimation.stop()
        scrollAnimation.to = target
        scrollAnimation.start()
    }

    // The keyboard's ways around: Ctrl+1 to Ctrl+5 for the modes, Ctrl+6 for
    // the items, Ctrl+O to choose the pane's folder or item, F1 for the
    // guide. Not while a sheet is up: it has the keyboard.
    function chooseForPane() {
        if (root.busy || root.showingItems)
            return
        switch (vm.mode) {
        case VaultViewModel.Lock: vm.chooseFolderToLock(); break
        case VaultViewModel.Open: vm.chooseImageToOpen(); break
        case VaultViewModel.Remove: vm.chooseImageToRemove(); break
        case VaultViewModel.Change: vm.chooseImageToChange(); break
        default: vm.chooseSmartActivateImage()
        }
    }
    Repeater {
        model: root.modes.length
        delegate: Item {
            required property int index
            Shortcut {
                sequence: "Ctrl+" + (index + 1)
                enabled: !sheetsItem.anyShown
                onActivated: root.selectMode(root.modes[index].mode)
            }
        }
    }
    Shortcut {
        sequence: "Ctrl+" + (root.modes.length + 1)
        enabled: !sheetsItem.anyShown
        onActivated: root.showItems()
    }
    Shortcut {
        sequences: [StandardKey.Open]
        enabled: !sheetsItem.anyShown
        onActivated: root.chooseForPane()
    }
    Shortcut {
        sequences: [StandardKey.HelpContents]
        enabled: !sheetsItem.anyShown
        onActivated: sheetsItem.showGuide = true
    }

    // The control the keyboard moved to is scrolled into view: Tab must
    // never leave the focus below the fold.
    function revealFocus() {
        const item = root.Window.activeFocusItem
        if (!item || !item.visible)
            return
        for (let p = item; p !== scroller.contentItem; p = p.parent)
            if (!p)
                return
        const top = item.mapToItem(scroller.contentItem, 0, 0).y
        const margin = 16
        let target = scroller.contentY
        if (top + item.height + margin > target + scroller.height)
            target = top + item.height + margin - scroller.height
        if (top - margin < target)
            target = top - margin
        target = Math.max(0, Math.min(target, scroller.contentHeight - scroller.height))
        if (Math.abs(target - scroller.contentY) >= 0.5)
            scroller.contentY = target
    }
    Connections {
        target: root.Window.window
        function onActiveFocusItemChanged() { root.revealFocus() }
    }

    color: Theme.bg

    VaultViewModel { id: vm; manager: smart }
    SmartFolderManager { id: smart }

    Component { id: lockPane; LockPane { vm: root.viewModel } }
    Component { id: openPane; OpenPane { vm: root.viewModel } }
    Component { id: removePane; RemovePane { vm: root.viewModel } }
    Component { id: changePane; ChangePane { vm: root.viewModel } }
    Component { id: smartPane; SmartPane { vm: root.viewModel; smart: root.manager } }
    Component {
        id: itemsPane
        ItemsPane {
            vm: root.viewModel
            onOpenRequested: (path) => root.openItem(path, false)
            onOpenInPlaceRequested: (path) => root.openItem(path, true)
            onRenameRequested: (path) => sheetsItem.renameItem = path
        }
    }

    RowLayout {
        anchors.fill: parent
        spacing: 0
        enabled: !sheetsItem.anyShown

        Sidebar {
            objectName: "sidebar"
            Layout.preferredWidth: 198
            Layout.fillHeight: true
            modes: root.modes
            current: root.showingItems ? -1 : vm.mode
            busy: root.busy
            itemsSelected: root.showingItems
            itemCount: vm.items.count
            openItemCount: vm.items.openCount
            onItemsPicked: root.showItems()
            brandIcon: AppInfo.iconUrl
            onPicked: (mode) => root.selectMode(mode)
        }
        Rectangle {
            Layout.preferredWidth: 1
            Layout.fillHeight: true
            color: Theme.border
        }

        ColumnLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 0

            Flickable {
                id: scroller
                objectName: "scroller"
                Layout.fillWidth: true
                Layout.fillHeight: true
                clip: true
                contentWidth: width
                contentHeight: split.implicitHeight + 48
                boundsBehavior: Flickable.StopAtBounds
                // The user's own scrolling wins over a reveal under way.
                onMovementStarted: {
                    scrollAnimation.stop()
                    root.revealPending = false
                }
                ScrollBar.vertical: ScrollBar {
                    policy: scroller.contentHeight > scroller.height ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
                    contentItem: Rectangle {
                        implicitWidth: 6
                        radius: 3
                        color: Theme.border
                    }
                }

                SplitLayout {
                    id: split
                    objectName: "splitLayout"
                    width: Math.min(scroller.width - 48, root.maxContentWidth)
                    x: Math.max(24, (scroller.width - width) / 2)
                    y: 24
                    height: implicitHeight
                    workspaceHeight: workspace.implicitHeight
                    inspectorHeight: inspector.implicitHeight

                    ColumnLayout {
                        id: workspace
                        objectName: "workspace"
                        x: 0
                        y: 0
                        width: split.workspaceWidth
                        spacing: 16

                        RowLayout {
                            Layout.fillWidth: true
                            spacing: 12
                            ColumnLayout {
                                Layout.fillWidth: true
                                Layout.alignment: Qt.AlignTop
                                spacing: 4
                                LKText {
                                    Accessible.role: Accessible.Heading
                                    objectName: "workspaceTitle"
                                    Layout.fillWidth: true
                                    text: root.modeInfo.heading
                                    wrapMode: Text.WordWrap
                                    font.family: Theme.fontFamily
                                    font.pixelSize: Theme.headerTitleSize
                                    font.weight: Font.Bold
                                    color: Theme.text
                                }
                                LKText {
                                    Layout.fillWidth: true
                                    text: root.modeInfo.subtitle
                                    wrapMode: Text.WordWrap
                                    font.family: Theme.fontFamily
                                    font.pixelSize: Theme.subheadlineSize
                                    lineHeight: 1.1
                                    color: Theme.textDim
                                }
                            }
                            IconButton {
                                objectName: "guideButton"
                                Layout.alignment: Qt.AlignTop
                                symbol: "questionmark.circle"
                                tooltip: "Guide"
                                onClicked: if (root.sheets) root.sheets.showGuide = true
                            }
                            IconButton {
                                objectName: "aboutButton"
                                Layout.alignment: Qt.AlignTop
                                symbol: "info.circle"
                                tooltip: "About LatchKeep"
                                onClicked: if (root.sheets) root.sheets.showInfo = true
                            }
                        }

                        Surface {
                            Layout.fillWidth: true
                            padding: 16
                            Loader {
                                id: paneLoader
                                objectName: "paneLoader"
                                Layout.fillWidth: true
                                sourceComponent: root.modeInfo.pane
                            }
                        }

                        StatusArea {
                            id: statusArea
                            objectName: "statusArea"
                            busy: root.smartMode ? smart.isBusy : vm.isBusy
                            hasProgress: !root.smartMode && vm.hasProgress
                            progress: vm.progressFraction
                            statusMessage: root.smartMode ? smart.statusMessage : vm.statusMessage
                            // In the smart pane the manager speaks, but a place
                            // the window couldn't show is the view model's to say.
                            errorMessage: root.smartMode ? (smart.errorMessage !== "" ? smart.errorMessage : vm.errorMessage)
                                                         : vm.errorMessage
                            successMessage: root.smartMode ? smart.successMessage : vm.successMessage
                            cancellable: !root.smartMode && vm.canCancel
                            onCancelRequested: vm.cancel()
                        }
                    }

                    ModeInfoPanel {
                        id: inspector
                        objectName: "inspector"
                        x: split.inspectorX
                        y: split.inspectorY
                        width: split.inspectorWidth
                        howItWorks: root.modeInfo.inspector
                    }
                }
            }

            StatusBar {
                objectName: "statusBar"
                Layout.fillWidth: true
                driveName: root.driveName
                busy: root.busy
                statusMessage: root.smartMode ? smart.statusMessage : vm.statusMessage
                openItemCount: vm.items.openCount
            }
        }
    }

    // The sheets are their own item, drawn over the window.
    Sheets {
        id: sheetsItem
        objectName: "sheets"
        anchors.fill: parent
        z: 10
        viewModel: vm
        manager: smart
    }

    NumberAnimation {
        id: scrollAnimation
        target: scroller
        property: "contentY"
        duration: 220
        easing.type: Easing.OutCubic
    }

    // Each mode starts at its title; an action's outcome (its progress, its
    // error, its success) is brought into view as it appears.
    Connections {
        target: vm
        function onModeChanged() {
            scrollAnimation.stop()
            root.revealPending = false
            scroller.contentY = 0
        }
    }
    Connections {
        target: statusArea
        function onShownTextChanged() {
            if (statusArea.state_ !== "")
                root.revealStatus()
        }
        function onYChanged() { if (root.revealPending) Qt.callLater(root.scrollStatusIntoView) }
        function onHeightChanged() { if (root.revealPending) Qt.callLater(root.scrollStatusIntoView) }
    }
    Connections {
        target: scroller
        function onContentHeightChanged() { if (root.revealPending) Qt.callLater(root.scrollStatusIntoView) }
        function onHeightChanged() { if (root.revealPending) Qt.callLater(root.scrollStatusIntoView) }
    }
    Timer {
        id: revealWindow
        interval: 500
        onTriggered: root.revealPending = false
    }

    // The manager's texts are what the smart pane shows: a new location
    // there makes those about the one before go too.
    Connections {
        target: vm
        function onSmartCreateFolderURLChanged() { if (vm.smartCreateFolderURL !== "") smart.clearMessages() }
        function onSmartActivateURLChanged() { if (vm.smartActivateURL !== "") smart.clearMessages() }
    }

    // The view model asks for a picker; a confirmed choice goes back to it,
    // a cancelled one changes nothing. It opens where the zone's current
    // location lies, else in the home folder.
    property int pickerKind: 0
    function locationFor(kind) {
        switch (kind) {
        case VaultViewModel.FolderToLock: return vm.lockFolderURL
        case VaultViewModel.ImageToOpen: return vm.openImageURL
        case VaultViewModel.ImageToRemove: return vm.removeImageURL
        case VaultViewModel.ImageToChange: return vm.changeImageURL
        case VaultViewModel.SmartCreateFolder: return vm.smartCreateFolderURL
        default: return vm.smartActivateURL
        }
    }
    Connections {
        target: vm
        function onPickerRequested(kind, title, selectFolder, nameFilters) {
            root.pickerKind = kind
            chooser.open(selectFolder ? FileChooser.Folder : FileChooser.File, title,
                         FileLocations.startFolder(root.locationFor(kind)), nameFilters, "", root)
        }
    }
    FileChooser {
        id: chooser
        objectName: "chooser"
        onAccepted: (location) => vm.setChosenLocation(root.pickerKind, location.toString())
    }
}
