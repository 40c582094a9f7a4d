import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelo

// One server: its name selects it, its badge tests it, a check marks the
// group's current member.
Item {
    id: row
    property string node
    property bool selected: false
    property bool showBadgeWhenUnknown: true
    signal select()
    readonly property bool mayTest: Model.coreReady && node !== "DIRECT" && node !== "REJECT"
    readonly property bool hasDelay: Model.delays[node] !== undefined
    readonly property bool testing: Model.testingNodes.indexOf(node) >= 0
    implicitHeight: 36
    Layout.fillWidth: true

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 46
        anchors.rightMargin: 8
        spacing: 8
        AbstractButton {
            objectName: "node:" + row.node
            Accessible.role: Accessible.Button
            Accessible.name: Model.displayName(row.node)
            Layout.fillWidth: true
            Layout.fillHeight: true
            onClicked: row.select()
            contentItem: Text {
                text: Model.displayName(row.node)
                color: Theme.text
                font.pixelSize: 13
                elide: Text.ElideRight
                verticalAlignment: Text.AlignVCenter
            }
        }
        AbstractButton {
            objectName: "delay:" + row.node
            visible: row.mayTest && (row.showBadgeWhenUnknown || row.hasDelay)
            enabled: !row.testing
            Accessible.role: Accessible.Button
            Accessible.name: Strings.t("test") + " " + Model.displayName(row.node)
            ToolTip.visible: hovered
            ToolTip.text: Strings.t("test")
            onClicked: Model.testNodeDelay(row.node)
            contentItem: DelayBadge { ms: Model.delays[row.node]; testing: row.testing }
        }
        Text {
            objectName: "check:" + row.node
            visible: row.selected
            text: "✔"
            color: Theme.brand
            font.pixelSize: 14
        }
    }
}
