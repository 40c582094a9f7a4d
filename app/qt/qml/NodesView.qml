import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelo

// The main group's servers, reached from the dashboard's server card.
Page {
    id: view
    objectName: "nodesView"
    property var stack
    readonly property var group: Model.mainGroup
    readonly property bool hasGroup: group !== undefined && group !== null
    background: Rectangle { color: Theme.pageBackground }

    header: ToolBar {
        RowLayout {
            anchors.fill: parent
            ToolButton { objectName: "backButton"; text: "‹"; Accessible.name: Strings.t("back"); onClicked: view.stack.pop() }
            Label { text: view.hasGroup ? view.group.name : Strings.t("nodes"); font.bold: true; Layout.fillWidth: true }
            ToolButton {
                objectName: "testAllButton"
                text: Model.testingAll ? "…" : Strings.t("testAll")
                Accessible.name: Strings.t("testAll")
                enabled: !Model.testingAll && Model.coreReady
                onClicked: Model.testAllDelays()
            }
        }
    }
    ScrollView {
        id: scroll
        anchors.fill: parent
        contentWidth: availableWidth
        Card {
            width: scroll.availableWidth - 32
            x: 16; y: 12
            ColumnLayout {
                width: parent.width
                spacing: 0
                Placeholder { visible: !Model.coreReady; text: Strings.t("availableAfterConnecting"); Layout.fillWidth: true }
                Repeater {
                    model: Model.coreReady && view.hasGroup ? view.group.all : []
                    delegate: NodeRow {
                        required property string modelData
                        node: modelData
                        selected: modelData === view.group.now
                        onSelect: Model.selectNode(modelData, view.group.name)
                    }
                }
            }
        }
    }
}
