import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelo

// Sign-in with e-mail and password; a pending second step shows the code
// screen in place of the form, which keeps what was typed.
Page {
    id: view
    objectName: "loginView"
    property alias email: emailField.text
    property alias password: passwordField.text
    property bool showPassword: false
    readonly property bool canSubmit: !Model.busy && email.length > 0 && password.length > 0
    readonly property var challenge: Model.loginChallenge
    readonly property bool codeStep: challenge !== undefined && challenge !== null
    background: Rectangle { color: Theme.pageBackground }

    function submit() {
        if (!canSubmit) return
        Model.signIn(email.replace(/^[ \t]+|[ \t]+$/g, ""), password)
    }

    ScrollView {
        id: scroll
        anchors.fill: parent
        contentWidth: availableWidth
        ColumnLayout {
            width: scroll.availableWidth - 64
            x: 32
            spacing: 0
            Item { implicitHeight: 48 }
            Image {
                source: "qrc:/qt/qml/Kelo/icons/Logo.svg"
                sourceSize: Qt.size(88, 88)
                Layout.alignment: Qt.AlignHCenter
            }
            Text { text: "Kelo"; font.pixelSize: 32; font.bold: true; color: Theme.text; Layout.alignment: Qt.AlignHCenter; Layout.topMargin: 18 }
            Text { text: Strings.t("tagline"); font.pixelSize: 14; color: Theme.secondary; Layout.alignment: Qt.AlignHCenter; Layout.topMargin: 4 }

            Loader {
                id: codeLoader
                active: view.codeStep
                Layout.fillWidth: true
                sourceComponent: LoginCodeView { challenge: view.challenge }
                // A challenge with another ticket gets a fresh code screen.
                property string ticket: view.codeStep ? view.challenge.ticket : ""
                onTicketChanged: if (active) { active = false; active = Qt.binding(() => view.codeStep) }
            }

            ColumnLayout {
                id: form
                objectName: "signInForm"
                visible: !view.codeStep
                enabled: !view.codeStep
                spacing: 0
                Layout.preferredWidth: 380
                Layout.alignment: Qt.AlignHCenter
                Rectangle {
                    Layout.topMargin: 32
                    Layout.preferredWidth: 380
                    Layout.alignment: Qt.AlignHCenter
                    implicitHeight: 89
                    radius: 14
                    color: Theme.controlBackground
                    ColumnLayout {
                        anchors.fill: parent
                        spacing: 0
                        RowLayout {
                            Layout.preferredHeight: 44
                            Layout.leftMargin: 14; Layout.rightMargin: 14
                            spacing: 12
                            Text { text: "✉"; color: Theme.brand; font.pixelSize: 16; Layout.preferredWidth: 20 }
                            TextField {
                                id: emailField
                                objectName: "emailField"
                                placeholderText: Strings.t("emailPlaceholder")
                                Accessible.name: Strings.t("emailPlaceholder")
                                inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoPredictiveText
                                background: null
                                Layout.fillWidth: true
                                onAccepted: passwordField.forceActiveFocus()
                            }
                        }
                        Rectangle { implicitHeight: 1; color: Qt.rgba(0.5, 0.5, 0.5, 0.25); Layout.fillWidth: true; Layout.leftMargin: 44 }
                        RowLayout {
                            Layout.preferredHeight: 44
                            Layout.leftMargin: 14; Layout.rightMargin: 14
                            spacing: 12
                            Text { text: "✱"; color: Theme.brand; font.pixelSize: 14; Layout.preferredWidth: 20 }
                            TextField {
                                id: passwordField
                                objectName: "passwordField"
                                placeholderText: Strings.t("passwordPlaceholder")
                                Accessible.name: Strings.t("passwordPlaceholder")
                                echoMode: view.showPassword ? TextInput.Normal : TextInput.Password
                                inputMethodHints: Qt.ImhNoPredictiveText | Qt.ImhSensitiveData
                                background: null
                                Layout.fillWidth: true
                                onAccepted: view.submit()
                            }
                            Button {
                                objectName: "showPasswordButton"
                                flat: true
                                text: view.showPassword ? "◡" : "◉"
                                Accessible.name: Strings.t(view.showPassword ? "hidePassword" : "showPassword")
                                onClicked: view.showPassword = !view.showPassword
                            }
                        }
                    }
                }
                Text {
                    objectName: "loginNotice"
                    visible: Model.loginNotice !== undefined && Model.loginNotice !== null
                    text: visible ? Model.loginNotice : ""
                    color: Theme.orange; font.pixelSize: 12; wrapMode: Text.WordWrap
                    horizontalAlignment: Text.AlignHCenter
                    Layout.topMargin: 12; Layout.preferredWidth: 380; Layout.alignment: Qt.AlignHCenter
                }
                Text {
                    objectName: "loginError"
                    visible: Model.error !== undefined && Model.error !== null
                    text: visible ? Model.error : ""
                    color: Theme.red; font.pixelSize: 12; wrapMode: Text.WordWrap
                    horizontalAlignment: Text.AlignHCenter
                    Layout.topMargin: 12; Layout.preferredWidth: 380; Layout.alignment: Qt.AlignHCenter
                }
                BrandButton {
                    objectName: "signInButton"
                    text: Strings.t(Model.busy ? "signingIn" : "signIn")
                    busy: Model.busy
                    enabled: view.canSubmit
                    Layout.topMargin: 20
                    Layout.preferredWidth: 380
                    Layout.alignment: Qt.AlignHCenter
                    onClicked: view.submit()
                }
            }

            PurchaseEntry {
                objectName: "purchaseButton"
                text: Strings.t("purchase")
                palette.buttonText: Theme.brand
                Layout.topMargin: 20
                Layout.alignment: Qt.AlignHCenter
            }
            Button {
                objectName: "languageButton"
                flat: true
                text: Strings.t("otherLanguage")
                Accessible.name: text
                palette.buttonText: Theme.brand
                Layout.topMargin: 16
                Layout.alignment: Qt.AlignHCenter
                onClicked: Model.setLanguage(Model.language === "en" ? "zh" : "en")
            }
            Text {
                objectName: "versionLine"
                text: "v" + Model.appVersion
                font.pixelSize: 11; color: Theme.tertiary
                Layout.topMargin: 8; Layout.alignment: Qt.AlignHCenter
            }
            Item { implicitHeight: 40 }
        }
    }
}
