import QtQuick
import QtTest
import LatchKeep.UI

// The shared components: drop rules, the size line, the fields.
Item {
    id: root
    width: 600
    height: 400

    Component {
        id: zoneComponent
        DropZone {
            width: 400
            prompt: "Choose\u2026"
            // Behaves like a caller: the location is written back.
            onUrlEdited: (url) => this.url = url
        }
    }
    Component {
        id: fieldComponent
        LKField { width: 300 }
    }
    Component {
        id: spyComponent
        SignalSpy {}
    }
    Component {
        id: pairComponent
        PasswordPair { width: 300 }
    }
    Component {
        id: primaryComponent
        PrimaryButton { title: "Agree and continue"; width: 200 }
    }
    Component {
        id: ghostComponent
        GhostButton { title: "Create Smart Folder" }
    }
    Component {
        id: checkComponent
        LKCheckBox { text: "I agree" }
    }
    Component {
        id: sidebarComponent
        Sidebar {
            height: 400
            modes: [{ key: "lock", mode: 0, title: "Lock", symbol: "lock.fill" },
                    { key: "open", mode: 1, title: "Open", symbol: "folder" }]
            current: 0
        }
    }
    Component {
        id: iconButtonComponent
        IconButton { symbol: "info.circle"; tooltip: "About LatchKeep" }
    }

    TestCase {
        name: "DropZone"
        when: windowShown

        function path(name) { return fixtureDir + "/" + name }
        function urls(names) { return names.map(n => "file://" + path(n)) }

        function test_drop_data() {
            return [
                { tag: "folder zone takes the first folder", isFolder: true,
                  dropped: ["notes.txt", "Photos", "Music"], taken: "Photos" },
                { tag: "missing entries are skipped", isFolder: true,
                  dropped: ["gone", "Music"], taken: "Music" },
                { tag: "folder zone refuses files", isFolder: true,
                  dropped: ["notes.txt", "Taxes.LATCHKEEP"], taken: "" },
                { tag: "item zone takes an extension in capitals", isFolder: false,
                  dropped: ["Photos", "Taxes.LATCHKEEP"], taken: "Taxes.LATCHKEEP" },
                { tag: "item zone refuses another disk image", isFolder: false,
                  dropped: ["disk.img"], taken: "" },
            ]
        }

        function test_drop(data) {
            const zone = createTemporaryObject(zoneComponent, root, { isFolder: data.isFolder, url: path("Music") })
            const before = zone.url
            compare(zone.acceptDrop(urls(data.dropped)), data.taken !== "")
            compare(zone.url, data.taken !== "" ? path(data.taken) : before)
        }

        function test_disabledRefusesDropAndClear() {
            const zone = createTemporaryObject(zoneComponent, root, { isFolder: true, url: path("Music"), disabled: true })
            const spy = createTemporaryObject(spyComponent, root, { target: zone, signalName: "urlEdited" })
            verify(!zone.acceptDrop(urls(["Photos"])))
            zone.clear()
            compare(spy.count, 0)
            compare(zone.url, path("Music"))
            verify(!findChild(zone, "clearButton").enabled)
        }

        // An item shows what it takes on its disk, as du counts it, not the
        // sparse image's nominal size (200 MB here).
        function test_detail_data() {
            return [
                { tag: "folder", isFolder: true, name: "Photos", detail: "2 files \u00B7 1.5 kB" },
                { tag: "folder of one file", isFolder: true, name: "Single", detail: "1 file \u00B7 10 bytes" },
                { tag: "item", isFolder: false, name: "Taxes.LATCHKEEP", detail: "" },
                { tag: "sparse item", isFolder: false, name: "Sparse.latchkeep", detail: "" },
                { tag: "item through a link", isFolder: false, name: "Linked.latchkeep", detail: "",
                  usageOf: "Sparse.latchkeep" },
            ]
        }

        function test_detail(data) {
            const zone = createTemporaryObject(zoneComponent, root, { isFolder: data.isFolder })
            compare(zone.detail, "")
            zone.url = path(data.name)
            compare(zone.detail, "Calculating\u2026")
            const expected = data.detail !== "" ? data.detail : fixture.diskUsage(path(data.usageOf || data.name))
            tryCompare(zone, "detail", expected)
            verify(zone.detail !== "200.0 MB")
            // Clearing brings the empty face back with no detail.
            mouseClick(findChild(zone, "clearButton"))
            compare(zone.url, "")
            compare(zone.detail, "")
            verify(findChild(zone, "chooseButton").visible)
        }
    }

    TestCase {
        name: "LKField"
        when: windowShown

        function test_revealKeepsText() {
            const field = createTemporaryObject(fieldComponent, root, { kind: "secure", text: "hunter2" })
            compare(field.input.echoMode, TextInput.Password)
            field.reveal = true
            compare(field.input.echoMode, TextInput.Normal)
            compare(field.input.text, "hunter2")
            field.reveal = false
            compare(field.input.echoMode, TextInput.Password)
            compare(field.input.text, "hunter2")
        }

        function test_typingReportsAndModelResets() {
            const field = createTemporaryObject(fieldComponent, root, { kind: "plain" })
            const spy = createTemporaryObject(spyComponent, root, { target: field, signalName: "edited" })
            field.input.forceActiveFocus()
            keyClick(Qt.Key_A)
            keyClick(Qt.Key_B)
            compare(spy.count, 2)
            compare(spy.signalArguments[1][0], "ab")
            // The owner empties its text after an action: the field follows.
            field.text = "ab"
            field.text = ""
            compare(field.input.text, "")
        }

        // Once it holds text, a field still says what it is for.
        function test_labelWhileFilled_data() {
            return [
                { tag: "empty", text: "", shown: false },
                { tag: "typed", text: "x", shown: true },
            ]
        }

        function test_labelWhileFilled(data) {
            const field = createTemporaryObject(fieldComponent, root,
                                                { kind: "secure", placeholder: "Repeat new password", text: data.text })
            const label = findChild(field, "fieldLabel")
            compare(label.visible, data.shown)
            compare(label.children[0].text, "Repeat new password")
        }

        function test_returnWithoutSubmitDoesNothing() {
            let submitted = 0
            const plain = createTemporaryObject(fieldComponent, root)
            plain.input.forceActiveFocus()
            keyClick(Qt.Key_Return)
            const withSubmit = createTemporaryObject(fieldComponent, root, { submitAction: () => ++submitted })
            withSubmit.input.forceActiveFocus()
            keyClick(Qt.Key_Return)
            compare(submitted, 1)
        }
    }

    TestCase {
        name: "PasswordPair"
        when: windowShown

        // The repeat field says so as soon as the two can no longer match;
        // a repeat that is still being typed and could yet match waits
        // until its field is left.
        function test_mismatchHint_data() {
            return [
                { tag: "nothing repeated", password: "secret", confirm: "", typing: true, shown: false },
                { tag: "equal", password: "secret", confirm: "secret", typing: true, shown: false },
                { tag: "still typing a beginning", password: "secret", confirm: "sec", typing: true, shown: false },
                { tag: "a beginning, field left", password: "secret", confirm: "sec", typing: false, shown: true },
                { tag: "a wrong letter", password: "secret", confirm: "sex", typing: true, shown: true },
                { tag: "longer than the password", password: "secret", confirm: "secrets", typing: true, shown: true },
                { tag: "a trailing blank", password: "secret", confirm: "secret ", typing: false, shown: true },
            ]
        }

        function test_mismatchHint(data) {
            const pair = createTemporaryObject(pairComponent, root, { confirmFieldName: "confirm" })
            const confirm = findChild(pair, "confirm")
            pair.passwordEdited.connect((text) => pair.password = text)
            pair.confirmEdited.connect((text) => pair.confirm = text)
            pair.password = data.password
            confirm.input.forceActiveFocus()
            for (const c of data.confirm)
                keyClick(c)
            if (!data.typing)
                pair.focusFirst()
            compare(pair.confirm, data.confirm)
            compare(findChild(pair, "mismatchHint").visible, data.shown)
        }

        // Return runs the action when it can run; in the first field it
        // otherwise moves on to the repeat field.
        function test_return() {
            let runs = 0
            const pair = createTemporaryObject(pairComponent, root,
                                               { fieldName: "first", confirmFieldName: "second",
                                                 submitAction: () => ++runs })
            const first = findChild(pair, "first")
            const second = findChild(pair, "second")
            first.input.forceActiveFocus()
            keyClick(Qt.Key_Return)
            compare(runs, 0)
            verify(second.focused)
            keyClick(Qt.Key_Return)
            compare(runs, 0)
            pair.canSubmit = true
            keyClick(Qt.Key_Enter)
            compare(runs, 1)
            first.input.forceActiveFocus()
            keyClick(Qt.Key_Return)
            compare(runs, 2)
        }
    }

    TestCase {
        name: "Buttons"
        when: windowShown

        // Return and Enter press whatever button has the focus, as Space
        // does: the panes' buttons, a sidebar row, the header's symbols, a
        // drop zone's "Choose…" and its clear button. A disabled one takes no
        // key at all. Each row makes the control, counting its presses, and
        // says which item takes the focus and how to disable it.
        function test_keysPressTheFocusedButton_data() {
            const counted = (component, properties, button, signalName, disable) => (count) => {
                const control = createTemporaryObject(component, root, properties(count))
                if (signalName)
                    control[signalName].connect(count)
                return { button: button(control), disable: () => disable(control) }
            }
            return [
                { tag: "primary", make: counted(primaryComponent, (count) => ({ action: count }),
                                                (b) => b.button, "", (b) => b.disabled = true) },
                { tag: "secondary", make: counted(ghostComponent, (count) => ({ action: count }),
                                                  (b) => b.button, "", (b) => b.disabled = true) },
                { tag: "sidebar row", make: counted(sidebarComponent, () => ({}),
                                                    (s) => findChild(s, "sidebar_open"), "picked",
                                                    (s) => s.busy = true) },
                { tag: "header symbol", make: counted(iconButtonComponent, () => ({}), (b) => b, "clicked",
                                                      (b) => b.enabled = false) },
                { tag: "choose", make: counted(zoneComponent, (count) => ({ chooseAction: count }),
                                               (z) => findChild(z, "chooseButton"), "",
                                               (z) => findChild(z, "chooseButton").enabled = false) },
                { tag: "clear", make: counted(zoneComponent, () => ({ url: fixtureDir + "/Music" }),
                                              (z) => findChild(z, "clearButton"), "urlEdited",
                                              (z) => z.disabled = true) },
            ]
        }

        function test_keysPressTheFocusedButton(data) {
            let presses = 0
            const control = data.make(() => ++presses)
            waitForRendering(control.button)
            control.button.forceActiveFocus(Qt.TabFocusReason)
            verify(control.button.activeFocus)
            keyClick(Qt.Key_Return)
            // The clear button empties its zone, which then shows "Choose…".
            if (data.tag !== "clear") {
                keyClick(Qt.Key_Enter)
                keyClick(Qt.Key_Space)
                compare(presses, 3)
            } else {
                compare(presses, 1)
            }
            const before = presses
            control.disable()
            keyClick(Qt.Key_Return)
            compare(presses, before)
        }

        // An enabled secondary button never passes for a disabled one.
        function test_secondaryLooksDisabledOnlyWhenItIs() {
            const enabled = createTemporaryObject(ghostComponent, root)
            const disabled = createTemporaryObject(ghostComponent, root, { disabled: true })
            const look = (b) => findChild(b, "ghostBackground")
            verify(enabled.tint !== disabled.tint)
            verify(!Qt.colorEqual(look(enabled).color, look(disabled).color))
            verify(!Qt.colorEqual(look(enabled).border.color, look(disabled).border.color))
        }

        // Keyboard focus on a checkbox, or on a drop zone's clear button,
        // which otherwise is a bare symbol, draws a ring; a click does not.
        function test_focusRing_data() {
            return [
                { tag: "checkbox", component: checkComponent, properties: {},
                  control: (c) => c, ring: "focusRing" },
                { tag: "clear button", component: zoneComponent, properties: { url: fixtureDir + "/Music" },
                  control: (z) => findChild(z, "clearButton"), ring: "clearFocusRing" },
            ]
        }

        function test_focusRing(data) {
            const made = createTemporaryObject(data.component, root, data.properties)
            const control = data.control(made)
            const ring = findChild(made, data.ring)
            verify(!ring.visible)
            control.forceActiveFocus(Qt.TabFocusReason)
            verify(ring.visible)
            control.focus = false
            verify(!ring.visible)
        }
    }
}
