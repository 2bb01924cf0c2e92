import QtQuick
import LatchKeep.UI

// Geometry of the workspace column and the inspector: side by side,
// top-aligned, when the region is 860 or wider (the inspector 240 wide),
// otherwise stacked, each as wide as the region. The two children place
// themselves from the values here.
Item {
    id: root

    property real workspaceHeight
    property real inspectorHeight
    property real spacing: 20
    readonly property bool wide: root.width >= 860

    readonly property real workspaceWidth: root.wide ? root.width - 240 - root.spacing : root.width
    readonly property real inspectorX: root.wide ? root.width - 240 : 0
    readonly property real inspectorY: root.wide ? 0 : root.workspaceHeight + root.spacing
    readonly property real inspectorWidth: root.wide ? 240 : root.width

    implicitHeight: root.wide ? Math.max(root.workspaceHeight, root.inspectorHeight)
                              : root.workspaceHeight + root.spacing + root.inspectorHeight
}
