import QtQuick
import QtQuick.Layouts
import LatchKeep.UI

// The user's items: each with what it is now and what can be done with it.
// Opening one takes it to the pane that asks for its password; closing and
// showing happen here.
ColumnLayout {
    id: root

    required property var vm
    readonly property var items: root.vm.items
    readonly property bool busy: root.vm.isBusy

    signal openRequested(string path)
    signal openInPlaceRequested(string path)
    signal renameRequested(string path)

    spacing: 10
    Accessible.role: Accessible.List
    Accessible.name: "Your items"

    LKText {
        objectName: "emptyText"
        visible: root.items.count === 0
        Layout.fillWidth: true
        text: "No items yet. The folders you lock here, and the items you open, are listed here with what each is now."
        wrapMode: Text.WordWrap
        font.family: Theme.fontFamily
        font.pixelSize: Theme.calloutSize
        color: Theme.textDim
    }

    Repeater {
        objectName: "itemRows"
        model: root.items
        delegate: ItemRow {
            busy: root.busy
            onOpenRequested: root.openRequested(path)
            onOpenInPlaceRequested: root.openInPlaceRequested(path)
            onCloseRequested: (force) => root.vm.closeItem(path, force)
            onShowRequested: root.vm.showInFileManager(mountPoint !== "" ? mountPoint : path, mountPoint === "")
            onForgetRequested: root.items.forget(path)
            onRenameRequested: root.renameRequested(path)
        }
    }
}
