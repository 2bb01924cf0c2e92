import QtQuick
import QtTest
import QtQuick.Templates as T
import LatchKeep.App
import LatchKeep.UI

// The working window: layout, sidebar, status area and status bar.
Item {
    id: root
    width: 1200
    height: 800

    Component {
        id: contentComponent
        ContentView { height: 800 }
    }
    Component {
        id: statusBarComponent
        StatusBar { width: 600 }
    }

    // The keyboard focus belongs to the window the desktop has made active.
    // Qt 6.8's offscreen platform reports the test's window active without
    // giving it the focus: no item there takes the focus until it is asked
    // for, as a desktop does when the user comes to the window.
    function takeTheFocus(test) {
        root.Window.window.requestActivate()
        test.tryVerify(() => root.Window.contentItem.activeFocus, 5000, "the test's window never took the focus")
    }

    // The sidebar (198) and its rule (1) and the region's padding (2 × 24)
    // come off the window's width before the region's layout sees it.
    function windowWidthFor(regionWidth) { return regionWidth + 198 + 1 + 48 }

    TestCase {
        name: "Layout"
        when: windowShown

        function test_inspectorPlacement_data() {
            return [
                { tag: "859 stacks", region: 859, wide: false },
                { tag: "860 side by side", region: 860, wide: true },
            ]
        }

        function test_inspectorPlacement(data) {
            const view = createTemporaryObject(contentComponent, root, { width: windowWidthFor(data.region) })
            const split = findChild(view, "splitLayout")
            const workspace = findChild(view, "workspace")
            const inspector = findChild(view, "inspector")
            compare(split.width, data.region)
            if (data.wide) {
                compare(inspector.width, 240)
                compare(inspector.y, 0)
                compare(inspector.x, data.region - 240)
                compare(workspace.width, data.region - 240 - 20)
            } else {
                compare(inspector.width, data.region)
                compare(inspector.x, 0)
                compare(workspace.width, data.region)
                verify(inspector.y >= workspace.height + 20)
            }
        }

        // On a wide window the content keeps a readable width, centred.
        function test_readableWidthOnWideWindows() {
            const view = createTemporaryObject(contentComponent, root, { width: 1800 })
            const scroller = findChild(view, "scroller")
            const split = findChild(view, "splitLayout")
            compare(split.width, view.maxContentWidth)
            compare(split.x, (scroller.width - split.width) / 2)
            verify(split.wide)
        }
    }

    TestCase {
        name: "Scrolling"
        when: windowShown

        function viewportTop(scroller, item) { return item.mapToItem(scroller, 0, 0).y }
        function inView(scroller, item) {
            const top = viewportTop(scroller, item)
            return top >= 0 && top + item.height <= scroller.height
        }

        // An outcome that appears below the fold is brought into view: after
        // a wrong password in the double-click sheet the window turns to the
        // smart pane, whose status area lies far below its title.
        function test_outcomeBroughtIntoView_data() {
            return [
                { tag: "double-click opening fails", height: 640, mode: VaultViewModel.Smart },
                { tag: "error of the change pane, smallest window", height: 480, mode: VaultViewModel.Change },
            ]
        }

        function test_outcomeBroughtIntoView(data) {
            const view = createTemporaryObject(contentComponent, root, { width: 920, height: data.height })
            const scroller = findChild(view, "scroller")
            const area = findChild(view, "statusArea")
            if (data.mode === VaultViewModel.Smart) {
                OpenRouter.pendingContainer = fixtureDir + "/Taxes.LATCHKEEP"
                view.sheets.doubleClickPassword = "not the password"
                view.sheets.confirmDoubleClickOpen()
                compare(view.viewModel.mode, VaultViewModel.Smart)
                tryVerify(() => !view.manager.isBusy && view.manager.errorMessage !== "", 20000)
            } else {
                view.selectMode(data.mode)
                view.viewModel.changeImageURL = fixtureDir + "/Taxes.LATCHKEEP"
                view.viewModel.errorMessage = "Wrong password: can't open the vault."
            }
            // Laid out below the pane (not where it sat while hidden), and in view.
            tryVerify(() => area.y > 0 && inView(scroller, area), 3000)
            verify(findChild(area, "messageText").text !== "")
            // Scrolled to the top, it would have been out of sight.
            verify(area.mapToItem(scroller.contentItem, 0, 0).y + area.height > scroller.height)

            // Each mode starts at its title.
            view.selectMode(VaultViewModel.Open)
            compare(scroller.contentY, 0)
            compare(findChild(view, "workspaceTitle").text, "Open a protected folder")
        }
    }

    TestCase {
        name: "Shortcuts"
        when: windowShown

        function test_shortcuts() {
            const view = createTemporaryObject(contentComponent, root, { width: 920 })
            const vm = view.viewModel
            // Shortcuts belong to the active window.
            view.Window.window.requestActivate()
            tryVerify(() => view.Window.window.active)
            view.forceActiveFocus()
            keyClick(Qt.Key_2, Qt.ControlModifier)
            compare(vm.mode, VaultViewModel.Open)
            keyClick(Qt.Key_5, Qt.ControlModifier)
            compare(vm.mode, VaultViewModel.Smart)
            keyClick(Qt.Key_6, Qt.ControlModifier)
            verify(view.showingItems)
            keyClick(Qt.Key_1, Qt.ControlModifier)
            verify(!view.showingItems)
            compare(vm.mode, VaultViewModel.Lock)
            // The guide, and Escape to leave it; meanwhile the keys are its own.
            keyClick(Qt.Key_F1)
            tryVerify(() => view.sheets.guideSheet.opened)
            keyClick(Qt.Key_3, Qt.ControlModifier)
            compare(vm.mode, VaultViewModel.Lock)
            keyClick(Qt.Key_Escape)
            tryVerify(() => !view.sheets.guideSheet.visible)
            compare(view.sheets.showGuide, false)
            // Ctrl+O chooses the pane's folder.
            keyClick(Qt.Key_O, Qt.ControlModifier)
            tryVerify(() => view.chooser.visible)
            compare(view.chooser.title, "Choose the folder to protect")
            view.chooser.reject()
            tryVerify(() => !view.chooser.visible)
        }
    }

    TestCase {
        name: "KeyboardFocus"
        when: windowShown

        // A control the keyboard reaches below the fold is scrolled into view.
        function test_focusScrolledIntoView() {
            const view = createTemporaryObject(contentComponent, root, { width: 700, height: 360 })
            view.selectMode(VaultViewModel.Change)
            const scroller = findChild(view, "scroller")
            compare(scroller.contentY, 0)
            const button = findChild(view, "changeConfirmField")
            verify(button.mapToItem(scroller, 0, 0).y + button.height > scroller.height)
            button.input.forceActiveFocus(Qt.TabFocusReason)
            tryVerify(() => scroller.contentY > 0)
            const top = button.mapToItem(scroller, 0, 0).y
            verify(top >= 0 && top + button.height <= scroller.height, "at " + top)
        }
    }

    TestCase {
        name: "Sidebar"
        when: windowShown

        function test_rowsIgnoredWhileBusy() {
            const view = createTemporaryObject(contentComponent, root, { width: 920 })
            const vm = view.viewModel
            vm.errorMessage = "Something failed."
            vm.isBusy = true
            const openRow = findChild(view, "sidebar_open")
            verify(!openRow.enabled)
            mouseClick(openRow)
            compare(vm.mode, VaultViewModel.Lock)
            compare(vm.errorMessage, "Something failed.")

            vm.isBusy = false
            mouseClick(openRow)
            compare(vm.mode, VaultViewModel.Open)
            compare(vm.errorMessage, "")
            compare(findChild(view, "workspaceTitle").text, "Open a protected folder")
        }
    }

    TestCase {
        name: "FolderFromOutside"
        when: windowShown

        function init() { takeTheFocus(this) }

        function cleanup() { OpenRouter.pendingFolder = "" }

        // "Lock with LatchKeep" in a file manager: the lock pane with the
        // folder chosen and the cursor in the password field, once nothing
        // runs any more.
        function test_takenIntoTheLockPane() {
            const folder = fixtureDir + "/Photos"
            const view = createTemporaryObject(contentComponent, root, { width: 920 })
            const vm = view.viewModel
            vm.mode = VaultViewModel.Open
            vm.isBusy = true
            OpenRouter.pendingFolder = folder
            compare(vm.mode, VaultViewModel.Open)
            compare(OpenRouter.pendingFolder, folder)

            vm.errorMessage = "Something failed."
            vm.isBusy = false
            compare(vm.mode, VaultViewModel.Lock)
            compare(vm.lockFolderURL, folder)
            compare(vm.errorMessage, "")
            compare(OpenRouter.pendingFolder, "")
            tryVerify(() => findChild(view, "lockPasswordField").focused)
        }

        // Handed over before the working window exists (behind the terms gate).
        function test_waitsForTheWindow() {
            OpenRouter.pendingFolder = fixtureDir + "/Music"
            const view = createTemporaryObject(contentComponent, root, { width: 920 })
            compare(view.viewModel.lockFolderURL, fixtureDir + "/Music")
            compare(OpenRouter.pendingFolder, "")
            tryVerify(() => findChild(view, "lockPasswordField").focused)
        }
    }

    TestCase {
        name: "Focus"
        when: windowShown

        function init() { takeTheFocus(this) }

        function findIn(item, test) {
            if (!item)
                return null
            if (test(item))
                return item
            const kids = item.children || []
            for (let i = 0; i < kids.length; ++i) {
                const found = findIn(kids[i], test)
                if (found)
                    return found
            }
            return null
        }

        // The chooser is up, and the user's choice comes back from it (what
        // the dialog itself does is FileChooserTest's).
        function pickInDialog(view, name) {
            tryVerify(() => view.chooser.visible, 20000)
            view.chooser.accept(FileLocations.toUrl(fixtureDir + "/" + name))
            tryVerify(() => !view.chooser.visible, 20000)
        }

        // A location chosen in a picker or dropped on a zone takes the cursor
        // on to what the user types next, so the keyboard can go on at once.
        function test_cursorMovesOnOnceALocationIsChosen_data() {
            return [
                { tag: "lock, picked", mode: VaultViewModel.Lock, pick: "chooseFolderToLock",
                  before: ["lockFolderURL", "Music"], chosen: "Photos", zone: "lockDropZone", field: "lockPasswordField" },
                { tag: "open, picked", mode: VaultViewModel.Open, pick: "chooseImageToOpen",
                  before: ["openImageURL", "Taxes.LATCHKEEP"], chosen: "Sparse.latchkeep", zone: "openDropZone",
                  field: "passwordField" },
                { tag: "remove, dropped", mode: VaultViewModel.Remove, chosen: "Taxes.LATCHKEEP",
                  zone: "removeDropZone", field: "passwordField" },
                { tag: "change with the recovery key, dropped", mode: VaultViewModel.Change, recovery: "changeUseRecovery",
                  chosen: "Taxes.LATCHKEEP", zone: "changeDropZone", field: "recoveryField" },
                { tag: "smart folder to make, dropped", mode: VaultViewModel.Smart, chosen: "Photos",
                  zone: "smartCreateDropZone", field: "smartPasswordField" },
                { tag: "smart folder to open, picked", mode: VaultViewModel.Smart, pick: "chooseSmartActivateImage",
                  before: ["smartActivateURL", "Taxes.LATCHKEEP"], chosen: "Sparse.latchkeep",
                  zone: "smartActivateDropZone", field: "passwordField" },
            ]
        }

        function test_cursorMovesOnOnceALocationIsChosen(data) {
            const view = createTemporaryObject(contentComponent, root, { width: 920 })
            const vm = view.viewModel
            view.selectMode(data.mode)
            if (data.recovery)
                vm[data.recovery] = true
            const zone = findChild(view, data.zone)
            const chosen = fixtureDir + "/" + data.chosen
            if (data.pick) {
                // Chosen before: the picker opens in the fixture's folder.
                vm[data.before[0]] = fixtureDir + "/" + data.before[1]
                vm[data.pick]()
                pickInDialog(view, data.chosen)
            } else {
                verify(zone.acceptDrop([FileLocations.toUrl(chosen)]))
            }
            compare(zone.url, chosen)
            // The field of this zone's half of the pane, not another's.
            let field = null
            tryVerify(() => (field = findChild(zone.parent, data.field)) !== null && field.focused, 20000)
            verify(field.visible)
        }
    }

    TestCase {
        name: "Header"
        when: windowShown

        function test_buttonsOpenTheirSheets_data() {
            return [
                { tag: "guide", button: "guideButton", flag: "showGuide" },
                { tag: "about", button: "aboutButton", flag: "showInfo" },
            ]
        }

        function test_buttonsOpenTheirSheets(data) {
            const view = createTemporaryObject(contentComponent, root, { width: 920 })
            verify(!view.sheets[data.flag])
            mouseClick(findChild(view, data.button))
            verify(view.sheets[data.flag])
        }
    }

    TestCase {
        name: "Status"
        when: windowShown

        function test_statusAreaOrder() {
            const view = createTemporaryObject(contentComponent, root, { width: 920 })
            const vm = view.viewModel
            const area = findChild(view, "statusArea")
            compare(area.visible, false)
            vm.successMessage = "Locked."
            compare(area.state_, "success")
            vm.errorMessage = "Failed."
            compare(area.state_, "error")
            vm.isBusy = true
            vm.progressFraction = 0.5
            vm.hasProgress = true
            compare(area.state_, "busy")
            verify(findChild(area, "progressBar").visible)
            compare(findChild(area, "progressBar").value, 0.5)

            // Smart mode shows the manager's state: idle, with no bar, even
            // though the view model has a fraction.
            vm.isBusy = false
            vm.mode = VaultViewModel.Smart
            vm.hasProgress = true
            compare(area.busy, false)
            compare(area.hasProgress, false)
        }

        function test_statusBar() {
            const view = createTemporaryObject(contentComponent, root, { width: 920 })
            const vm = view.viewModel
            const activity = findChild(view, "activityText")
            const drive = findChild(view, "driveText")
            compare(activity.text, "Ready")
            verify(!drive.visible)
            vm.isBusy = true
            compare(activity.text, "Working\u2026")
            vm.statusMessage = "Copying files\u2026"
            compare(activity.text, "Copying files\u2026")
            vm.isBusy = false
            compare(activity.text, "Ready")

            // In smart mode, with no item chosen, the folder names the drive.
            vm.mode = VaultViewModel.Smart
            vm.smartCreateFolderURL = fixtureDir + "/Photos"
            verify(drive.visible)
            compare(drive.text, FileLocations.volumeName(fixtureDir))

            vm.isBusy = true
            compare(activity.text, "Working\u2026")
        }

        // In the smart pane the texts are the manager's: another item picked
        // there takes away what was said of the one before.
        function test_newSmartLocationClearsTheManagersTexts() {
            const view = createTemporaryObject(contentComponent, root, { width: 920 })
            const vm = view.viewModel
            vm.mode = VaultViewModel.Smart
            vm.smartActivateURL = fixtureDir + "/Taxes.LATCHKEEP"
            view.manager.activate(vm.smartActivateURL, false, "not the password")
            tryVerify(() => !view.manager.isBusy && view.manager.errorMessage !== "", 20000)
            vm.smartActivateURL = "file://" + fixtureDir + "/Taxes.LATCHKEEP"
            verify(view.manager.errorMessage !== "")
            vm.smartActivateURL = fixtureDir + "/Sparse.latchkeep"
            compare(view.manager.errorMessage, "")
            compare(findChild(view, "statusArea").state_, "")
        }

        // Idle with something open, the bar says how much instead of "Ready".
        function test_openItems_data() {
            return [
                { tag: "nothing", count: 0, text: "Ready" },
                { tag: "one", count: 1, text: "1 item open" },
                { tag: "several", count: 3, text: "3 items open" },
            ]
        }

        function test_openItems(data) {
            const bar = createTemporaryObject(statusBarComponent, root, { openItemCount: data.count })
            compare(findChild(bar, "activityText").text, data.text)
        }

        // Pickers open where the zone's location lies, else at home, never
        // in the folder the application was started from.
        function test_pickersStartFolder_data() {
            return [
                { tag: "folder, nothing chosen", choose: "chooseFolderToLock", field: "lockFolderURL", chosen: "" },
                { tag: "folder, one chosen", choose: "chooseFolderToLock", field: "lockFolderURL", chosen: "Photos" },
                { tag: "item, nothing chosen", choose: "chooseImageToOpen", field: "openImageURL", chosen: "" },
                { tag: "item, one chosen", choose: "chooseImageToRemove", field: "removeImageURL", chosen: "Taxes.LATCHKEEP" },
            ]
        }

        function test_pickersStartFolder(data) {
            const view = createTemporaryObject(contentComponent, root, { width: 920 })
            const vm = view.viewModel
            // Not the item used last, which the pane would start with.
            vm[data.field] = data.chosen !== "" ? fixtureDir + "/" + data.chosen : ""
            vm[data.choose]()
            const chooser = view.chooser
            tryVerify(() => chooser.visible)
            compare(chooser.startFolder.toString(),
                    FileLocations.toUrl(data.chosen !== "" ? fixtureDir : fixture.homePath()).toString())
            compare(chooser.kind, data.choose === "chooseFolderToLock" ? FileChooser.Folder : FileChooser.File)
            chooser.reject()
            tryVerify(() => !chooser.visible)
        }
    }
}
