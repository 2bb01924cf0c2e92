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

        function test_lockButton_data() {
            return [
                { tag: "nothing chosen", folder: "", password: "", confirm: "", busy: false, enabled: false },
                { tag: "no folder", folder: "", password: "a", confirm: "a", busy: false, enabled: false },
                { tag: "no password", folder: "Photos", password: "", confirm: "a", busy: false, enabled: false },
                { tag: "no confirmation", folder: "Photos", password: "a", confirm: "", busy: false, enabled: false },
                { tag: "all set", folder: "Photos", password: "a", confirm: "a", busy: false, enabled: true },
                { tag: "mismatch still enabled", folder: "Photos", password: "a", confirm: "b", busy: false, enabled: true },
                { tag: "busy", folder: "Photos", password: "a", confirm: "a", busy: true, enabled: false },
            ]
        }

        function test_lockButton(data) {
            const vm = createTemporaryObject(vmComponent, root)
            const pane = createTemporaryObject(lockComponent, root, { vm: vm })
            vm.lockFolderURL = data.folder === "" ? "" : path(data.folder)
            vm.lockPassword = data.password
            vm.lockConfirm = data.confirm
            vm.isBusy = data.busy
            compare(findChild(pane, "lockButton").enabled, data.enabled)
            compare(findChild(pane, "lockPasswordField").disabled, data.busy)
        }

        // Typing reaches the view model; the engine reports the mismatch and
        // the action wipes both fields.
        function test_typeAndLock() {
            const vm = createTemporaryObject(vmComponent, root)
            const pane = createTemporaryObject(lockComponent, root, { vm: vm })
            vm.lockFolderURL = path("Photos")
            const button = findChild(pane, "lockButton")
            findChild(pane, "lockPasswordField").input.forceActiveFocus()
            keyClick(Qt.Key_A)
            findChild(pane, "lockConfirmField").input.forceActiveFocus()
            keyClick(Qt.Key_B)
            compare(vm.lockPassword, "a")
            compare(vm.lockConfirm, "b")
            verify(button.enabled)
            mouseClick(button)
            tryVerify(() => !vm.isBusy && vm.errorMessage !== "", 20000)
            compare(vm.lockPassword, "")
            compare(findChild(pane, "lockPasswordField").input.text, "")
            verify(!button.enabled)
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

        // The fields are emptied as the call returns, although the manager's
        // work (failing here: the passwords differ) goes on in the background.
        function test_createEmptiesItsFields() {
            const vm = createTemporaryObject(vmComponent, root)
            const smart = createTemporaryObject(managerComponent, root)
            const pane = createTemporaryObject(smartComponent, root, { vm: vm, smart: smart })
            vm.smartCreateFolderURL = path("Music")
            vm.smartCreatePassword = "one"
            vm.smartCreateConfirm = "two"
            const button = findChild(pane, "createButton")
            verify(button.enabled)
            mouseClick(button)
            compare(vm.smartCreateFolderURL, "")
            compare(vm.smartCreatePassword, "")
            compare(vm.smartCreateConfirm, "")
            tryVerify(() => !smart.isBusy && smart.errorMessage !== "", 20000)
            verify(!button.enabled)
        }

        function test_openInPlaceKeepsTheItem() {
            const vm = createTemporaryObject(vmComponent, root)
            const smart = createTemporaryObject(managerComponent, root)
            const pane = createTemporaryObject(smartComponent, root, { vm: vm, smart: smart })
            vm.smartActivateURL = path("Taxes.LATCHKEEP")
            vm.smartActivatePassword = "pw"
            vm.smartActivateRecoveryKey = "KEY"
            mouseClick(findChild(pane, "activateButton"))
            compare(vm.smartActivateURL, path("Taxes.LATCHKEEP"))
            compare(vm.smartActivatePassword, "")
            compare(vm.smartActivateRecoveryKey, "")
            // Not a real item: the manager reports it.
            tryVerify(() => !smart.isBusy && smart.errorMessage !== "", 20000)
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
                  fill: { lockFolderURL: path("Photos"), lockPassword: "a", lockConfirm: "b" }, missing: "lockFolderURL" },
                { pane: "open", component: openComponent, field: ["openUnlock", "passwordField"],
                  fill: { openImageURL: item, openPassword: "pw" }, missing: "openImageURL" },
                { pane: "remove", component: removeComponent, field: ["removeUnlock", "passwordField"],
                  fill: { removeImageURL: item, removePassword: "pw" }, missing: "removeImageURL" },
                { pane: "change, current password", component: changeComponent, field: ["changeUnlock", "passwordField"],
                  fill: { changeImageURL: item, changeCurrentPassword: "pw", changeNewPassword: "n", changeNewConfirm: "n" },
                  missing: "changeNewConfirm" },
                { pane: "change, repeat", component: changeComponent, field: ["changeConfirmField"],
                  fill: { changeImageURL: item, changeCurrentPassword: "pw", changeNewPassword: "n", changeNewConfirm: "n" },
                  missing: "changeImageURL" },
                { pane: "smart, open in place", component: smartComponent, field: ["smartUnlock", "passwordField"],
                  fill: { smartActivateURL: item, smartActivatePassword: "pw" }, missing: "smartActivateURL" },
                { pane: "smart, create", component: smartComponent, field: ["smartConfirmField"],
                  fill: { smartCreateFolderURL: path("Music"), smartCreatePassword: "one", smartCreateConfirm: "two" },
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

            // Creating hands the fields over at once; every other action goes
            // busy, and a quick failure may already have come back.
            const owner = data.pane.startsWith("smart") ? smart : vm
            const started = data.pane === "smart, create" ? vm.smartCreateFolderURL === ""
                                                          : owner.isBusy || owner.errorMessage !== ""
            compare(started, data.enabled)
            tryVerify(() => !vm.isBusy && !smart.isBusy, 20000)
        }
    }
}
