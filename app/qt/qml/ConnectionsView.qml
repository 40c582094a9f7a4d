import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelo

// The running core's live connections, read from the controller once a
// second while connected; newest first, searchable, all closable at once.
Page {
    id: view
    objectName: "connectionsView"
    property var stack
    property var list: []
    property var summary: ({ count: 0, uploadTotal: 0, downloadTotal: 0 })
    property var prev: ({})
    property var speed: ({})
    property string query: ""
    readonly property bool connected: Model.status === "connected"
    readonly property var visibleConnections: {
        var q = query.replace(/^[ \t]+|[ \t]+$/g, "").toLowerCase()
        var sorted = list.map((c, i) => ({ c: c, i: i })).sort(function (a, b) {
            return a.c.start < b.c.start ? 1 : a.c.start > b.c.start ? -1 : a.i - b.i
        }).map(x => x.c)
        if (!q.length) return sorted
        return sorted.filter(c => c.host.toLowerCase().indexOf(q) >= 0 || c.process.toLowerCase().indexOf(q) >= 0
            || c.rule.toLowerCase().indexOf(q) >= 0 || c.chains.join("").toLowerCase().indexOf(q) >= 0)
    }
    background: Rectangle { color: Theme.pageBackground }

    function chainText(c) { return c.chains.slice().reverse().map(n => Model.displayName(n)).join(" → ") }
    function refresh() { if (connected) Model.fetchConnections() }
    // The sheet keeps its own copy: later snapshots do not change it.
    function showDetail(c) {
        detail.c = JSON.parse(JSON.stringify(c))
        detail.chainText = chainText(c)
        detail.open()
    }
    ConnectionDetail { id: detail }
    Connections {
        target: Model
        function onConnectionsFetched(snapshot) {
            var m = {}, p = {}
            snapshot.list.forEach(function (c) {
                var before = view.prev[c.id]
                if (before) m[c.id] = [Math.max(0, c.download - before[0]), Math.max(0, c.upload - before[1])]
                p[c.id] = [c.download, c.upload]
            })
            view.summary = snapshot
            view.list = snapshot.list
            view.prev = p
            view.speed = m
        }
        function onConnectionsClosed() { view.refresh() }
    }
    Timer { interval: 1000; repeat: true; running: true; triggeredOnStart: true; onTriggered: view.refresh() }

    header: ToolBar {
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 12
            Label { text: Strings.t("connections"); font.bold: true; font.pixelSize: 16 }
            Item { Layout.fillWidth: true }
            TextField {
                objectName: "connectionSearch"
                placeholderText: Strings.t("search")
                Accessible.name: placeholderText
                onTextChanged: view.query = text
                Layout.preferredWidth: 220
            }
            ToolButton {
                objectName: "closeAllButton"
                text: Strings.t("closeAll")
                Accessible.name: text
                enabled: view.connected
                onClicked: Model.closeAllConnections()
            }
        }
    }

    ScrollView {
        id: scroll
        anchors.fill: parent
        contentWidth: availableWidth
        ColumnLayout {
            width: scroll.availableWidth - 32
            x: 16
            spacing: 8
            Item { implicitHeight: 4 }
            Placeholder { objectName: "connectionsMessage"; visible: !view.connected; text: Strings.t("availableAfterConnecting"); Layout.fillWidth: true }
            Card {
                objectName: "connectionsSummary"
                visible: view.connected
                padding: 12
                Layout.fillWidth: true
                RowLayout {
                    width: parent.width
                    Text { objectName: "connectionsCount"; text: Strings.t("activeConnections") + ": " + view.summary.count; color: Theme.text }
                    Item { Layout.fillWidth: true }
                    Text {
                        text: "↑ " + Strings.joined(Model.formatBytes(view.summary.uploadTotal)) + "  ↓ " + Strings.joined(Model.formatBytes(view.summary.downloadTotal))
                        font.pixelSize: 11; color: Theme.secondary
                    }
                }
            }
            Card {
                visible: view.connected && view.visibleConnections.length > 0
                padding: 8
                Layout.fillWidth: true
                ColumnLayout {
                    width: parent.width
                    spacing: 0
                    Repeater {
                        model: view.connected ? view.visibleConnections : []
                        delegate: ItemDelegate {
                            required property var modelData
                            objectName: "connection:" + modelData.id
                            Accessible.name: modelData.host
                            Layout.fillWidth: true
                            onClicked: view.showDetail(modelData)
                            contentItem: RowLayout {
                                ColumnLayout {
                                    spacing: 2
                                    Layout.fillWidth: true
                                    Text { text: modelData.host; color: Theme.text; font.pixelSize: 13; elide: Text.ElideRight; Layout.fillWidth: true }
                                    Text {
                                        text: view.chainText(modelData) + (modelData.process.length ? " · " + modelData.process : "")
                                        color: Theme.secondary; font.pixelSize: 11; elide: Text.ElideRight; Layout.fillWidth: true
                                    }
                                }
                                ColumnLayout {
                                    spacing: 2
                                    Text { Layout.alignment: Qt.AlignRight; font.pixelSize: 11; color: Theme.text
                                        text: "↓ " + Strings.joined(Model.formatBytes(modelData.download)) + "  ↑ " + Strings.joined(Model.formatBytes(modelData.upload)) }
                                    Text { Layout.alignment: Qt.AlignRight; font.pixelSize: 10; color: Theme.secondary
                                        visible: view.speed[modelData.id] !== undefined
                                        text: visible ? "↓ " + Strings.joined(Model.formatSpeed(view.speed[modelData.id][0])) + "  ↑ " + Strings.joined(Model.formatSpeed(view.speed[modelData.id][1])) : "" }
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
