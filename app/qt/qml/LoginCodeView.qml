import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelo

// The second sign-in step: an e-mailed device code or a two-step code (or a
// recovery code). Six digits submit themselves.
ColumnLayout {
    id: view
    objectName: "loginCodeView"
    property var challenge
    property bool useRecovery: false
    property alias code: codeField.text
    property double now: Date.now()
    readonly property bool emailCode: challenge && challenge.kind === "emailCode"
    readonly property int digitCount: Model.codeCharacters(code, false)
    readonly property bool canSubmit: !Model.busy && (useRecovery ? Model.codeCharacters(code, true) >= 8 : digitCount === 6)
    readonly property int resendWait: emailCode ? Math.max(0, Math.ceil((challenge.resendAvailableAt - now) / 1000)) : 0
    spacing: 0

    function normalize(text) {
        var filtered = Model.filterCode(text, useRecovery)
        if (filtered !== text) { code = filtered; return }
        if (!useRecovery && Model.codeCharacters(filtered, false) === 6) submit()
    }
    function submit() {
        // Counted afresh: this runs inside the field's own change signal.
        var digits = Model.codeCharacters(code, false)
        if (!useRecovery && digits >= 1 && digits <= 5) { Model.setError(Strings.t("shortCode")); return }
        if (Model.busy || (useRecovery ? Model.codeCharacters(code, true) < 8 : digits !== 6)) return
        Model.submitChallengeCode(code)
    }
    function toggleRecovery() {
        codeField.focus = false
        useRecovery = !useRecovery
        code = ""
        Model.clearError()
        refocus.restart()
    }

    Connections {
        target: Model
        function onChallengeAnswered(signedIn) {
            if (!signedIn) { view.code = ""; codeField.forceActiveFocus() }
        }
    }
    Timer { interval: 1000; repeat: true; running: view.emailCode; onTriggered: view.now = Date.now() }
    Timer { id: refocus; interval: 150; onTriggered: codeField.forceActiveFocus() }
    Component.onCompleted: codeField.forceActiveFocus()

    Text {
        objectName: "codeTitle"
        text: Strings.t(view.emailCode ? "verifyDevice" : "twoStep")
        font.pixelSize: 18; font.weight: Font.DemiBold; color: Theme.text
        Layout.topMargin: 32; Layout.alignment: Qt.AlignHCenter
    }
    Text {
        objectName: "codeExplanation"
        text: view.emailCode ? Strings.codeSentMessage(view.challenge.maskedEmail.length > 0 ? view.challenge.maskedEmail : view.challenge.email)
                             : Strings.t(view.useRecovery ? "recoveryHint" : "authenticatorHint")
        font.pixelSize: 13; color: Theme.secondary; wrapMode: Text.WordWrap; horizontalAlignment: Text.AlignHCenter
        Layout.topMargin: 8; Layout.preferredWidth: 380; Layout.alignment: Qt.AlignHCenter
    }
    Rectangle {
        radius: 14
        color: Theme.controlBackground
        implicitHeight: 44
        Layout.topMargin: 20; Layout.preferredWidth: 380; Layout.alignment: Qt.AlignHCenter
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 14; anchors.rightMargin: 14
            spacing: 12
            // The sign-in form's glyphs: the envelope for a mailed code, the lock for a two-step code.
            Text { text: view.emailCode ? "✉" : "✱"; color: Theme.brand; font.pixelSize: 16; Layout.preferredWidth: 20 }
            TextField {
                id: codeField
                objectName: "codeField"
                Layout.fillWidth: true
                background: null
                horizontalAlignment: Text.AlignHCenter
                font.pixelSize: 18
                placeholderText: Strings.t(view.useRecovery ? "recoveryPlaceholder" : "codePlaceholder")
                Accessible.name: placeholderText
                inputMethodHints: Qt.ImhNoPredictiveText
                onTextChanged: view.normalize(text)
                onAccepted: view.submit()
            }
        }
    }
    Text {
        objectName: "spamHint"
        visible: view.emailCode
        text: (view.challenge && view.challenge.resent >= 1 ? Strings.t("newCodeSent") : "") + Strings.t("spamHint")
        font.pixelSize: 12; color: Theme.secondary; horizontalAlignment: Text.AlignHCenter; wrapMode: Text.WordWrap
        Layout.topMargin: 10; Layout.preferredWidth: 380; Layout.alignment: Qt.AlignHCenter
    }
    RowLayout {
        spacing: 28
        Layout.topMargin: 14; Layout.alignment: Qt.AlignHCenter
        Button {
            objectName: "resendButton"
            visible: view.emailCode
            flat: true
            text: view.resendWait > 0 ? Strings.resendInLabel(view.resendWait) : Strings.t("resend")
            Accessible.name: text
            enabled: view.resendWait <= 0 && !Model.busy
            palette.buttonText: Theme.brand
            onClicked: Model.resendChallengeCode()
        }
        Button {
            objectName: "recoveryButton"
            visible: !view.emailCode
            flat: true
            text: Strings.t(view.useRecovery ? "useAuthenticator" : "useRecovery")
            Accessible.name: text
            palette.buttonText: Theme.brand
            onClicked: view.toggleRecovery()
        }
        Button {
            objectName: "backButton"
            flat: true
            text: Strings.t("backToSignIn")
            Accessible.name: text
            onClicked: Model.backToSignIn()
        }
    }
    Text {
        objectName: "codeError"
        visible: Model.error !== undefined && Model.error !== null
        text: visible ? Model.error : ""
        color: Theme.red; font.pixelSize: 12; wrapMode: Text.WordWrap; horizontalAlignment: Text.AlignHCenter
        Layout.topMargin: 12; Layout.preferredWidth: 380; Layout.alignment: Qt.AlignHCenter
    }
    BrandButton {
        objectName: "verifyButton"
        text: Strings.t(Model.busy ? "verifying" : "verify")
        busy: Model.busy
        enabled: view.canSubmit
        Layout.topMargin: 18; Layout.preferredWidth: 380; Layout.alignment: Qt.AlignHCenter
        onClicked: view.submit()
    }
}
