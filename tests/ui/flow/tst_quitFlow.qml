import QtQuick
import QtTest
import LatchKeep.App
import LatchKeep.UI

// Lock a folder, open the item the open pane then offers, keep it busy with
// a real program, and quit: the close is refused with the program named and
// "Close Anyway" beside it; the quit's "Close All" keeps it open and says
// why, and closes it once the program is gone. The real engine, disk-image
// tool and FUSE mounts throughout.
Item {
    id: root

    SignalSpy {
        id: quitSpy
        signalName: "quitRequested"
    }

    TestCase {
        name: "QuitFlow"
        when: windowShown

        function cleanupTestCase() { fixture.release() }

        function test_busyCloseAndQuit() {
            if (!fixture.canMount())
                skip("needs /dev/fuse and latchkeep-image")
            AppSettings.accept()
            const component = Qt.createComponent("qrc:/LatchKeep/UI/Main.qml")
            compare(component.status, Component.Ready, component.errorString())
            const window = createTemporaryObject(component, null)
            const view = window.content
            quitSpy.target = view.sheets
            const vm = view.viewModel
            vm.lockFolderURL = fixtureDir + "/quit/Quit Me"
            vm.lockPassword = "correct horse"
            vm.lockConfirm = "correct horse"
            vm.performLock()
            tryVerify(() => !vm.isBusy, 120000)
            compare(vm.errorMessage, "")
            vm.recoveryKeyToShow = ""
            tryVerify(() => !view.sheets.recoveryKeySheet.visible)
            const item = fixtureDir + "/quit/Quit Me.latchkeep"

            // The item just locked is what Open offers.
            view.selectMode(VaultViewModel.Open)
            compare(vm.openImageURL, item)
            vm.openPassword = "correct horse"
            mouseClick(findChild(view, "openButton"))
            tryVerify(() => !vm.isBusy, 120000)
            const mountPoint = vm.openedMountPoint
            verify(mountPoint !== "", vm.errorMessage)
            tryCompare(vm.items, "openCount", 1, 20000)

            const pid = fixture.holdOpen(mountPoint)
            mouseClick(findChild(view, "closeButton"))
            tryVerify(() => !vm.isBusy, 120000)
            verify(vm.closeRefused)
            verify(vm.errorMessage.indexOf("sleep (pid " + pid + ")") >= 0, vm.errorMessage)
            const anyway = findChild(view, "closeAnywayButton")
            verify(anyway.visible)
            compare(anyway.role, "destructive")
            compare(vm.openedMountPoint, mountPoint)

            // Closing the window asks, lists it, and Close All keeps it open, named.
            window.close()
            verify(window.visible)
            const sheet = view.sheets.quitSheet
            tryVerify(() => sheet.opened)
            compare(findChild(sheet.contentItem, "quitTitle").text, "Close your items before quitting?")
            mouseClick(findChild(sheet.contentItem, "closeAllButton"))
            tryVerify(() => !vm.items.closing && vm.items.keptOpen.length === 1, 120000)
            compare(vm.items.keptOpen[0].name, "Quit Me")
            verify(vm.items.keptOpen[0].inUseBy.indexOf("sleep (pid " + pid + ")") >= 0)
            compare(findChild(sheet.contentItem, "quitTitle").text, "Some items are still open")
            compare(quitSpy.count, 0)
            verify(sheet.opened)

            // The items say so too.
            view.showItems()
            const rows = findChild(view, "itemRows")
            tryVerify(() => rows.count > 0)
            verify(findChild(rows.itemAt(0), "inUseText").text.indexOf("sleep (pid " + pid + ")") >= 0)

            // Once the program is gone, Close All closes it, and the window goes.
            fixture.release()
            mouseClick(findChild(sheet.contentItem, "closeAllButton"))
            quitSpy.wait(120000)
            compare(vm.items.openCount, 0)
            compare(findChild(rows.itemAt(0), "stateText").text, "Locked")
            tryVerify(() => !window.visible)
        }
    }
}
