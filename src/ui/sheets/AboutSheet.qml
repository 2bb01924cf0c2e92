import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import LatchKeep.UI
import LatchKeep.App

Sheet {
    id: root

    title: "About LatchKeep"

    width: 380
    padding: 24

    contentItem: ColumnLayout {
        spacing: 14

        Item {
            Layout.alignment: Qt.AlignHCenter
            implicitWidth: 64
            implicitHeight: 64
            Image {
                id: icon
                anchors.fill: parent
                source: AppInfo.iconUrl
                sourceSize: Qt.size(128, 128)
                fillMode: Image.PreserveAspectFit
                smooth: true
                visible: status === Image.Ready
            }
            Symbol {
                anchors.centerIn: parent
                visible: icon.status !== Image.Ready
                name: "lock.shield.fill"
                size: 52
                color: Theme.accent
            }
        }

        LKText {
            Accessible.role: Accessible.Heading
            Layout.alignment: Qt.AlignHCenter
            text: "LatchKeep"
            font.family: Theme.fontFamily
            font.pixelSize: 22
            font.bold: true
            color: Theme.text
        }

        LKText {
            objectName: "versionText"
            Layout.alignment: Qt.AlignHCenter
            text: "Version " + AppInfo.appVersion
            font.family: Theme.fontFamily
            font.pixelSize: Theme.subheadlineSize
            color: Theme.textDim
        }

        LKText {
            Layout.fillWidth: true
            text: "Password-protect an existing folder. It stays right where it is."
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            font.family: Theme.fontFamily
            font.pixelSize: Theme.calloutSize
            color: Theme.text
        }

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: warning.implicitHeight + 20
            radius: 10
            color: Qt.rgba(Theme.error.r, Theme.error.g, Theme.error.b, 0.12)
            RowLayout {
                id: warning
                anchors.fill: parent
                anchors.margins: 10
                spacing: 8
                Symbol {
                    Layout.alignment: Qt.AlignTop
                    name: "exclamationmark.triangle.fill"
                    size: 14
                    color: Theme.error
                }
                LKText {
                    Layout.fillWidth: true
                    text: "If you lose both your password and recovery key, your data cannot be recovered. There is no backdoor."
                    wrapMode: Text.WordWrap
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.footnoteSize
                    color: Theme.text
                }
            }
        }

        LKText {
            Layout.alignment: Qt.AlignHCenter
            text: "AES-256 \u00B7 LUKS \u00B7 sparse images"
            font.family: Theme.fontFamily
            font.pixelSize: Theme.caption2Size
            color: Theme.textDim
        }

        LKText {
            objectName: "licenceText"
            Layout.fillWidth: true
            text: AppInfo.licence
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            font.pixelSize: Theme.footnoteSize
            color: Theme.textDim
        }

        Flow {
            Layout.alignment: Qt.AlignHCenter
            spacing: 16
            LinkButton {
                objectName: "homepageLink"
                text: AppInfo.homepage.toString().replace(/^https?:\/\//, "")
                follow: () => Qt.openUrlExternally(AppInfo.homepage)
            }
            LinkButton {
                objectName: "termsLink"
                text: "Terms of Use & EULA"
                follow: () => TermsDocument.open(AppInfo.termsUrl)
            }
        }

        PrimaryButton {
            objectName: "closeButton"
            Layout.alignment: Qt.AlignHCenter
            Layout.fillWidth: false
            Layout.preferredWidth: 140
            title: "Close"
            systemImage: "checkmark"
            action: () => root.close()
        }
    }
}
