import QtQuick
import QtTest
import LatchKeep.UI
import LatchKeep.App

Item {
    id: window
    width: 920
    height: 640

    Loader {
        id: loader
        anchors.fill: parent
        sourceComponent: DisclaimerView {}
    }

    SignalSpy {
        id: acceptedSpy
        target: loader.item
        signalName: "accepted"
    }

    TestCase {
        name: "TermsGate"
        when: windowShown

        readonly property var gate: loader.item

        function init() {
            // Every case starts from a gate just created, as at a launch.
            loader.active = false
            loader.active = true
            acceptedSpy.clear()
        }

        function test_button_follows_the_box() {
            const box = findChild(gate, "agreeCheck")
            const button = findChild(gate, "agreeButton")
            compare(gate.agreed, false)
            compare(button.enabled, false)
            mouseClick(button)
            compare(acceptedSpy.count, 0)

            mouseClick(box)
            compare(gate.agreed, true)
            compare(button.enabled, true)
            mouseClick(box)
            compare(button.enabled, false)

            mouseClick(box)
            mouseClick(button)
            compare(acceptedSpy.count, 1)
            mouseClick(button)
            compare(acceptedSpy.count, 2)
        }

        function test_points_in_order() {
            const expected = [
                ["doc.text.fill", "LatchKeep is licensed, not sold."],
                ["xmark.shield.fill", "NO WARRANTY."],
                ["hand.raised.fill", "USE AT YOUR OWN RISK."],
                ["key.horizontal.fill", "DATA MAY BE LOST."],
                ["eye.trianglebadge.exclamationmark",
                 "While a folder is open, its contents are readable by apps running as your user account."],
                ["exclamationmark.triangle.fill", "LIMITATION OF LIABILITY."],
                ["checkmark.seal.fill", "Nothing in these terms limits"],
            ]
            for (let i = 0; i < expected.length; ++i) {
                const row = findChild(gate, "point" + i)
                verify(row, "point " + i)
                compare(row.symbol, expected[i][0])
                verify(row.text.startsWith(expected[i][1]), row.text)
            }
            compare(findChild(gate, "point4").text, expected[4][1])
            verify(!findChild(gate, "point7"))
        }

        // The link hands the browser a plain file with the full terms.
        function test_terms_document() {
            const url = TermsDocument.openableUrl(AppInfo.termsUrl)
            verify(url.toString().startsWith("file:///"), "terms at " + AppInfo.termsUrl + " gave " + url)
            const path = decodeURIComponent(url.toString().substring(7))
            verify(files.exists(path), path)
            for (const opening of ["NO WARRANTY.", "USE AT YOUR OWN RISK.", "DATA MAY BE LOST.",
                                   "LIMITATION OF LIABILITY."])
                verify(files.readText(path).indexOf(opening) >= 0, opening)
        }
    }
}
