import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import LatchKeep.UI
import LatchKeep.App

// The terms gate: fills the window until the current terms are accepted. It
// stores nothing itself; whoever shows it stores the acceptance on `accepted`.
Item {
    id: root
    objectName: "termsGate"

    signal accepted()

    property bool agreed: false

    // The key points of the terms, in the order the document gives them.
    readonly property var points: [
        { symbol: "doc.text.fill",
          text: "LatchKeep is licensed, not sold. By using it you agree to these Terms of Use and to the " +
                "End User License Agreement on the Terms of Use & EULA page linked below. If you do not " +
                "agree, do not use LatchKeep." },
        { symbol: "xmark.shield.fill",
          text: "NO WARRANTY. LatchKeep is provided \u201cas is\u201d and \u201cas available\u201d, without " +
                "warranties of any kind, express or implied." },
        { symbol: "hand.raised.fill",
          text: "USE AT YOUR OWN RISK. You alone are responsible for how you use LatchKeep and for keeping " +
                "separate backups of your data. Encryption always carries some risk." },
        { symbol: "key.horizontal.fill",
          text: "DATA MAY BE LOST. The developer is not responsible for lost, corrupted or inaccessible " +
                "data. If you lose both your password and your recovery key, the data is gone for good " +
                "\u2014 there is no backdoor." },
        { symbol: "eye.trianglebadge.exclamationmark",
          text: "While a folder is open, its contents are readable by apps running as your user account." },
        { symbol: "exclamationmark.triangle.fill",
          text: "LIMITATION OF LIABILITY. To the extent the law permits, the developer is not liable for " +
                "damages arising from the use of LatchKeep, and the total liability is limited to the " +
                "amount you paid for it." },
        { symbol: "checkmark.seal.fill",
          text: "Nothing in these terms limits liability that applicable mandatory law does not allow " +
                "anyone to limit, your rights as a consumer included. The laws of the developer\u2019s country of " +
                "residence govern these terms; if a provision is unenforceable, the rest stays in effect." }
    ]

    implicitWidth: 600
    implicitHeight: 600

    Rectangle {
        anchors.fill: parent
        color: Theme.bg
    }

    ColumnLayout {
        id: column
        width: Math.max(560, Math.min(640, root.width - 48))
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        anchors.topMargin: 24
        anchors.bottomMargin: 24
        spacing: 18

        ColumnLayout {
            Layout.alignment: Qt.AlignHCenter
            spacing: 6
            Symbol {
                Layout.alignment: Qt.AlignHCenter
                name: "hand.raised.fill"
                size: 38
                color: Theme.accent
            }
            LKText {
                Accessible.role: Accessible.Heading
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 4
                text: "Before you use LatchKeep"
                font.family: Theme.fontFamily
                font.pixelSize: 22
                font.bold: true
                color: Theme.text
            }
            LKText {
                Layout.alignment: Qt.AlignHCenter
                text: "Please read and accept the following."
                font.family: Theme.fontFamily
                font.pixelSize: Theme.subheadlineSize
                color: Theme.textDim
            }
        }

        ScrollRegion {
            id: scroller
            objectName: "termsScroller"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.preferredHeight: 120
            Layout.minimumHeight: 100

            Surface {
                width: parent.width
                implicitHeight: pointList.implicitHeight + 2 * padding

                ColumnLayout {
                    id: pointList
                    width: parent.width
                    spacing: 10

                    Repeater {
                        model: root.points
                        delegate: RowLayout {
                            objectName: "point" + index
                            required property var modelData
                            required property int index
                            readonly property string symbol: modelData.symbol
                            readonly property string text: modelData.text
                            Layout.fillWidth: true
                            spacing: 12
                            Symbol {
                                Layout.preferredWidth: 24
                                Layout.alignment: Qt.AlignTop
                                name: modelData.symbol
                                size: 16
                                color: Theme.accent
                            }
                            LKText {
                                Layout.fillWidth: true
                                Layout.alignment: Qt.AlignTop
                                text: modelData.text
                                wrapMode: Text.WordWrap
                                font.family: Theme.fontFamily
                                font.pixelSize: Theme.calloutSize
                                color: Theme.text
                            }
                        }
                    }
                }
            }
        }

        LinkButton {
            id: termsLink
            objectName: "termsLink"
            Layout.alignment: Qt.AlignLeft
            text: "Read the full Terms of Use & EULA"
            follow: () => TermsDocument.open(AppInfo.termsUrl)
        }

        LKCheckBox {
            id: agreement
            objectName: "agreeCheck"
            Layout.fillWidth: true
            text: "I have read, understood, and accept the Terms of Use and the End User License Agreement."
            textSize: Theme.calloutSize
            textColor: Theme.text
            checked: root.agreed
            onToggled: root.agreed = checked
        }

        PrimaryButton {
            objectName: "agreeButton"
            title: "Agree and continue"
            systemImage: "checkmark"
            disabled: !root.agreed
            action: () => root.accepted()
        }
    }
}
