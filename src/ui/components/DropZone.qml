import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Shapes
import LatchKeep.UI

// Where a pane's folder or item is chosen: dropped from the file manager or
// picked with "Choose…". Folder zones take directories only, item zones only
// entries named *.latchkeep. The location (a path, "" for none) is the
// caller's: bind `url` and write it back from `urlEdited`.
Item {
    id: root

    property string prompt
    property string systemImage: isFolder ? "folder.badge.plus" : "lock.fill"
    property string url
    property bool isFolder: true
    property bool disabled: false
    property var chooseAction: null
    property bool targeted: false
    readonly property string detail: tally.detail
    readonly property bool hasLocation: root.url !== ""

    signal urlEdited(string url)
    // A location arrived, picked, dropped or handed over: the pane moves the
    // cursor on to what comes next, as the user's next step is to type.
    signal chosen()

    onUrlChanged: if (root.url !== "") root.chosen()

    // A zone that becomes disabled mid-drag stops looking like a target.
    onDisabledChanged: if (root.disabled) root.targeted = false

    // A drop as the zone judges it: true when a location was taken.
    function acceptDrop(urls) {
        if (root.disabled)
            return false
        const picked = FileLocations.pickDropped(urls, root.isFolder)
        if (picked === "")
            return false
        root.urlEdited(picked)
        return true
    }

    function clear() {
        if (!root.disabled)
            root.urlEdited("")
    }

    Layout.fillWidth: true
    implicitWidth: 320
    implicitHeight: root.hasLocation ? chosenFace.implicitHeight + 28 : emptyFace.implicitHeight + 40

    LocationDetail {
        id: tally
        url: root.url
        isFolder: root.isFolder
    }

    Rectangle {
        id: frame
        anchors.fill: parent
        radius: 12
        color: root.targeted ? Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.08)
                             : Qt.rgba(Theme.field.r, Theme.field.g, Theme.field.b, 0.4)
        border.width: root.hasLocation ? (root.targeted ? 2 : 1.3) : 0
        border.color: root.targeted ? Theme.accent : Theme.border
        Behavior on color { ColorAnimation { duration: Theme.quick; easing.type: Easing.OutQuad } }
    }

    // The dashed outline of an empty zone, drawn inside the frame's edge.
    Shape {
        id: dashes
        anchors.fill: parent
        visible: !root.hasLocation
        antialiasing: true
        layer.enabled: true
        layer.samples: 4
        readonly property real w: root.targeted ? 2 : 1.3
        readonly property real r: 12 - w / 2
        ShapePath {
            strokeColor: root.targeted ? Theme.accent : Theme.border
            strokeWidth: dashes.w
            strokeStyle: ShapePath.DashLine
            // Dash lengths are in stroke widths: 6 on, 4 off.
            dashPattern: [6 / dashes.w, 4 / dashes.w]
            fillColor: "transparent"
            startX: dashes.w / 2 + dashes.r; startY: dashes.w / 2
            PathLine { x: dashes.width - dashes.w / 2 - dashes.r; y: dashes.w / 2 }
            PathArc { x: dashes.width - dashes.w / 2; y: dashes.w / 2 + dashes.r; radiusX: dashes.r; radiusY: dashes.r }
            PathLine { x: dashes.width - dashes.w / 2; y: dashes.height - dashes.w / 2 - dashes.r }
            PathArc { x: dashes.width - dashes.w / 2 - dashes.r; y: dashes.height - dashes.w / 2; radiusX: dashes.r; radiusY: dashes.r }
            PathLine { x: dashes.w / 2 + dashes.r; y: dashes.height - dashes.w / 2 }
            PathArc { x: dashes.w / 2; y: dashes.height - dashes.w / 2 - dashes.r; radiusX: dashes.r; radiusY: dashes.r }
            PathLine { x: dashes.w / 2; y: dashes.w / 2 + dashes.r }
            PathArc { x: dashes.w / 2 + dashes.r; y: dashes.w / 2; radiusX: dashes.r; radiusY: dashes.r }
        }
    }

    ColumnLayout {
        id: emptyFace
        visible: !root.hasLocation
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        anchors.leftMargin: 14
        anchors.rightMargin: 14
        spacing: 8

        Symbol {
            Layout.alignment: Qt.AlignHCenter
            name: root.systemImage
            size: 24
            color: root.targeted ? Theme.accent : Theme.textDim
            scale: root.targeted ? 1.04 : 1
            Behavior on scale { NumberAnimation { duration: Theme.quick; easing.type: Easing.OutQuad } }
        }
        LKText {
            Layout.fillWidth: true
            text: root.prompt
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            font.family: Theme.fontFamily
            font.pixelSize: Theme.calloutSize
            color: Theme.textDim
        }
        KeyButton {
            id: chooseButton
            objectName: "chooseButton"
            Layout.alignment: Qt.AlignHCenter
            // Picking stays possible while a drop would be refused.
            text: "Choose\u2026"
            hoverEnabled: true
            padding: 2
            leftPadding: 8
            rightPadding: 8
            contentItem: Text {
                text: chooseButton.text
                font.family: Theme.fontFamily
                font.pixelSize: Theme.calloutSize
                font.weight: Font.Medium
                font.underline: chooseButton.visualFocus
                color: chooseButton.hovered ? Qt.lighter(Theme.accent, 1.15) : Theme.accent
            }
            background: FocusRing {
                anchors.margins: -2
                shown: chooseButton.visualFocus
            }
            onClicked: if (root.chooseAction) root.chooseAction()
        }
    }

    RowLayout {
        id: chosenFace
        visible: root.hasLocation
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        anchors.margins: 14
        spacing: 10

        Symbol {
            Layout.alignment: Qt.AlignVCenter
            name: root.isFolder ? "folder.fill" : "lock.fill"
            size: 20
            color: Theme.accent
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            LKText {
                objectName: "nameText"
                Layout.fillWidth: true
                text: FileLocations.fileName(root.url)
                elide: Text.ElideMiddle
                maximumLineCount: 1
                font.family: Theme.fontFamily
                font.pixelSize: Theme.calloutSize
                font.weight: Font.Medium
                color: Theme.text
            }
            LKText {
                Layout.fillWidth: true
                text: FileLocations.parentPath(root.url)
                elide: Text.ElideMiddle
                maximumLineCount: 1
                font.family: Theme.fontFamily
                font.pixelSize: Theme.caption2Size
                color: Theme.textDim
            }
            LKText {
                objectName: "detailText"
                visible: root.detail !== ""
                Layout.fillWidth: true
                text: root.detail
                font.family: Theme.fontFamily
                font.pixelSize: Theme.captionSize
                color: Theme.textDim
            }
        }
        KeyButton {
            id: clearButton
            objectName: "clearButton"
            enabled: !root.disabled
            hoverEnabled: true
            implicitWidth: 26
            implicitHeight: 26
            padding: 0
            Accessible.name: "Change\u2026"
            LKToolTip {
                text: "Change\u2026"
                shown: clearButton.hovered || clearButton.visualFocus
            }
            contentItem: Symbol {
                name: "xmark.circle.fill"
                size: 18
                color: clearButton.hovered ? Theme.text : Theme.textDim
                opacity: clearButton.enabled ? 1 : 0.4
            }
            background: FocusRing {
                objectName: "clearFocusRing"
                anchors.margins: -2
                radius: width / 2
                shown: clearButton.visualFocus
            }
            onClicked: root.clear()
        }
    }

    DropArea {
        id: dropArea
        anchors.fill: parent
        keys: ["text/uri-list"]
        onEntered: (drag) => {
            if (root.disabled || !drag.hasUrls) {
                drag.accepted = false
                return
            }
            root.targeted = true
        }
        onExited: root.targeted = false
        onDropped: (drop) => {
            root.targeted = false
            if (root.acceptDrop(drop.urls))
                drop.acceptProposedAction()
            else
                drop.accepted = false
        }
    }

    Behavior on implicitHeight { NumberAnimation { duration: Theme.quick; easing.type: Easing.OutQuad } }
}
