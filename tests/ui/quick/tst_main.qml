import QtQuick
import QtQuick.Templates as T
import QtTest
import LatchKeep.App
import LatchKeep.UI

// The application window: the working window appears only once the current
// terms are accepted, and without a restart.
TestCase {
    name: "MainWindow"
    when: windowShown

    function test_contentAfterAcceptance() {
        AppSettings.acceptedTermsVersion = ""
        const component = Qt.createComponent("qrc:/LatchKeep/UI/Main.qml")
        compare(component.status, Component.Ready, component.errorString())
        const window = createTemporaryObject(component, null)
        compare(window.title, "LatchKeep")
        // Half of a 1366 × 768 screen.
        compare(window.minimumWidth, 640)
        compare(window.minimumHeight, 480)
        compare(window.content, null)
        AppSettings.accept()
        verify(window.content !== null)
        verify(window.content.viewModel !== null)
    }

    // Each symbol of the security summary sits on the first line of its
    // text, from the window's first frames on: while the inspector's width
    // settles its texts lay out for a moment as if narrow and taller.
    function test_securitySymbolsOnTheirLines() {
        AppSettings.accept()
        const component = Qt.createComponent("qrc:/LatchKeep/UI/Main.qml")
        const window = createTemporaryObject(component, null)
        const inspector = findChild(window.content, "inspector")
        const rows = findChild(inspector, "securityRows")
        verify(rows)
        const check = (when) => {
            compare(rows.children.length > 4, true)
            for (let i = 0; i < rows.children.length; ++i) {
                const row = rows.children[i]
                if (row.objectName !== "securityRow")
                    continue
                const symbol = row.children[0]
                const text = row.children[1]
                const symbolTop = symbol.mapToItem(inspector, 0, 0).y
                const textTop = text.mapToItem(inspector, 0, 0).y
                verify(Math.abs(symbolTop - textTop) <= 2, when + ": " + text.text + " symbol at " + symbolTop
                       + ", its line at " + textTop)
            }
        }
        for (const pause of [0, 0, 50, 300]) {
            wait(pause)
            check("after " + pause + " ms")
        }
    }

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

    // Saving the recovery key proposes a file named after its item, in the
    // home folder (what the dialog itself does is FileChooserTest's).
    function test_saveChooser() {
        AppSettings.accept()
        const component = Qt.createComponent("qrc:/LatchKeep/UI/Main.qml")
        const window = createTemporaryObject(component, null)
        const vm = window.content.viewModel
        const sheets = window.content.sheets
        vm.recoveryKeyItem = "/srv/data/Holiday Photos.latchkeep"
        vm.recoveryKeyToShow = "ABCD-EFGH-JKLM-NPQR-STUV-WXYZ-2345-6789"
        sheets.saveRecoveryKey(vm.recoveryKeyToShow)
        const chooser = sheets.saveChooser
        tryVerify(() => chooser.visible)
        compare(chooser.startFolder.toString(), FileLocations.homeFolder().toString())
        compare(chooser.proposedName, "LatchKeep-recovery-key-Holiday Photos.txt")
        compare(chooser.kind, FileChooser.Save)
        chooser.reject()
        tryVerify(() => !chooser.visible)
        compare(chooser.key, "")
        vm.recoveryKeyToShow = ""
    }

    // The window follows the desktop's light or dark preference, live.
    function test_lightAndDark() {
        AppSettings.accept()
        const component = Qt.createComponent("qrc:/LatchKeep/UI/Main.qml")
        const window = createTemporaryObject(component, null)
        const luminance = (c) => 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b
        // Here no portal says anything: light, as desktops draw by default.
        compare(DesktopAppearance.dark, false)
        verify(luminance(window.color) > 0.8)
        DesktopAppearance.forced = "dark"
        verify(luminance(window.color) < 0.1)
        verify(luminance(Theme.text) > 0.8)
        DesktopAppearance.forced = ""
        verify(luminance(window.color) > 0.8)
        verify(luminance(Theme.text) < 0.2)
    }
}
