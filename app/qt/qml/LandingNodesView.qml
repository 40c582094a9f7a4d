import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelo

// The user's own landing nodes, reached through one of the service's servers
// (the relay) or directly. A row opens the editor on its node; the trash
// deletes it at once. The list is the model's.
Page {
    id: view
    objectName: "landingNodesView"
    property var stack
    background: Rectangle { color: Theme.pageBackground }

    Component.onCompleted: Model.screenShown()

    // The editor open now, if any.
    property var editor: null
    // Every opening is a fresh editor, also twice on the same node.
    function openEditor(node) {
        editor = editorComponent.createObject(view, { existing: node })
        editor.open()
    }
    Component {
        id: editorComponent
        LandingEditor {
            id: sheet
            onSaved: (node) => Model.saveLandingNode(node)
            onClosed: {
                if (view.editor === sheet) view.editor = null
                destroy()
            }
        }
    }

    header: ToolBar {
        Label { objectName: "landingTitle"; text: Strings.t("chain"); font.bold: true; font.pixelSize: 16; anchors.verticalCenter: parent.verticalCenter; x: 12 }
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
            Card {
                Layout.fillWidth: true
                padding: 12
                ColumnLayout {
                    width: parent.width
                    spacing: 8
                    Text {
                        objectName: "landingIntro"
                        text: Strings.t("landingIntro"); color: Theme.secondary; font.pixelSize: 12
                        wrapMode: Text.WordWrap; Layout.fillWidth: true
                    }
                    Button {
                        objectName: "addLanding"
                        flat: true
                        text: "⊕  " + Strings.t("addLanding"); Accessible.name: Strings.t("addLanding")
                        palette.buttonText: Theme.brand
                        onClicked: view.openEditor(null)
                    }
                }
            }
            Card {
                objectName: "landingRows"
                visible: Model.landingNodes.length > 0
                Layout.fillWidth: true
                padding: 4
                ColumnLayout {
                    width: parent.width
                    spacing: 0
                    Repeater {
                        model: Model.landingNodes
                        delegate: ItemDelegate {
                            id: rowItem
                            required property var modelData
                            // The model lists the relays the subscription no longer holds.
                            readonly property bool missing: modelData.relay.length > 0 && Model.missingRelays.indexOf(modelData.relay) >= 0
                            readonly property string relayText: modelData.relay.length ? Model.displayName(modelData.relay) : Strings.t("noRelay")
                            readonly property string positionText: modelData.position === "front" ? Strings.t("atTop")
                                : modelData.position === "after" && modelData.anchor ? Strings.afterNodeLabel(Model.displayName(modelData.anchor)) : ""
                            objectName: "landing:" + modelData.name
                            Accessible.name: modelData.name
                            Layout.fillWidth: true
                            onClicked: view.openEditor(modelData)
                            contentItem: RowLayout {
                                width: rowItem.availableWidth
                                spacing: 10
                                Text {
                                    objectName: "landingIcon:" + rowItem.modelData.name
                                    text: rowItem.missing ? "⚠" : "↳"
                                    color: rowItem.missing ? Theme.red : Theme.brand
                                    font.pixelSize: 16
                                }
                                ColumnLayout {
                                    spacing: 2
                                    Layout.fillWidth: true
                                    Text { text: rowItem.modelData.name; color: Theme.text; font.pixelSize: 13; elide: Text.ElideRight; Layout.fillWidth: true }
                                    Text {
                                        objectName: "landingRoute:" + rowItem.modelData.name
                                        text: rowItem.relayText + " → " + rowItem.modelData.name
                                              + (rowItem.missing ? " · " + Strings.t("relayMissing") : "")
                                        color: rowItem.missing ? Theme.red : Theme.secondary
                                        font.pixelSize: 11
                                        elide: Text.ElideRight
                                        Layout.fillWidth: true
                                    }
                                    Text {
                                        objectName: "landingPosition:" + rowItem.modelData.name
                                        visible: rowItem.positionText.length > 0
                                        text: rowItem.positionText
                                        color: Theme.secondary; font.pixelSize: 10
                                    }
                                }
                                ToolButton {
                                    objectName: "landingDelete:" + rowItem.modelData.name
                                    text: "✕"
                                    Accessible.name: "Delete " + rowItem.modelData.name
                                    palette.buttonText: Theme.red
                                    onClicked: Model.deleteLandingNode(rowItem.modelData.id)
                                }
                            }
                        }
                    }
                }
            }
            Item { implicitHeight: 4 }
        }
    }
}
