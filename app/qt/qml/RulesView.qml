import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelo

// The running core's rules grouped by target, with a search and the
// expanded groups remembered across restarts.
Page {
    id: view
    objectName: "rulesView"
    property var stack
    property var rules: []
    property bool loading: true
    property string query: ""
    property string expandedRaw: Model.viewSetting("expandedRuleGroups", "")
    // Horizontal white space only: line breaks stay part of the query.
    readonly property string needle: query.replace(/^[ \t\u00a0\u1680\u2000-\u200a\u202f\u205f\u3000]+|[ \t\u00a0\u1680\u2000-\u200a\u202f\u205f\u3000]+$/g, "").toLowerCase()
    readonly property bool searching: needle.length > 0
    readonly property var filtered: !searching ? rules : rules.filter(r => r.payload.toLowerCase().indexOf(needle) >= 0
        || r.type.toLowerCase().indexOf(needle) >= 0 || r.target.toLowerCase().indexOf(needle) >= 0)
    readonly property var grouped: {
        var order = [], byTarget = {}
        for (var i = 0; i < filtered.length; ++i) {
            var r = filtered[i]
            if (!byTarget.hasOwnProperty(r.target)) { byTarget[r.target] = []; order.push(r.target) }
            byTarget[r.target].push(r)
        }
        return order.map(t => ({ target: t, rules: byTarget[t] }))
    }
    readonly property var expandedSet: Model.splitStoredSet(expandedRaw)
    background: Rectangle { color: Theme.pageBackground }

    onExpandedRawChanged: Model.setViewSetting("expandedRuleGroups", expandedRaw)
    function reload() { loading = true; Model.loadRules() }
    Connections {
        target: Model
        function onRulesLoaded(list) { view.rules = list; view.loading = false }
        function onGroupsChanged() { if (view.lastReady !== Model.coreReady) { view.lastReady = Model.coreReady; view.reload() } }
    }
    property bool lastReady: Model.coreReady
    Component.onCompleted: { Model.screenShown(); reload() }
    // Back from the custom rules editor: read again, so a rule just added shows.
    property bool covered: false
    StackView.onDeactivated: covered = true
    StackView.onActivated: if (covered) { covered = false; reload() }

    Component { id: customRulesPage; CustomRulesView {} }

    function typeSummary(list) {
        var counts = {}
        list.forEach(r => counts[r.type] = (counts[r.type] || 0) + 1)
        return Object.keys(counts).map(k => [k, counts[k]]).sort((a, b) => b[1] - a[1]).slice(0, 3)
            .map(p => p[0] + " " + p[1]).join(" · ")
    }

    header: ToolBar {
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 12
            Label { text: Strings.t("rules"); font.bold: true; font.pixelSize: 16 }
            Item { Layout.fillWidth: true }
            TextField {
                objectName: "ruleSearch"
                placeholderText: Strings.t("searchRules")
                Accessible.name: placeholderText
                onTextChanged: view.query = text
                Layout.preferredWidth: 220
            }
            ToolButton { objectName: "expandAllRules"; text: "⊞"; Accessible.name: Strings.t("expandAll"); onClicked: view.expandedRaw = view.grouped.map(g => g.target).join("\n") }
            ToolButton { objectName: "collapseAllRules"; text: "⊟"; Accessible.name: Strings.t("collapseAll"); onClicked: view.expandedRaw = "" }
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
            Card {
                Layout.fillWidth: true
                padding: 4
                ItemDelegate {
                    objectName: "customRulesEntry"
                    width: parent.width
                    Accessible.name: Strings.t("customRules")
                    onClicked: view.stack.push(customRulesPage, { stack: view.stack })
                    contentItem: RowLayout {
                        Text { text: "✎  " + Strings.t("customRules"); color: Theme.text; font.pixelSize: 13 }
                        Item { Layout.fillWidth: true }
                        Text { objectName: "customRuleCount"; text: "" + Model.customRules.length; color: Theme.secondary }
                        Text { text: "›"; color: Theme.tertiary; font.pixelSize: 16 }
                    }
                }
            }
            Text {
                objectName: "rulesFooter"
                visible: !view.loading && view.rules.length > 0
                text: Strings.t("rules") + ": " + view.filtered.length
                font.pixelSize: 11; color: Theme.secondary
            }
            BusyIndicator { objectName: "rulesLoading"; visible: view.loading; running: visible; Layout.alignment: Qt.AlignHCenter }
            Placeholder {
                objectName: "rulesMessage"
                visible: !view.loading && (view.rules.length === 0 || view.grouped.length === 0)
                text: view.rules.length === 0 ? Strings.t("connectForRules") : Strings.t("noMatches")
                Layout.fillWidth: true
            }
            Repeater {
                model: view.loading ? [] : view.grouped
                delegate: Card {
                    id: ruleGroup
                    required property var modelData
                    readonly property bool expanded: view.searching || view.expandedSet.indexOf(modelData.target) >= 0
                    objectName: "ruleGroup:" + modelData.target
                    padding: 8
                    Layout.fillWidth: true
                    ColumnLayout {
                        width: parent.width
                        spacing: 2
                        CollapseHeader {
                            title: ruleGroup.modelData.target
                            subtitle: view.typeSummary(ruleGroup.modelData.rules)
                            count: ruleGroup.modelData.rules.length
                            expanded: ruleGroup.expanded
                            onToggled: view.expandedRaw = Model.toggleStoredSet(view.expandedRaw, ruleGroup.modelData.target)
                        }
                        Repeater {
                            model: ruleGroup.expanded ? ruleGroup.modelData.rules : []
                            delegate: RowLayout {
                                required property var modelData
                                spacing: 10
                                Layout.leftMargin: 46
                                Rectangle {
                                    radius: 5
                                    color: Qt.rgba(Theme.secondary.r, Theme.secondary.g, Theme.secondary.b, 0.12)
                                    implicitWidth: badge.implicitWidth + 12; implicitHeight: badge.implicitHeight + 4
                                    Text { id: badge; anchors.centerIn: parent; text: modelData.type; font.family: "monospace"; font.pixelSize: 10; color: Theme.secondary }
                                }
                                TextEdit { readOnly: true; selectByMouse: true; text: modelData.payload.length ? modelData.payload : modelData.type; color: Theme.text; font.pixelSize: 13 }
                            }
                        }
                    }
                }
            }
            Item { implicitHeight: 4 }
        }
    }
}
