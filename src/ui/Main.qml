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
    minimumWidth: 760
    minimumHeight: 520
    color: Theme.bg
    visible: true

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
