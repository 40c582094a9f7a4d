import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelo

// The data notice. On a first start nothing goes to the service before
// "Agree and Continue"; reviewed from the account page, its one action
// withdraws the consent, which signs out.
Page {
    id: view
    objectName: "consentView"
    property bool reviewing: false
    property var stack
    property bool declined: false
    background: Rectangle { color: Theme.pageBackground }

    readonly property var sectionsList: [
        { heading: "collectHeading", icon: "⇪", bullets: ["collect1", "collect2"] },
        { heading: "notCollectHeading", icon: "◌", bullets: ["notCollect1", "notCollect2"] },
        { heading: "handledHeading", icon: "▣", bullets: ["handled1", "handled2", "handled3", "handled4"] }
    ]

    header: ToolBar {
        visible: view.reviewing
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 4
            ToolButton {
                objectName: "consentBack"
                text: "‹ " + Strings.t("back"); Accessible.name: Strings.t("back")
                visible: view.stack !== undefined && view.stack !== null && view.stack.depth > 1
                onClicked: view.stack.pop()
            }
            Label { text: Strings.t("consentTitle"); font.bold: true; font.pixelSize: 16; Layout.leftMargin: 8 }
            Item { Layout.fillWidth: true }
        }
    }

    Dialog {
        id: withdrawAlert
        objectName: "withdrawAlert"
        modal: true
        anchors.centerIn: Overlay.overlay
        width: Math.min(420, view.width - 40)
        padding: 20
        Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.3) }
        Label {
            objectName: "withdrawAlertTitle"
            width: parent.width
            text: Strings.t("withdrawTitle"); wrapMode: Text.WordWrap
        }
        footer: DialogButtonBox {
            Button {
                objectName: "withdrawCancel"
                text: Strings.t("cancel"); Accessible.name: text
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
            Button {
                objectName: "withdrawConfirm"
                text: Strings.t("withdraw"); Accessible.name: text
                palette.buttonText: Theme.red
                DialogButtonBox.buttonRole: DialogButtonBox.DestructiveRole
                onClicked: { withdrawAlert.close(); Model.declineDataConsent() }
            }
        }
    }

    ScrollView {
        id: scroll
        anchors.top: parent.top
        anchors.bottom: bar.top
        anchors.left: parent.left
        anchors.right: parent.right
        contentWidth: availableWidth
        ScrollBar.vertical.policy: ScrollBar.AlwaysOn
        ColumnLayout {
            width: Math.min(640, scroll.availableWidth - 32)
            x: (scroll.availableWidth - width) / 2
            spacing: 16
            Item { implicitHeight: 4 }
            Text { text: "◉"; font.pixelSize: 36; color: Theme.brand; Layout.alignment: Qt.AlignHCenter }
            Text {
                objectName: "consentTitle"
                text: Strings.t("consentTitle"); font.pixelSize: 24; font.bold: true; color: Theme.text
                Layout.alignment: Qt.AlignHCenter
            }
            Text {
                text: Strings.t("consentIntro"); font.pixelSize: 13; color: Theme.secondary
                wrapMode: Text.WordWrap; horizontalAlignment: Text.AlignHCenter; Layout.fillWidth: true
            }
            Repeater {
                model: view.sectionsList
                delegate: Card {
                    required property var modelData
                    Layout.fillWidth: true
                    ColumnLayout {
                        width: parent.width
                        spacing: 10
                        Text {
                            text: modelData.icon + "  " + Strings.t(modelData.heading)
                            font.pixelSize: 15; font.weight: Font.DemiBold; color: Theme.brand
                            elide: Text.ElideRight; Layout.fillWidth: true
                        }
                        Repeater {
                            model: modelData.bullets
                            delegate: RowLayout {
                                required property string modelData
                                spacing: 8
                                Layout.fillWidth: true
                                Text { text: "•"; color: Theme.secondary; Layout.alignment: Qt.AlignTop }
                                Text { text: Strings.t(modelData); font.pixelSize: 13; color: Theme.text; wrapMode: Text.WordWrap; Layout.fillWidth: true }
                            }
                        }
                    }
                }
            }
            Text {
                objectName: "privacyLink"
                text: Strings.t("privacyPolicy") + ": <a href=\"https://kelo.example/privacy\">https://kelo.example/privacy</a>"
                textFormat: Text.StyledText; font.pixelSize: 12; color: Theme.text; linkColor: Theme.brand
                Layout.alignment: Qt.AlignHCenter
                Accessible.role: Accessible.Link
                Accessible.name: Strings.t("privacyPolicy")
                onLinkActivated: (link) => Qt.openUrlExternally(link)
            }
            Text {
                text: Strings.t("consentHint"); font.pixelSize: 12; color: Theme.secondary
                wrapMode: Text.WordWrap; horizontalAlignment: Text.AlignHCenter; Layout.fillWidth: true
            }
            Text {
                objectName: "declinedNote"
                visible: view.declined
                text: Strings.t("declinedNote"); font.pixelSize: 12; color: Theme.orange
                wrapMode: Text.WordWrap; horizontalAlignment: Text.AlignHCenter; Layout.fillWidth: true
            }
            Item { implicitHeight: 4 }
        }
    }

    Rectangle {
        id: bar
        anchors.bottom: parent.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        implicitHeight: barColumn.implicitHeight + 24
        color: Theme.dark ? "#1E1E20" : "#F7F7F8"
        ColumnLayout {
            id: barColumn
            width: Math.min(640, parent.width - 32)
            anchors.centerIn: parent
            spacing: 10
            Button {
                objectName: "withdrawButton"
                visible: view.reviewing
                text: Strings.t("withdraw"); Accessible.name: text
                palette.buttonText: Theme.red
                implicitHeight: 40
                Layout.fillWidth: true
                onClicked: withdrawAlert.open()
            }
            BrandButton {
                visible: !view.reviewing
                objectName: "agreeButton"
                text: Strings.t("agree")
                Layout.fillWidth: true
                onClicked: Model.acceptDataConsent()
            }
            RowLayout {
                visible: !view.reviewing
                spacing: 24
                Layout.alignment: Qt.AlignHCenter
                Button {
                    objectName: "declineButton"; flat: true
                    text: Strings.t("decline"); Accessible.name: text
                    onClicked: view.declined = true
                }
                Button {
                    objectName: "languageButton"; flat: true
                    text: Strings.t("otherLanguage"); Accessible.name: text
                    onClicked: Model.setLanguage(Model.language === "en" ? "zh" : "en")
                }
            }
        }
    }
}
