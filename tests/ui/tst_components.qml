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

        function test_detail_data() {
            return [
                { tag: "folder", isFolder: true, name: "Photos", detail: "2 files \u00B7 1.5 kB" },
                { tag: "item", isFolder: false, name: "Taxes.LATCHKEEP", detail: "2.0 kB" },
            ]
        }

        function test_detail(data) {
            const zone = createTemporaryObject(zoneComponent, root, { isFolder: data.isFolder })
            compare(zone.detail, "")
            zone.url = path(data.name)
            compare(zone.detail, "Calculating\u2026")
            tryCompare(zone, "detail", data.detail)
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
}
