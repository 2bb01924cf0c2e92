import QtQuick
import QtTest
import LatchKeep.UI

// The file managers' "Rename…": the window starts on the item's name, says
// why a name can't be taken, and once renamed (the key file with it) closes.
TestCase {
    id: test
    name: "RenameWindow"
    when: windowShown

    Component {
        id: renameWindow
        RenameWindow {}
    }

    function findChild(parent, name) {
        if (!parent)
            return null
        if (parent.objectName === name)
            return parent
        const kids = parent.children !== undefined ? parent.children : []
        for (let i = 0; i < kids.length; ++i) {
            const found = findChild(kids[i], name)
            if (found)
                return found
        }
        if (parent.contentItem && parent.contentItem !== parent)
            return findChild(parent.contentItem, name)
        return null
    }

    function test_renamesTheItemWithItsKeyFile() {
        const dir = renameDir
        const window = createTemporaryObject(renameWindow, test, {item: dir + "/Old.latchkeep"})
        verify(window)
        tryVerify(() => window.visible)
        compare(window.title, "Rename “Old”")
        const field = findChild(window.contentItem, "nameField")
        const button = findChild(window.contentItem, "renameButton")
        const error = findChild(window.contentItem, "errorText")
        compare(field.text, "Old")
        verify(button.disabled, "the name as it is is no new name")

        field.text = "Taken"
        mouseClick(button)
        tryVerify(() => error.visible)
        verify(error.text.indexOf("“Taken.latchkeep” already exists") >= 0, error.text)
        verify(window.visible)
        verify(fixture.exists(dir + "/Old.latchkeep"))

        field.text = "New Name"
        mouseClick(button)
        tryVerify(() => !window.visible)
        verify(fixture.exists(dir + "/New Name.latchkeep"))
        verify(fixture.exists(dir + "/.New Name.latchkeep.lkkeys"))
        verify(!fixture.exists(dir + "/Old.latchkeep"))
        verify(!fixture.exists(dir + "/.Old.latchkeep.lkkeys"))
    }

    // Started by hand on a file that is no item, it renames nothing.
    function test_onlyAnItemIsRenamed() {
        const window = createTemporaryObject(renameWindow, test, {item: renameDir + "/notes.txt"})
        tryVerify(() => window.visible)
        const field = findChild(window.contentItem, "nameField")
        field.text = "other"
        mouseClick(findChild(window.contentItem, "renameButton"))
        const error = findChild(window.contentItem, "errorText")
        tryVerify(() => error.visible)
        compare(error.text, "“notes.txt” isn't a LatchKeep item.")
        verify(fixture.exists(renameDir + "/notes.txt"))
        verify(!fixture.exists(renameDir + "/other.latchkeep"))
    }
}
