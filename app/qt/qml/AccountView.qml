import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelo

// The signed-in account: who it is, the plan's usage and expiry, refreshing
// the plan, buying or renewing, support, the data notice and signing out.
Page {
    id: view
    objectName: "accountView"
    property var stack
    property bool refreshing: false
    property bool refreshed: false
    property var refreshError: null
    background: Rectangle { color: Theme.pageBackground }

    readonly property var plan: Model.plan
    readonly property real used: plan ? plan.uploadBytes + plan.downloadBytes : 0
    readonly property real total: plan ? plan.totalBytes : 0
    readonly property real remaining: total - used < 1 ? 0 : total - used
    readonly property real fraction: total < 1 ? 0 : Math.min(1, used / total)
    readonly property string expiryText: !plan ? ""
        : plan.expiredAt === null || plan.expiredAt === undefined ? Strings.t("unlimited") : Model.mediumDate(plan.expiredAt)

    function refresh() {
        refreshing = true
        refreshError = null
        Model.refreshPlan()
    }
    Connections {
        target: Model
        function onPlanRefreshed(ok) {
            if (!view.refreshing) return
            view.refreshing = false
            if (ok) {
                view.refreshed = true
                refreshedTimer.restart()
            } else {
                view.refreshError = Model.error ? Model.error : null
            }
        }
    }
    Timer { id: refreshedTimer; interval: 2500; onTriggered: view.refreshed = false }

    header: ToolBar {
        Label { objectName: "accountTitle"; text: Strings.t("account"); font.bold: true; font.pixelSize: 16; anchors.verticalCenter: parent.verticalCenter; x: 12 }
    }

    Dialog {
        id: signOutDialog
        objectName: "signOutDialog"
        modal: true
        anchors.centerIn: Overlay.overlay
        width: Math.min(420, view.width - 40)
        padding: 20
        Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.3) }
        Label {
            objectName: "signOutDialogTitle"
            width: parent.width
            text: Strings.t("signOutTitle"); wrapMode: Text.WordWrap; font.bold: true
        }
        footer: DialogButtonBox {
            Button {
                objectName: "signOutCancel"
                text: Strings.t("cancel"); Accessible.name: text
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
            Button {
                objectName: "signOutConfirm"
                text: Strings.t("signOut"); Accessible.name: text
                palette.buttonText: Theme.red
                DialogButtonBox.buttonRole: DialogButtonBox.DestructiveRole
                onClicked: { signOutDialog.close(); Model.signOut() }
            }
        }
    }

    component ValueRow: RowLayout {
        property string label
        property string value
        Layout.fillWidth: true
        Layout.leftMargin: 12; Layout.rightMargin: 12
        Text { text: parent.label; color: Theme.text; font.pixelSize: 13 }
        Item { Layout.fillWidth: true }
        Text { objectName: parent.objectName + ":value"; text: parent.value; color: Theme.secondary; font.pixelSize: 13; font.family: "monospace" }
    }

    ScrollView {
        id: scroll
        anchors.fill: parent
        contentWidth: availableWidth
        ColumnLayout {
            width: scroll.availableWidth - 32
            x: 16
            spacing: 12
            Item { implicitHeight: 4 }

            // Header.
            RowLayout {
                spacing: 14
                Layout.topMargin: 4; Layout.bottomMargin: 4
                Image {
                    source: "qrc:/qt/qml/Kelo/icons/Logo.svg"
                    sourceSize: Qt.size(44, 44)
                    Layout.preferredWidth: 44; Layout.preferredHeight: 44
                }
                ColumnLayout {
                    spacing: 2
                    Text { objectName: "accountEmail"; text: Model.email; font.pixelSize: 15; font.bold: true; color: Theme.text }
                    Text {
                        objectName: "accountPlanName"
                        visible: !!(view.plan && view.plan.planName)
                        text: visible ? view.plan.planName : ""
                        font.pixelSize: 11; color: Theme.secondary
                    }
                }
            }

            // Plan.
            CardLabel { objectName: "planHeader"; visible: !!view.plan; caption: Strings.t("plan"); Layout.leftMargin: 4 }
            Card {
                objectName: "planCard"
                visible: !!view.plan || Model.purchaseLinkAllowed
                Layout.fillWidth: true
                padding: 4
                ColumnLayout {
                    width: parent.width
                    spacing: 8
                    ProgressBar {
                        objectName: "planProgress"
                        visible: !!view.plan
                        from: 0; to: 1; value: view.fraction
                        palette.highlight: Theme.brand
                        Layout.fillWidth: true
                        Layout.leftMargin: 12; Layout.rightMargin: 12; Layout.topMargin: 10
                    }
                    ValueRow {
                        objectName: "usedRow"; visible: !!view.plan; label: Strings.t("used")
                        value: Strings.joined(Model.formatBytes(view.used)) + " / " + Strings.joined(Model.formatBytes(view.total))
                    }
                    ValueRow { objectName: "remainingRow"; visible: !!view.plan; label: Strings.t("remaining"); value: Strings.joined(Model.formatBytes(view.remaining)) }
                    ValueRow { objectName: "expiresRow"; visible: !!view.plan; label: Strings.t("expires"); value: view.expiryText }
                    ItemDelegate {
                        objectName: "refreshButton"
                        visible: !!view.plan
                        enabled: !view.refreshing
                        Layout.fillWidth: true
                        Accessible.name: Strings.t(view.refreshing ? "refreshing" : "refresh")
                        onClicked: view.refresh()
                        contentItem: RowLayout {
                            Text { objectName: "refreshLabel"; text: Strings.t(view.refreshing ? "refreshing" : "refresh"); color: Theme.brand; font.pixelSize: 13 }
                            Item { Layout.fillWidth: true }
                            Text {
                                objectName: "refreshedLabel"
                                text: "✓ " + Strings.t("subscriptionUpdated")
                                color: Theme.green; font.pixelSize: 12
                                opacity: view.refreshed ? 1 : 0
                                visible: opacity > 0
                                Behavior on opacity { NumberAnimation { duration: 200 } }
                            }
                        }
                    }
                    Text {
                        objectName: "refreshError"
                        visible: view.refreshError !== null
                        text: view.refreshError || ""
                        color: Theme.red; font.pixelSize: 11; wrapMode: Text.WordWrap
                        Layout.fillWidth: true; Layout.leftMargin: 12; Layout.rightMargin: 12
                    }
                    PurchaseEntry {
                        objectName: "accountPurchase"
                        text: Strings.t("buyOrRenew")
                        Accessible.name: Strings.t("buyOrRenew")
                        palette.buttonText: Theme.brand
                        Layout.fillWidth: true
                    }
                }
            }

            // Support.
            Card {
                visible: Model.supportChatURL.length > 0
                Layout.fillWidth: true
                padding: 4
                ItemDelegate {
                    objectName: "supportButton"
                    width: parent.width
                    Accessible.name: Strings.t("support")
                    contentItem: Text { text: Strings.t("support"); color: Theme.brand; font.pixelSize: 13 }
                    onClicked: Model.openUrl(Model.supportChatURL)
                }
            }

            // Data.
            Card {
                Layout.fillWidth: true
                padding: 4
                ItemDelegate {
                    objectName: "reviewConsent"
                    width: parent.width
                    Accessible.name: Strings.t("consentTitle")
                    contentItem: RowLayout {
                        Text { text: Strings.t("consentTitle"); color: Theme.text; font.pixelSize: 13 }
                        Item { Layout.fillWidth: true }
                        Text { text: "›"; color: Theme.tertiary; font.pixelSize: 15 }
                    }
                    onClicked: view.stack.push(consentReview, { reviewing: true, stack: view.stack })
                }
            }

            // Sign-out.
            Card {
                Layout.fillWidth: true
                padding: 4
                ItemDelegate {
                    objectName: "signOutButton"
                    width: parent.width
                    Accessible.name: Strings.t("signOut")
                    contentItem: Text { text: Strings.t("signOut"); color: Theme.red; font.pixelSize: 13 }
                    onClicked: signOutDialog.open()
                }
            }
            Item { implicitHeight: 4 }
        }
    }
    Component { id: consentReview; ConsentView {} }
}
