import QtQuick
import QtTest
import LatchKeep.App
import LatchKeep.UI

// The whole road from the lock pane: choose a folder, type the password
// twice, press the button, watch the bar move, read the success. Runs the
// real engine, disk-image tool and FUSE mounts.
Item {
    id: root
    width: 920
    height: 640

    ContentView {
        id: view
        anchors.fill: parent
    }

    property var barValues: []
    Connections {
        target: findBar()
        function onValueChanged() {
            const bar = findBar()
            if (bar.visible)
                root.barValues.push(bar.value)
        }
    }
    function findBar() { return tester.findChild(view, "progressBar") }

    TestCase {
        id: tester
        name: "LockFlow"
        when: windowShown

        function test_lockFromThePane() {
            if (!fixture.canMount())
                skip("needs /dev/fuse and latchkeep-image")
            const vm = view.viewModel
            const folder = fixtureDir + "/Lock Me"
            vm.lockFolderURL = folder

            findChild(view, "lockPasswordField").input.forceActiveFocus()
            for (const c of "correcthorse")
                keyClick(c)
            findChild(view, "lockConfirmField").input.forceActiveFocus()
            for (const c of "correcthorse")
                keyClick(c)
            const button = findChild(view, "lockButton")
            verify(button.enabled)
            mouseClick(button)
            verify(vm.isBusy)
            verify(!findChild(view, "sidebar_open").enabled)

            tryVerify(() => !vm.isBusy, 120000)
            compare(vm.errorMessage, "")
            verify(vm.successMessage !== "")
            compare(findChild(view, "messageText").text, vm.successMessage)
            verify(vm.recoveryKeyToShow !== "")
            verify(fixture.exists(fixtureDir + "/Lock Me.latchkeep"))
            verify(!fixture.exists(folder))

            // The bar moved forward through the steps on the way.
            verify(root.barValues.length >= 3, JSON.stringify(root.barValues))
            for (let i = 1; i < root.barValues.length; ++i)
                verify(root.barValues[i] >= root.barValues[i - 1], JSON.stringify(root.barValues))
            verify(root.barValues.some(v => v > 0 && v < 1), JSON.stringify(root.barValues))
        }
    }
}
