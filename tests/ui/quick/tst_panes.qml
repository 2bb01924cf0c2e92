import QtQuick
import QtTest
import LatchKeep.App
import LatchKeep.UI

// The panes' enabling rules and actions, on the real view model and manager.
Item {
    id: root
    width: 640
    height: 1400

    Component { id: vmComponent; VaultViewModel {} }
    Component { id: managerComponent; SmartFolderManager {} }
    Component { id: lockComponent; LockPane { width: 600 } }
    Component { id: openComponent; OpenPane { width: 600 } }
    Component { id: removeComponent; RemovePane { width: 600 } }
    Component { id: changeComponent; ChangePane { width: 600 } }
    Component { id: smartComponent; SmartPane { width: 600 } }

    function path(name) { return fixtureDir + "/" + name }

    TestCase {
        name: "LockPane"
        when: windowShown

        // The button waits until the form can succeed: a folder, the same
        // password twice, and a weak one accepted as such.
        function test_lockButton_data() {
            const good = "correct horse"
            return [
                { tag: "nothing chosen", folder: "", password: "", confirm: "", busy: false, enabled: false },
                { tag: "no folder", folder: "", password: good, confirm: good, busy: false, enabled: false },
                { tag: "no password", folder: "Photos", password: "", confirm: good, busy: false, enabled: false },
                { tag: "no confirmation", folder: "Photos", password: good, confirm: "", busy: false, enabled: false },
                { tag: "all set", folder: "Photos", password: good, confirm: good, busy: false, enabled: true },
                { tag: "mismatch", folder: "Photos", password: good, confirm: good + "!", busy: false, enabled: false },
                { tag: "weak", folder: "Photos", password: "abc", confirm: "abc", busy: false, enabled: false },
                { tag: "weak, accepted", folder: "Photos", password: "abc", confirm: "abc", weakAccepted: true,
                  busy: false, enabled: true },
                { tag: "busy", folder: "Photos", password: good, confirm: good, busy: true, enabled: false },
            ]
        }

        function test_lockButton(data) {
            const vm = createTemporaryObject(vmComponent, root)
            const pane = createTemporaryObject(lockComponent, root, { vm: vm })
            vm.lockFolderURL = data.folder === "" ? "" : path(data.folder)
            vm.lockPassword = data.password
            vm.lockConfirm = data.confirm
            vm.lockWeakAccepted = data.weakAccepted === true
            vm.isBusy = data.busy
            compare(findChild(pane, "lockButton").enabled, data.enabled)
            compare(findChild(pane, "lockPasswordField").disabled, data.busy)
        }

        // Typing reaches the view model; a weak password shows why, and only
        // "Use this weak password" lets it through; a repeat that differs is
        // said at once and marked.
        function test_typeAndLock() {
            const vm = createTemporaryObject(vmComponent, root)
            const pane = createTemporaryObject(lockComponent, root, { vm: vm })
            vm.lockFolderURL = path("Photos")
            const button = findChild(pane, "lockButton")
            findChild(pane, "lockPasswordField").input.forceActiveFocus()
            keySequence("a,b,c")
            compare(vm.lockPassword, "abc")
            const meter = findChild(pane, "lockPasswordFieldStrength")
            verify(meter.visible)
            compare(findChild(meter, "strengthText").text, "Weak password. It is shorter than 8 characters.")
            const useWeak = findChild(pane, "lockPasswordFieldUseWeak")
            verify(useWeak.visible)
            findChild(pane, "lockConfirmField").input.forceActiveFocus()
            keySequence("a,b,x")
            compare(vm.lockConfirm, "abx")
            verify(findChild(pane, "mismatchHint").visible)
            verify(findChild(pane, "lockConfirmField").invalid)
            verify(!button.enabled)
            keyClick(Qt.Key_Backspace)
            keyClick(Qt.Key_C)
            verify(!findChild(pane, "mismatchHint").visible)
            verify(!button.enabled)
            mouseClick(useWeak)
            verify(vm.lockWeakAccepted)
            verify(button.enabled)
            // Another password asks again.
            findChild(pane, "lockPasswordField").input.forceActiveFocus()
            keyClick(Qt.Key_D)
            verify(!vm.lockWeakAccepted)
            verify(!button.enabled)
        }

        // What the view model refuses is selected for correcting, and stays.
        function test_refusedFieldIsSelected() {
            const vm = createTemporaryObject(vmComponent, root)
            const pane = createTemporaryObject(lockComponent, root, { vm: vm })
            vm.lockFolderURL = path("Photos")
            vm.lockPassword = "correct horse"
            vm.lockConfirm = "correct hose"
            vm.performLock()
            compare(vm.faultyField, "lockConfirm")
            const confirm = findChild(pane, "lockConfirmField")
            verify(confirm.focused)
            compare(confirm.input.selectedText, "correct hose")
            verify(confirm.invalid)
            compare(vm.lockPassword, "correct horse")
        }
    }

    TestCase {
        name: "SyncNote"
        when: windowShown

        function test_syncNote_data() {
            return [
                { tag: "lock", pane: lockComponent, note: "lockSyncNote", field: "lockFolderURL" },
                { tag: "smart", pane: smartComponent, note: "smartSyncNote", field: "smartCreateFolderURL" },
            ]
        }

        // Shown under the drop zone while the chosen folder is synced; the
        // button stays as it was, since the lock goes on.
        function test_syncNote(data) {
            const vm = createTemporaryObject(vmComponent, root)
            const inputs = data.pane === smartComponent
                ? { vm: vm, smart: createTemporaryObject(managerComponent, root) } : { vm: vm }
            const pane = createTemporaryObject(data.pane, root, inputs)
            const note = findChild(pane, data.note)
            verify(!note.visible)
            vm[data.field] = path("Synced/Notes")
            verify(note.visible)
            verify(note.text.startsWith("Syncthing syncs \u201C" + path("Synced") + "\u201D"), note.text)
            vm[data.field] = path("Photos")
            verify(!note.visible)
        }
    }

    TestCase {
        name: "RecoverySwitch"
        when: windowShown

        // Each pane's button follows the visible field's text only.
        function test_credentialText_data() {
            const panes = [
                { pane: "open", component: openComponent, button: "openButton",
                  url: "openImageURL", pw: "openPassword", sw: "openUseRecovery", key: "openRecoveryKey" },
                { pane: "remove", component: removeComponent, button: "removeButton",
                  url: "removeImageURL", pw: "removePassword", sw: "removeUseRecovery", key: "removeRecoveryKey" },
                { pane: "smart", component: smartComponent, button: "activateButton",
                  url: "smartActivateURL", pw: "smartActivatePassword", sw: "smartActivateUseRecovery",
                  key: "smartActivateRecoveryKey" },
            ]
            const cases = [
                { name: "password typed", recovery: false, typedPassword: "pw", typedKey: "", enabled: true },
                { name: "only a key typed", recovery: false, typedPassword: "", typedKey: "KEY", enabled: false },
                { name: "switch on, only a password", recovery: true, typedPassword: "pw", typedKey: "", enabled: false },
                { name: "switch on, key typed", recovery: true, typedPassword: "", typedKey: "KEY", enabled: true },
            ]
            const rows = []
            for (const p of panes)
                for (const c of cases)
                    rows.push(Object.assign({ tag: p.pane + ": " + c.name }, p, c))
            return rows
        }

        function test_credentialText(data) {
            const vm = createTemporaryObject(vmComponent, root)
            const smart = createTemporaryObject(managerComponent, root)
            const pane = createTemporaryObject(data.component, root,
                                               data.pane === "smart" ? { vm: vm, smart: smart } : { vm: vm })
            vm[data.url] = path("Taxes.LATCHKEEP")
            vm[data.pw] = data.typedPassword
            vm[data.key] = data.typedKey
            vm[data.sw] = data.recovery
            compare(findChild(pane, data.button).enabled, data.enabled)
        }

        // The checkbox swaps the field and keeps both texts.
        function test_checkboxSwapsFields() {
            const vm = createTemporaryObject(vmComponent, root)
            const pane = createTemporaryObject(removeComponent, root, { vm: vm })
            vm.removePassword = "pw"
            vm.removeRecoveryKey = "KEY"
            const unlock = findChild(pane, "removeUnlock")
            verify(findChild(unlock, "passwordField").visible)
            mouseClick(findChild(unlock, "recoveryCheck"))
            verify(vm.removeUseRecovery)
            verify(findChild(unlock, "recoveryField").visible)
            verify(!findChild(unlock, "passwordField").visible)
            compare(findChild(unlock, "recoveryField").input.text, "KEY")
            compare(vm.removePassword, "pw")
        }
    }

    TestCase {
        name: "OpenPane"
        when: windowShown

        function test_twoStates() {
            const vm = createTemporaryObject(vmComponent, root)
            const pane = createTemporaryObject(openComponent, root, { vm: vm })
            vm.openImageURL = path("Taxes.LATCHKEEP")
            const zone = findChild(pane, "openDropZone")
            verify(findChild(pane, "openUnlock").visible)
            verify(findChild(pane, "openButton").visible)
            verify(!findChild(pane, "mountedBanner").visible)
            verify(!zone.disabled)

            vm.openedMountPoint = "/run/user/0/latchkeep/Taxes"
            verify(findChild(pane, "mountedBanner").visible)
            compare(findChild(pane, "mountPathText").text, "/run/user/0/latchkeep/Taxes")
            verify(!findChild(pane, "openUnlock").visible)
            verify(!findChild(pane, "openButton").visible)
            verify(findChild(pane, "showButton").visible)
            verify(findChild(pane, "closeButton").enabled)
            compare(findChild(pane, "closeButton").title, "Close")
            compare(findChild(pane, "closeButton").role, "")
            // Close Anyway only once a close was refused.
            verify(!findChild(pane, "closeAnywayButton").visible)
            // Another item may be chosen: the open one stays in the items.
            verify(!zone.disabled)

            vm.isBusy = true
            verify(!findChild(pane, "closeButton").enabled)
            verify(findChild(pane, "showButton").enabled)
        }
    }

    TestCase {
        name: "SmartPane"
        when: windowShown

        // What was typed stays until the manager's work succeeds: a creation
        // that fails keeps the folder and both passwords, an opening that is
        // refused keeps the item and the password, selected for correcting.
        function test_failuresKeepWhatWasTyped() {
            const vm = createTemporaryObject(vmComponent, root)
            const smart = createTemporaryObject(managerComponent, root)
            vm.manager = smart
            const pane = createTemporaryObject(smartComponent, root, { vm: vm, smart: smart })
            vm.smartCreateFolderURL = path("Music")
            vm.smartCreatePassword = "correct horse"
            vm.smartCreateConfirm = "correct horse"
            const button = findChild(pane, "createButton")
            verify(button.enabled)
            // Not a folder there any more: the manager's engine says so.
            vm.smartCreateFolderURL = path("NoSuchFolder")
            mouseClick(button)
            tryVerify(() => !smart.isBusy && smart.errorMessage !== "", 20000)
            compare(vm.smartCreateFolderURL, path("NoSuchFolder"))
            compare(vm.smartCreatePassword, "correct horse")
            compare(vm.smartCreateConfirm, "correct horse")

            vm.smartActivateURL = path("Taxes.LATCHKEEP")
            vm.smartActivatePassword = "pw"
            mouseClick(findChild(pane, "activateButton"))
            tryVerify(() => !smart.isBusy && smart.errorMessage !== "", 20000)
            compare(vm.smartActivateURL, path("Taxes.LATCHKEEP"))
            compare(vm.smartActivatePassword, "pw")
        }

        function test_timeoutMenu() {
            const vm = createTemporaryObject(vmComponent, root)
            const smart = createTemporaryObject(managerComponent, root)
            const pane = createTemporaryObject(smartComponent, root, { vm: vm, smart: smart })
            const picker = findChild(pane, "timeoutPicker")
            compare(picker.displayText, "5 min")
            picker.picked(15)
            compare(smart.timeoutMinutes, 15)
            compare(picker.displayText, "15 min")
        }
    }

    TestCase {
        name: "Return"
        when: windowShown

        // Return in a pane's password field runs the pane's action, but only
        // when its button could be pressed.
        function test_returnRunsThePanesAction_data() {
            const item = path("Taxes.LATCHKEEP")
            const rows = [
                { pane: "lock", component: lockComponent, field: ["lockConfirmField"],
                  fill: { lockFolderURL: path("NoSuchFolder"), lockPassword: "correct horse", lockConfirm: "correct horse" },
                  missing: "lockFolderURL" },
                { pane: "open", component: openComponent, field: ["openUnlock", "passwordField"],
                  fill: { openImageURL: item, openPassword: "pw" }, missing: "openImageURL" },
                { pane: "remove", component: removeComponent, field: ["removeUnlock", "passwordField"],
                  fill: { removeImageURL: item, removePassword: "pw" }, missing: "removeImageURL" },
                { pane: "change, current password", component: changeComponent, field: ["changeUnlock", "passwordField"],
                  fill: { changeImageURL: item, changeCurrentPassword: "pw", changeNewPassword: "correct horse",
                          changeNewConfirm: "correct horse" },
                  missing: "changeNewConfirm" },
                { pane: "change, repeat", component: changeComponent, field: ["changeConfirmField"],
                  fill: { changeImageURL: item, changeCurrentPassword: "pw", changeNewPassword: "correct horse",
                          changeNewConfirm: "correct horse" },
                  missing: "changeImageURL" },
                { pane: "smart, open in place", component: smartComponent, field: ["smartUnlock", "passwordField"],
                  fill: { smartActivateURL: item, smartActivatePassword: "pw" }, missing: "smartActivateURL" },
                { pane: "smart, create", component: smartComponent, field: ["smartConfirmField"],
                  fill: { smartCreateFolderURL: path("NoSuchFolder"), smartCreatePassword: "correct horse",
                          smartCreateConfirm: "correct horse" },
                  missing: "smartCreatePassword" },
            ]
            const out = []
            for (const r of rows) {
                out.push(Object.assign({ tag: r.pane + ": enabled", enabled: true }, r))
                out.push(Object.assign({ tag: r.pane + ": not enabled", enabled: false }, r))
            }
            return out
        }

        function test_returnRunsThePanesAction(data) {
            const vm = createTemporaryObject(vmComponent, root)
            const smart = createTemporaryObject(managerComponent, root)
            vm.manager = smart
            const pane = createTemporaryObject(data.component, root,
                                               data.pane.startsWith("smart") ? { vm: vm, smart: smart } : { vm: vm })
            for (const key in data.fill)
                vm[key] = data.fill[key]
            if (!data.enabled)
                vm[data.missing] = ""
            let field = pane
            for (const name of data.field)
                field = findChild(field, name)
            field.input.forceActiveFocus()
            keyClick(Qt.Key_Return)

            // Every action goes busy, and a quick failure may already have
            // come back.
            const owner = data.pane.startsWith("smart") ? smart : vm
            const started = owner.isBusy || owner.errorMessage !== ""
            compare(started, data.enabled)
            tryVerify(() => !vm.isBusy && !smart.isBusy, 20000)
        }
    }
}
