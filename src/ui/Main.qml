import QtQuick
import QtQuick.Window
import LatchKeep.App
import LatchKeep.UI

// The application window: the terms gate until the current terms are
// accepted, then the working window. The working window is loaded only then,
// so its view model and manager never exist before acceptance.
Window {
    id: window

    readonly property bool accepted: AppSettings.acceptedTermsVersion === AppSettings.currentTermsVersion
    readonly property alias content: contentLoader.item

    title: "LatchKeep"
    width: 920
    height: 640
    // Half of a 1366 × 768 screen, every pane usable in it.
    minimumWidth: 640
    minimumHeight: 480
    color: Theme.bg
    visible: true

    // Closing the window quits. With items open it asks first, once; the
    // answer closes the window again with the question settled.
    property bool quitSettled: false
    onClosing: (close) => {
        const view = window.content
        if (window.quitSettled || !view || view.viewModel.items.openCount === 0)
            return
        close.accepted = false
        view.sheets.showQuit = true
    }
    Connections {
        target: window.content ? window.content.sheets : null
        function onQuitRequested() {
            window.quitSettled = true
            window.close()
        }
    }
    Shortcut {
        sequences: [StandardKey.Quit]
        context: Qt.ApplicationShortcut
        onActivated: window.close()
    }

    // What Qt Quick draws of its own (scroll bars, menus) follows the same
    // palette, light or dark.
    palette {
        window: Theme.surface
        windowText: Theme.text
        base: Theme.field
        alternateBase: Theme.bg
        text: Theme.text
        placeholderText: Theme.textDim
        button: Theme.field
        buttonText: Theme.text
        brightText: Theme.text
        highlight: Theme.accent
        highlightedText: Theme.primaryButtonText
        light: Qt.lighter(Theme.border, 1.6)
        midlight: Qt.lighter(Theme.border, 1.3)
        mid: Theme.border
        dark: Theme.bg
        shadow: "#000000"
        toolTipBase: Theme.surface
        toolTipText: Theme.text
        link: Theme.accent
        disabled.text: Theme.textDim
        disabled.windowText: Theme.textDim
        disabled.buttonText: Theme.textDim
    }

    Loader {
        anchors.fill: parent
        active: !window.accepted
        sourceComponent: DisclaimerView {
            onAccepted: AppSettings.accept()
        }
    }

    Loader {
        id: contentLoader
        objectName: "contentLoader"
        anchors.fill: parent
        active: window.accepted
        source: "ContentView.qml"
    }
}
