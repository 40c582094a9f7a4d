import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelo

// The user's own routing rules: one new rule at a time, checked and stored
// by the model, ahead of the subscription's rules or after them.
Page {
    id: view
    objectName: "customRulesView"
    property var stack
    readonly property var customRuleTypes: ["DOMAIN", "DOMAIN-SUFFIX", "DOMAIN-KEYWORD", "IP-CIDR", "IP-CIDR6", "GEOIP", "PROCESS-NAME"]
    property string type: "DOMAIN-SUFFIX"
    property string payload: ""
    property string target: ""
    property var addError: null
    // Horizontal white space only, as the rules screen's search trims it.
    readonly property string trimmed: payload.replace(/^[ \t\u00a0\u1680\u2000-\u200a\u202f\u205f\u3000]+|[ \t\u00a0\u1680\u2000-\u200a\u202f\u205f\u3000]+$/g, "")
    readonly property string effectiveTarget: target.length ? target : (Model.ruleTargets.length ? Model.ruleTargets[0] : "DIRECT")
    background: Rectangle { color: Theme.pageBackground }

    function add(front) {
        if (!trimmed.length) return
        Model.addCustomRule(type, trimmed, effectiveTarget, front)
    }
    Connections {
        target: Model
        function onCustomRuleAdded(error) {
            view.addError = error === undefined ? null : error
            if (view.addError === null) view.payload = ""
        }
    }

    header: ToolBar {
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 4
            ToolButton {
                objectName: "customRulesBack"
                text: "‹ " + Strings.t("back"); Accessible.name: Strings.t("back")
                visible: view.stack !== undefined && view.stack !== null && view.stack.depth > 1
                onClicked: view.stack.pop()
            }
            Label { objectName: "customRulesTitle"; text: Strings.t("customRules"); font.bold: true; font.pixelSize: 16; Layout.leftMargin: 8 }
            Item { Layout.fillWidth: true }
        }
    }

    ScrollView {
        id: scroll
        anchors.fill: parent
        contentWidth: availableWidth
        ColumnLayout {
            width: scroll.availableWidth - 32
            x: 16
            spacing: 12
            Item { implicitHeight: 0 }
            Text {
                objectName: "customRulesExplain"
                text: Strings.t("customRulesExplain"); color: Theme.secondary; font.pixelSize: 12
                wrapMode: Text.WordWrap; Layout.fillWidth: true
            }
            Card {
                Layout.fillWidth: true
                padding: 12
                ColumnLayout {
                    width: parent.width
                    spacing: 10
                    StablePicker {
                        objectName: "ruleTypePicker"
                        title: Strings.t("ruleType")
                        options: view.customRuleTypes
                        selection: view.type
                        onSelected: (option) => view.type = option
                        Layout.fillWidth: true
                    }
                    TextField {
                        objectName: "ruleContent"
                        placeholderText: Strings.t("ruleContent")
                        Accessible.name: placeholderText
                        text: view.payload
                        inputMethodHints: Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
                        onTextEdited: view.payload = text
                        Layout.fillWidth: true
                    }
                    StablePicker {
                        objectName: "ruleTargetPicker"
                        title: Strings.t("ruleTarget")
                        options: Model.ruleTargets
                        selection: view.effectiveTarget
                        onSelected: (option) => view.target = option
                        Layout.fillWidth: true
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        Button {
                            objectName: "addFront"
                            text: Strings.t("addFront"); Accessible.name: text
                            enabled: view.trimmed.length > 0
                            onClicked: view.add(true)
                        }
                        Item { Layout.fillWidth: true }
                        Button {
                            objectName: "addBack"
                            text: Strings.t("addBack"); Accessible.name: text
                            enabled: view.trimmed.length > 0
                            onClicked: view.add(false)
                        }
                    }
                    Text {
                        objectName: "addError"
                        visible: view.addError !== null
                        text: visible ? Strings.t("invalidRule") + Strings.ruleErrorMessage(view.addError) : ""
                        color: Theme.red; font.pixelSize: 11; wrapMode: Text.WordWrap; Layout.fillWidth: true
                    }
                }
            }
            CardLabel { caption: Strings.t("customRules"); Layout.leftMargin: 4 }
            Card {
                Layout.fillWidth: true
                padding: 12
                ColumnLayout {
                    width: parent.width
                    spacing: 10
                    Text { objectName: "noCustomRules"; visible: Model.customRules.length === 0; text: "—"; color: Theme.secondary }
                    Repeater {
                        model: Model.customRules
                        delegate: RowLayout {
                            id: ruleRow
                            required property var modelData
                            readonly property var invalid: Model.invalidRules[modelData.id]
                            objectName: "customRule:" + modelData.payload
                            spacing: 8
                            Layout.fillWidth: true
                            ColumnLayout {
                                spacing: 2
                                Layout.fillWidth: true
                                Text { text: ruleRow.modelData.payload; color: Theme.text; font.pixelSize: 13; elide: Text.ElideRight; Layout.fillWidth: true }
                                Text { text: ruleRow.modelData.type + " → " + ruleRow.modelData.target; color: Theme.secondary; font.pixelSize: 11 }
                                Text {
                                    objectName: "invalidLine"
                                    visible: ruleRow.invalid !== undefined
                                    text: visible ? Strings.t("invalidSkipped") + Strings.ruleErrorMessage(ruleRow.invalid) : ""
                                    color: Theme.red; font.pixelSize: 11; wrapMode: Text.WordWrap; Layout.fillWidth: true
                                }
                            }
                            Rectangle {
                                radius: height / 2
                                color: Qt.rgba(Theme.brand.r, Theme.brand.g, Theme.brand.b, 0.15)
                                implicitWidth: badge.implicitWidth + 12; implicitHeight: badge.implicitHeight + 4
                                Text {
                                    id: badge
                                    objectName: "placement"
                                    anchors.centerIn: parent
                                    text: Strings.t(ruleRow.modelData.front ? "placementFront" : "placementBack")
                                    font.pixelSize: 10; color: Theme.text
                                }
                            }
                            ToolButton {
                                objectName: "deleteRule"
                                Accessible.name: Strings.t("deleteRule")
                                contentItem: Text { text: "✕"; color: Theme.red; font.pixelSize: 14; horizontalAlignment: Text.AlignHCenter; verticalAlignment: Text.AlignVCenter }
                                onClicked: Model.deleteCustomRule(ruleRow.modelData.id)
                            }
                        }
                    }
                }
            }
            Item { implicitHeight: 4 }
        }
    }
}
