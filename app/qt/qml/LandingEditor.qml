import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelo

// One landing node: its name, its proxy entry as YAML in the profile's form,
// its relay and its place in the server lists. A template puts a skeleton
// entry for its protocol into the YAML. Save has the core's own parser check
// the entry first and shows the core's error; a node that builds is handed
// to `saved` and the sheet closes.
Popup {
    id: editor
    objectName: "landingEditor"
    property var existing: null
    signal saved(var node)
    modal: true
    anchors.centerIn: Overlay.overlay
    width: Math.max(520, Math.min(640, parent ? parent.width - 40 : 520))
    height: Math.max(560, Math.min(720, Overlay.overlay ? Overlay.overlay.height - 20 : 560))
    padding: 0
    closePolicy: Popup.CloseOnEscape
    Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.3) }
    background: Rectangle { color: Theme.pageBackground; radius: 12 }

    readonly property var protocolTemplates: [
        ["shadowsocks", "type: ss\nserver: \nport: \ncipher: aes-256-gcm\npassword: \nudp: true"],
        ["vmess", "type: vmess\nserver: \nport: \nuuid: \nalterId: 0\ncipher: auto\ntls: true\nnetwork: ws\nws-opts:\n  path: "],
        ["vless", "type: vless\nserver: \nport: \nuuid: \ntls: true\nflow: xtls-rprx-vision\nservername: "],
        ["trojan", "type: trojan\nserver: \nport: \npassword: \nsni: \nudp: true"],
        ["hysteria2", "type: hysteria2\nserver: \nport: \npassword: \nsni: "],
        ["tuic", "type: tuic\nserver: \nport: \nuuid: \npassword: \nsni: "],
        ["wireguard", "type: wireguard\nserver: \nport: \nprivate-key: \npublic-key: \nip: "],
        ["snell", "type: snell\nserver: \nport: \npsk: \nversion: 4"],
        ["anytls", "type: anytls\nserver: \nport: \npassword: \nsni: "],
        ["socks5", "type: socks5\nserver: \nport: \nusername: \npassword: \nudp: true"],
        ["http", "type: http\nserver: \nport: \nusername: \npassword: "],
        ["ssh", "type: ssh\nserver: \nport: \nusername: \npassword: "]
    ]
    property alias name: nameField.text
    property string template: "shadowsocks"
    property string otherProtocol: ""
    property alias yaml: yamlArea.text
    property string relay: ""
    property string position: ""
    property string anchor: ""
    // The stored name as the editor opened, or the new node's title.
    property string openedName: ""
    readonly property string title: existing ? openedName : Strings.t("addLanding")
    // The core's answer to the last save, while it is a refusal.
    property var checkError: null
    property int checking: -1

    function templateText(name) {
        for (var t of protocolTemplates) if (t[0] === name) return t[1]
        return null
    }
    readonly property var templateNames: {
        var names = protocolTemplates.map(t => t[0])
        if (otherProtocol.length) names.push(otherProtocol)
        return names
    }
    // The subscription's servers, else the main group's members.
    function baseNames() {
        if (Model.subscriptionNodeNames.length) return Model.subscriptionNodeNames
        return Model.mainGroup ? Model.mainGroup.all : []
    }
    readonly property var relayOptions: baseNames()
    readonly property var anchorOptions: {
        var landing = Model.landingNodes.map(n => n.name)
        return baseNames().filter(n => landing.indexOf(n) < 0)
    }
    function trimmed(text) { return text.replace(/^[ \t]+|[ \t]+$/g, "") }
    readonly property bool canSave: trimmed(name).length > 0 && trimmed(yaml).length > 0 && checking < 0

    function loadExisting() {
        if (!existing) {
            yaml = templateText("shadowsocks")
            return
        }
        openedName = existing.name
        name = existing.name
        yaml = existing.rawYaml
        relay = existing.relay
        anchor = existing.anchor ? existing.anchor : ""
        position = existing.position === "front" ? "front" : existing.position === "after" && anchor.length ? "after" : ""
        var type = Model.detectProxyType(existing.rawYaml)
        if (type.length && templateText(type) === null) otherProtocol = type
        if (type.length) chooseTemplate(type)
    }
    function chooseTemplate(name) {
        template = name
        var text = templateText(name)
        if (text === null) return
        if (!existing || yaml.length === 0) yaml = text
    }
    function choosePosition(value) {
        position = value
        if (value === "after" && anchor.length === 0 && anchorOptions.length) anchor = anchorOptions[0]
    }
    function save() {
        var n = trimmed(name)
        if (!n.length || !trimmed(yaml).length) return
        checkError = null
        checking = Model.checkLandingYaml(yaml)
    }
    Connections {
        target: Model
        function onLandingYamlChecked(request, answer) {
            if (request !== editor.checking) return
            editor.checking = -1
            if (answer !== null && answer !== undefined) {
                editor.checkError = answer
                return
            }
            var p = editor.position === "front" ? "front" : editor.position === "after" && editor.anchor.length ? "after" : ""
            editor.saved({
                id: editor.existing ? editor.existing.id : Model.newUuid(),
                name: editor.trimmed(editor.name),
                rawYaml: editor.yaml,
                relay: editor.relay,
                position: p,
                anchor: p === "after" ? editor.anchor : ""
            })
            editor.close()
        }
    }
    Component.onCompleted: loadExisting()

    contentItem: ColumnLayout {
        spacing: 0
        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 12
            Button {
                objectName: "landingCancel"
                flat: true
                text: Strings.t("cancel"); Accessible.name: text
                onClicked: editor.close()
            }
            Text {
                objectName: "landingEditorTitle"
                text: editor.title; font.bold: true; font.pixelSize: 15; color: Theme.text
                horizontalAlignment: Text.AlignHCenter; elide: Text.ElideRight
                Layout.fillWidth: true
            }
            Button {
                objectName: "landingSave"
                flat: true
                enabled: editor.canSave
                text: Strings.t("save"); Accessible.name: text
                palette.buttonText: Theme.brand
                font.bold: true
                onClicked: editor.save()
            }
        }
        ScrollView {
            id: scroll
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: availableWidth
            ColumnLayout {
                width: scroll.availableWidth - 32
                x: 16
                spacing: 10
                Card {
                    Layout.fillWidth: true
                    padding: 12
                    ColumnLayout {
                        width: parent.width
                        spacing: 10
                        RowLayout {
                            Layout.fillWidth: true
                            spacing: 12
                            Text { text: Strings.t("landingName"); color: Theme.text; font.pixelSize: 13 }
                            TextField {
                                id: nameField
                                objectName: "landingNameField"
                                Accessible.name: Strings.t("landingName")
                                placeholderText: Strings.t("landingName")
                                Layout.fillWidth: true
                            }
                        }
                        StablePicker {
                            objectName: "templatePicker"
                            Layout.fillWidth: true
                            title: Strings.t("protocolTemplate")
                            options: editor.templateNames
                            selection: editor.template
                            onSelected: (option) => editor.chooseTemplate(option)
                        }
                    }
                }
                CardLabel { caption: Strings.t("nodeConfig"); Layout.leftMargin: 4 }
                Card {
                    Layout.fillWidth: true
                    padding: 8
                    TextArea {
                        id: yamlArea
                        objectName: "landingYaml"
                        width: parent.width
                        Accessible.name: Strings.t("nodeConfig")
                        font.family: "monospace"
                        font.pixelSize: 13
                        color: Theme.text
                        background: null
                        wrapMode: TextEdit.NoWrap
                        inputMethodHints: Qt.ImhNoPredictiveText
                        height: Math.max(180, implicitHeight)
                    }
                }
                Text {
                    objectName: "landingYamlError"
                    visible: editor.checkError !== null
                    text: editor.checkError || ""
                    color: Theme.red; font.pixelSize: 11; wrapMode: Text.WordWrap
                    Layout.fillWidth: true; Layout.leftMargin: 4
                }
                CardLabel { caption: Strings.t("relay"); Layout.leftMargin: 4 }
                Card {
                    Layout.fillWidth: true
                    padding: 12
                    LabeledPicker {
                        objectName: "relayPicker"
                        width: parent.width
                        title: Strings.t("relay")
                        options: [{ label: Strings.t("noRelay"), value: "" }].concat(
                                     editor.relayOptions.map(n => ({ label: Model.displayName(n), value: n })))
                        selection: editor.relay
                        onSelected: (value) => editor.relay = value
                    }
                }
                Card {
                    Layout.fillWidth: true
                    padding: 12
                    ColumnLayout {
                        width: parent.width
                        spacing: 10
                        LabeledPicker {
                            objectName: "positionPicker"
                            Layout.fillWidth: true
                            title: Strings.t("positionInList")
                            options: [{ label: Strings.t("atEnd"), value: "" }, { label: Strings.t("atTop"), value: "front" },
                                      { label: Strings.t("afterServer"), value: "after" }]
                            selection: editor.position
                            onSelected: (value) => editor.choosePosition(value)
                        }
                        LabeledPicker {
                            objectName: "anchorPicker"
                            visible: editor.position === "after"
                            Layout.fillWidth: true
                            title: Strings.t("placeAfter")
                            options: {
                                var list = editor.anchorOptions.map(n => ({ label: Model.displayName(n), value: n }))
                                if (editor.anchor.length && editor.anchorOptions.indexOf(editor.anchor) < 0)
                                    list.push({ label: Model.displayName(editor.anchor), value: editor.anchor })
                                return list
                            }
                            selection: editor.anchor
                            onSelected: (value) => editor.anchor = value
                        }
                    }
                }
                Text {
                    objectName: "positionFooter"
                    text: Strings.t("positionFooter"); color: Theme.secondary; font.pixelSize: 11
                    wrapMode: Text.WordWrap; Layout.fillWidth: true; Layout.leftMargin: 4
                }
                Item { implicitHeight: 8 }
            }
        }
    }
}
