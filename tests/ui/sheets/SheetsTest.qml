import QtQuick
import QtTest
import LatchKeep.UI
import LatchKeep.App

// The four sheets as the main window hosts them: the real view model, and a
// manager that records what the double-click sheet hands over.
Item {
    id: window
    width: 920
    height: 640

    VaultViewModel { id: vm }

    QtObject {
        id: smart
        property string recoveryKeyToShow: ""
        property string recoveryKeyItem: ""
        property var activations: []
        function activate(item, useRecovery, secret) {
            activations.push({ item: item, useRecovery: useRecovery, secret: secret })
        }
    }

    Sheets {
        id: sheets
        anchors.fill: parent
        viewModel: vm
        manager: smart
    }

    Component {
        id: laterSheets
        Sheets {
            anchors.fill: parent
            viewModel: vm
            manager: smart
        }
    }

    readonly property string sampleKey: "ABCD-EFGH-JKLM-NPQR-STUV-WXYZ-2345-6789"

    function typeText(text) {
        for (const c of text)
            testCase.keyClick(c)
    }

    TestCase {
        id: testCase
        name: "DoubleClickSheet"
        when: windowShown

        readonly property var sheet: sheets.doubleClickSheet

        function init() {
            OpenRouter.pendingContainer = ""
            tryCompare(sheet, "visible", false)
            smart.activations = []
            sheets.doubleClickPassword = ""
            sheets.doubleClickRecoveryKey = ""
            sheets.doubleClickUseRecovery = false
            vm.mode = VaultViewModel.Lock
        }

        function child(name) {
            const found = findChild(sheet.contentItem, name)
            verify(found, "no " + name + " in the sheet")
            return found
        }

        function present(path) {
            OpenRouter.pendingContainer = path
            tryCompare(sheet, "opened", true)
        }

        // Types a password, then a recovery key behind the switch, leaving
        // the switch as asked.
        function typeBoth(password, recoveryKey, useRecovery) {
            mouseClick(child("passwordField").input)
            window.typeText(password)
            mouseClick(child("recoveryCheck"))
            compare(sheets.doubleClickUseRecovery, true)
            mouseClick(child("recoveryField").input)
            window.typeText(recoveryKey)
            if (!useRecovery)
                mouseClick(child("recoveryCheck"))
            compare(sheets.doubleClickUseRecovery, useRecovery)
        }

        function test_confirm_data() {
            return [
                { tag: "recovery key with Open", useRecovery: true, viaReturn: false,
                  password: "pw1", recoveryKey: "abcd-2345", sent: "abcd-2345" },
                { tag: "recovery key with Return", useRecovery: true, viaReturn: true,
                  password: "pw1", recoveryKey: "abcd-2345", sent: "abcd-2345" },
                { tag: "password with Return", useRecovery: false, viaReturn: true,
                  password: "pw1", recoveryKey: "abcd-2345", sent: "pw1" },
                // Return confirms even an empty credential; the manager reports it.
                { tag: "empty password with Return", useRecovery: false, viaReturn: true,
                  password: "", recoveryKey: "k", sent: "" },
            ]
        }

        function test_confirm(data) {
            vm.errorMessage = "An earlier failure"
            present("/home/u/My Photos.latchkeep")
            compare(child("itemName").text, "My Photos")

            typeBoth(data.password, data.recoveryKey, data.useRecovery)
            if (data.viaReturn)
                keyClick(Qt.Key_Return)
            else
                mouseClick(child("openButton"))

            compare(smart.activations.length, 1)
            compare(smart.activations[0].item, "/home/u/My Photos.latchkeep")
            compare(smart.activations[0].useRecovery, data.useRecovery)
            compare(smart.activations[0].secret, data.sent)
            compare(vm.mode, VaultViewModel.Smart)
            compare(vm.errorMessage, "")
            compare(sheets.doubleClickPassword, "")
            compare(sheets.doubleClickRecoveryKey, "")
            compare(sheets.doubleClickUseRecovery, data.useRecovery)
            compare(OpenRouter.pendingContainer, "")
            tryCompare(sheet, "visible", false)
        }

        function test_dismiss_keeps_texts_data() {
            return [ { tag: "Cancel", escape: false }, { tag: "Escape", escape: true } ]
        }

        function test_dismiss_keeps_texts(data) {
            present("/home/u/Taxes.latchkeep")
            typeBoth("pw1", "abcd", true)
            if (data.escape)
                keyClick(Qt.Key_Escape)
            else
                mouseClick(child("cancelButton"))

            compare(OpenRouter.pendingContainer, "")
            tryCompare(sheet, "visible", false)
            compare(smart.activations.length, 0)
            compare(vm.mode, VaultViewModel.Lock)
            compare(sheets.doubleClickPassword, "pw1")
            compare(sheets.doubleClickRecoveryKey, "abcd")

            // The next item offers them again.
            present("/home/u/Other.latchkeep")
            compare(child("recoveryField").text, "abcd")
        }

        // An item opened while the terms gate was up is offered as soon as
        // the working window, and with it the sheets, comes into being.
        function test_item_pending_before_the_sheets_exist() {
            OpenRouter.pendingContainer = "/home/u/Early.latchkeep"
            const later = createTemporaryObject(laterSheets, window)
            verify(later)
            tryCompare(later.doubleClickSheet, "opened", true)
            compare(findChild(later.doubleClickSheet.contentItem, "itemName").text, "Early")
            mouseClick(findChild(later.doubleClickSheet.contentItem, "cancelButton"))
            compare(OpenRouter.pendingContainer, "")
        }

        function test_open_follows_the_visible_field() {
            present("/home/u/Taxes.latchkeep")
            const open = child("openButton")
            compare(open.enabled, false)
            mouseClick(child("passwordField").input)
            window.typeText("x")
            compare(open.enabled, true)
            mouseClick(child("recoveryCheck"))
            compare(open.enabled, false)
            mouseClick(child("recoveryField").input)
            window.typeText("k")
            compare(open.enabled, true)
            // A disabled Open does nothing.
            sheets.doubleClickRecoveryKey = ""
            mouseClick(open)
            compare(smart.activations.length, 0)
            verify(sheet.opened)
        }
    }

    TestCase {
        name: "RecoveryKeySheet"
        when: windowShown

        readonly property var sheet: sheets.recoveryKeySheet

        function init() {
            vm.recoveryKeyToShow = ""
            smart.recoveryKeyToShow = ""
            vm.recoveryKeyItem = ""
            smart.recoveryKeyItem = ""
            tryCompare(sheet, "visible", false)
        }

        // The sheet says whose key it shows: the item of the owner whose key it is.
        function test_names_the_item_data() {
            return [
                { tag: "after a lock", vmItem: "/data/Holiday Photos.latchkeep", smartItem: "/other/Old.latchkeep",
                  vmKey: "AAAA-BBBB", smartKey: "", name: "For \u201cHoliday Photos.latchkeep\u201d", folder: "/data" },
                { tag: "after a smart folder", vmItem: "/data/Old.latchkeep", smartItem: "/srv/Taxes.latchkeep",
                  vmKey: "", smartKey: "CCCC-DDDD", name: "For \u201cTaxes.latchkeep\u201d", folder: "/srv" },
            ]
        }

        function test_names_the_item(data) {
            vm.recoveryKeyItem = data.vmItem
            smart.recoveryKeyItem = data.smartItem
            vm.recoveryKeyToShow = data.vmKey
            smart.recoveryKeyToShow = data.smartKey
            tryCompare(sheet, "opened", true)
            compare(child("itemName").text, data.name)
            compare(child("itemFolder").text, data.folder)
            vm.recoveryKeyToShow = ""
            smart.recoveryKeyToShow = ""
        }

        function child(name) {
            const found = findChild(sheet.contentItem, name)
            verify(found, "no " + name + " in the sheet")
            return found
        }

        function test_key_shown_data() {
            return [
                { tag: "after a lock", vmKey: "AAAA-BBBB", smartKey: "", shown: "AAAA-BBBB" },
                { tag: "after a smart folder", vmKey: "", smartKey: "CCCC-DDDD", shown: "CCCC-DDDD" },
                { tag: "both set", vmKey: "AAAA-BBBB", smartKey: "CCCC-DDDD", shown: "AAAA-BBBB" },
            ]
        }

        function test_key_shown(data) {
            vm.recoveryKeyToShow = data.vmKey
            smart.recoveryKeyToShow = data.smartKey
            tryCompare(sheet, "opened", true)
            compare(child("keyText").text, data.shown)
            mouseClick(child("savedCheck"))
            mouseClick(child("continueButton"))
            compare(vm.recoveryKeyToShow, "")
            compare(smart.recoveryKeyToShow, "")
            tryCompare(sheet, "visible", false)
        }

        function test_continue_needs_the_box() {
            const folder = files.makeFolder("continue")
            vm.recoveryKeyToShow = window.sampleKey
            tryCompare(sheet, "opened", true)
            const cont = child("continueButton")
            compare(cont.enabled, false)

            mouseClick(child("copyButton"))
            sheets.writeRecoveryKey(sheet.key, files.urlOf(folder + "/key.txt"))
            verify(files.exists(folder + "/key.txt"))
            compare(cont.enabled, false)
            mouseClick(cont)
            verify(sheet.opened)
            compare(vm.recoveryKeyToShow, window.sampleKey)

            // Neither Escape nor a click beside the sheet lets the key go.
            keyClick(Qt.Key_Escape)
            mouseClick(window, 5, 5)
            verify(sheet.opened)
            compare(vm.recoveryKeyToShow, window.sampleKey)

            mouseClick(child("savedCheck"))
            compare(cont.enabled, true)
            mouseClick(child("savedCheck"))
            compare(cont.enabled, false)
        }

        function test_each_showing_starts_unticked() {
            vm.recoveryKeyToShow = "AAAA-BBBB"
            tryCompare(sheet, "opened", true)
            mouseClick(child("copyButton"))
            mouseClick(child("savedCheck"))
            mouseClick(child("continueButton"))
            tryCompare(sheet, "visible", false)

            smart.recoveryKeyToShow = "CCCC-DDDD"
            tryCompare(sheet, "opened", true)
            compare(sheets.recoverySaved, false)
            compare(sheets.copied, false)
            compare(child("continueButton").enabled, false)
            compare(child("copyButton").title, "Copy key")
        }

        function test_copy_shows_copied_then_reverts() {
            vm.recoveryKeyToShow = window.sampleKey
            tryCompare(sheet, "opened", true)
            const copy = child("copyButton")
            mouseClick(copy)
            compare(Clipboard.text(), window.sampleKey)
            compare(copy.title, "Copied")
            compare(copy.systemImage, "checkmark")
            tryCompare(copy, "title", "Copy key", 5000)
            compare(copy.systemImage, "doc.on.doc")
        }

        // The key is marked for clipboard histories to skip, and taken off
        // the clipboard after its time, unless the user copied something
        // else meanwhile.
        function test_copiedKeyIsASecretThatGoes() {
            Clipboard.secretLifetime = 400
            vm.recoveryKeyToShow = window.sampleKey
            tryCompare(sheet, "opened", true)
            mouseClick(child("copyButton"))
            compare(Clipboard.text(), window.sampleKey)
            compare(files.clipboardHint(), "secret")
            tryVerify(() => Clipboard.text() === "", 5000)
            // Not the key any more: left alone.
            mouseClick(child("copyButton"))
            Clipboard.setText("something else")
            wait(800)
            compare(Clipboard.text(), "something else")
            Clipboard.secretLifetime = 60000
        }

        function test_saved_file() {
            const folder = files.makeFolder("saved")
            const path = folder + "/LatchKeep-recovery-key.txt"
            vm.recoveryKeyToShow = window.sampleKey
            tryCompare(sheet, "opened", true)

            sheets.writeRecoveryKey(sheet.key, files.urlOf(path))
            compare(files.readHex(path),
                    "4c617463684b65657020e28094207265636f76657279206b65790a0a" +
                    files.utf8Hex(window.sampleKey) +
                    "0a0a" + files.utf8Hex("Keep this safe. It's the only way back in if you forget your password.") +
                    "0a")
            compare(files.mode(path), files.ownerOnlyMode())
            compare(child("saveError").visible, false)
            // It says where the key went.
            verify(child("savedTo").visible)
            compare(child("savedToText").text, "Saved to " + path)
            // Saving is not the confirmation.
            compare(sheets.recoverySaved, false)
        }

        function test_failed_save_is_shown() {
            const folder = files.makeFolder("failed")
            vm.recoveryKeyToShow = window.sampleKey
            tryCompare(sheet, "opened", true)

            sheets.writeRecoveryKey(sheet.key, files.urlOf(folder + "/missing/key.txt"))
            verify(child("saveError").visible)
            verify(!child("savedTo").visible)
            verify(sheets.recoverySaveError.indexOf("key.txt") >= 0, sheets.recoverySaveError)
            verify(sheet.opened)
            compare(sheets.recoverySaved, false)

            // A later success clears the message.
            sheets.writeRecoveryKey(sheet.key, files.urlOf(folder + "/key.txt"))
            compare(child("saveError").visible, false)
        }
    }

    TestCase {
        name: "AboutAndGuide"
        when: windowShown

        function init() {
            sheets.showInfo = false
            sheets.showGuide = false
            tryCompare(sheets.aboutSheet, "visible", false)
            tryCompare(sheets.guideSheet, "visible", false)
        }

        function test_about() {
            sheets.showInfo = true
            tryCompare(sheets.aboutSheet, "opened", true)
            compare(findChild(sheets.aboutSheet.contentItem, "versionText").text, "Version 1.0 (1)")
            mouseClick(findChild(sheets.aboutSheet.contentItem, "closeButton"))
            compare(sheets.showInfo, false)
            tryCompare(sheets.aboutSheet, "visible", false)
        }

        function test_guide_rows() {
            sheets.showGuide = true
            tryCompare(sheets.guideSheet, "opened", true)
            const expected = [
                ["lock.fill", "Lock"], ["folder", "Open"], ["lock.open", "Remove"], ["pencil", "Change"],
                ["wand.and.stars", "Smart Folder"], ["key.horizontal.fill", "Recovery key"],
                ["exclamationmark.shield.fill", "Security"],
            ]
            for (let i = 0; i < expected.length; ++i) {
                const row = findChild(sheets.guideSheet.contentItem, "guideRow" + i)
                verify(row, "row " + i)
                compare([row.modelData.symbol, row.modelData.title], expected[i])
            }
            verify(!findChild(sheets.guideSheet.contentItem, "guideRow7"))
            mouseClick(findChild(sheets.guideSheet.contentItem, "closeButton"))
            compare(sheets.showGuide, false)
        }

        function test_escape_dismisses_data() {
            return [ { tag: "about", flag: "showInfo", sheet: "aboutSheet" },
                     { tag: "guide", flag: "showGuide", sheet: "guideSheet" } ]
        }

        function test_escape_dismisses(data) {
            sheets[data.flag] = true
            tryCompare(sheets[data.sheet], "opened", true)
            keyClick(Qt.Key_Escape)
            compare(sheets[data.flag], false)
            tryCompare(sheets[data.sheet], "visible", false)
            // And it comes back when asked again.
            sheets[data.flag] = true
            tryCompare(sheets[data.sheet], "opened", true)
        }
    }
}
