import QtQuick
import QtTest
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
        }
    }
}
