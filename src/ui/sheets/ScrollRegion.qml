import QtQuick
import QtQuick.Controls.Basic
import LatchKeep.UI

// A vertically scrolling region whose bar stays in sight while anything is
// out of view, so a reader can tell there is more below.
Flickable {
    id: root

    default property alias content: column.data
    property real sidePadding: 0
    property real bottomPadding: 0

    clip: true
    contentWidth: width
    contentHeight: column.implicitHeight + root.bottomPadding
    boundsBehavior: Flickable.StopAtBounds

    ScrollBar.vertical: ScrollBar {
        policy: root.contentHeight > root.height ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
        contentItem: Rectangle {
            implicitWidth: 6
            radius: 3
            color: Theme.border
        }
    }

    Column {
        id: column
        x: root.sidePadding
        // Without side padding of its own, keep clear of the bar.
        width: root.width - 2 * root.sidePadding
               - (root.sidePadding < 10 && root.contentHeight > root.height ? 12 : 0)
    }
}
