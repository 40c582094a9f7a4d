import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelo

// Every proxy group with its servers: choose, search, sort by delay,
// expand and collapse (remembered across restarts).
Page {
    id: view
    objectName: "proxiesView"
    property var stack
    property bool mainCollapsed: Model.viewSetting("mainGroupCollapsed", false)
    property string expandedRaw: Model.viewSetting("expandedGroups", "")
    property bool sortByLatency: Model.viewSetting("nodeSortByLatency", false)
    property string query: ""
    readonly property string needle: query.replace(/^[ \t]+|[ \t]+$/g, "").toLowerCase()
    readonly property bool searching: needle.length > 0
    readonly property var main: Model.mainGroup
    readonly property bool hasMain: main !== undefined && main !== null
    readonly property var allGroups: hasMain ? [main].concat(Model.groups) : Model.groups
    readonly property var expandedSet: Model.splitStoredSet(expandedRaw)
    background: Rectangle { color: Theme.pageBackground }
    Component.onCompleted: Model.screenShown()

    onMainCollapsedChanged: Model.setViewSetting("mainGroupCollapsed", mainCollapsed)
    onExpandedRawChanged: Model.setViewSetting("expandedGroups", expandedRaw)
    onSortByLatencyChanged: Model.setViewSetting("nodeSortByLatency", sortByLatency)

    function isMain(g) { return hasMain && g.name === main.name }
    function isExpanded(g) { return searching || (isMain(g) ? !mainCollapsed : expandedSet.indexOf(g.name) >= 0) }
    function members(g) {
        var kept = g.all.filter(n => !searching || n.toLowerCase().indexOf(needle) >= 0)
        if (!sortByLatency) return kept
        var delays = Model.delays
        return kept.map((n, i) => ({ n: n, i: i })).sort(function (a, b) {
            var da = delays[a.n], db = delays[b.n]
            if (da !== undefined && db !== undefined) return da !== db ? da - db : a.i - b.i
            if (da !== undefined) return -1
            if (db !== undefined) return 1
            return a.i - b.i
        }).map(x => x.n)
    }
    function toggle(g) {
        if (isMain(g)) mainCollapsed = !mainCollapsed
        else expandedRaw = Model.toggleStoredSet(expandedRaw, g.name)
    }
    function setAllExpanded(on) {
        mainCollapsed = !on
        expandedRaw = on ? Model.groups.map(g => g.name).join("\n") : ""
    }
    function testing(g) { return isMain(g) ? Model.testingAll : Model.testingGroups.indexOf(g.name) >= 0 }
    function selectMember(name, g) {
        if (isMain(g) || g.type === "Selector") Model.selectNode(name, g.name)
    }

    header: ToolBar {
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 12
            Label { text: Strings.t("proxies"); font.bold: true; font.pixelSize: 16 }
            Item { Layout.fillWidth: true }
            TextField {
                objectName: "proxySearch"
                placeholderText: Strings.t("searchServers")
                Accessible.name: placeholderText
                text: view.query
                onTextChanged: view.query = text
                Layout.preferredWidth: 220
            }
            ToolButton {
                objectName: "proxiesMenuButton"
                text: "☰"
                Accessible.name: Strings.t("sortByLatency")
                onClicked: proxiesMenu.open()
                Menu {
                    id: proxiesMenu
                    objectName: "proxiesMenu"
                    MenuItem { objectName: "defaultOrder"; text: Strings.t("defaultOrder"); checkable: true; checked: !view.sortByLatency; onTriggered: view.sortByLatency = false }
                    MenuItem { objectName: "sortByLatency"; text: Strings.t("sortByLatency"); checkable: true; checked: view.sortByLatency; onTriggered: view.sortByLatency = true }
                    MenuSeparator {}
                    MenuItem { objectName: "expandAll"; text: Strings.t("expandAll"); onTriggered: view.setAllExpanded(true) }
                    MenuItem { objectName: "collapseAll"; text: Strings.t("collapseAll"); onTriggered: view.setAllExpanded(false) }
                }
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
            spacing: 12
            Item { implicitHeight: 0 }
            Placeholder { objectName: "proxiesMessage"; visible: !Model.coreReady || !view.hasMain; Layout.fillWidth: true
                text: !Model.coreReady ? Strings.t("availableAfterConnecting") : Strings.t("noGroup") }
            Repeater {
                model: Model.coreReady && view.hasMain ? view.allGroups : []
                delegate: Card {
                    id: groupCard
                    required property var modelData
                    readonly property var shown: view.members(modelData)
                    objectName: "group:" + modelData.name
                    visible: !view.searching || shown.length > 0
                    padding: 8
                    Layout.fillWidth: true
                    ColumnLayout {
                        width: parent.width
                        spacing: 0
                        CollapseHeader {
                            title: groupCard.modelData.name
                            subtitle: Strings.groupTypeLabel(groupCard.modelData.type) + " · " + Model.displayName(groupCard.modelData.now)
                            count: groupCard.modelData.all.length
                            mainGroup: view.isMain(groupCard.modelData)
                            expanded: view.isExpanded(groupCard.modelData)
                            onToggled: view.toggle(groupCard.modelData)
                            Button {
                                objectName: "groupTest:" + groupCard.modelData.name
                                text: view.testing(groupCard.modelData) ? "…" : "⚡ " + Strings.t(view.isMain(groupCard.modelData) ? "testAll" : "test")
                                Accessible.name: Strings.t(view.isMain(groupCard.modelData) ? "testAll" : "test") + " " + groupCard.modelData.name
                                enabled: !view.testing(groupCard.modelData)
                                onClicked: view.isMain(groupCard.modelData) ? Model.testAllDelays() : Model.testGroupDelays(groupCard.modelData.name)
                            }
                        }
                        Repeater {
                            model: view.isExpanded(groupCard.modelData) ? groupCard.shown : []
                            delegate: NodeRow {
                                required property string modelData
                                node: modelData
                                selected: modelData === groupCard.modelData.now
                                onSelect: view.selectMember(modelData, groupCard.modelData)
                            }
                        }
                    }
                }
            }
            Placeholder {
                objectName: "proxiesNoMatches"
                visible: Model.coreReady && view.hasMain && view.searching && view.allGroups.every(g => view.members(g).length === 0)
                text: Strings.t("noMatches"); Layout.fillWidth: true
            }
            Item { implicitHeight: 4 }
        }
    }
}
