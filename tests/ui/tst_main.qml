import QtQuick
import QtTest
import LatchKeep.App
import LatchKeep.UI

// The application window: the working window appears only once the current
// terms are accepted, and without a restart.
TestCase {
    name: "MainWindow"
    when: windowShown

    function test_contentAfterAcceptance() {
        AppSettings.acceptedTermsVersion = ""
        const component = Qt.createComponent("qrc:/LatchKeep/UI/Main.qml")
        compare(component.status, Component.Ready, component.errorString())
        const window = createTemporaryObject(component, null)
        compare(window.title, "LatchKeep")
        compare(window.minimumWidth, 760)
        compare(window.minimumHeight, 520)
        compare(window.content, null)
        AppSettings.accept()
        verify(window.content !== null)
        verify(window.content.viewModel !== null)
    }
}
