import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtCharts
import Kelo

// The traffic history kept on this device: totals, proxied and direct bytes
// per hour (today) or per day (7 or 30 days) as stacked bars, the networks,
// sites and applications, and clearing. The model reads and merges the day
// files off the main thread; this screen only swaps in the summary.
Page {
    id: view
    objectName: "trafficStatsView"
    property var stack

    // Screen-local state; a new screen starts from these again.
    property int range: 0
    property int domainSort: 0
    property int domainLimit: 20
    property int appLimit: 20
    property string query: ""
    property var summary: emptySummary
    property bool loading: false
    property bool confirmClear: false
    readonly property var emptySummary: ({ days: [], total: { u: 0, d: 0, pu: 0, pd: 0 }, net: {}, conns: 0,
                                           rejects: 0, domainsByCount: [], domainsByTraffic: [], apps: [] })
    readonly property var rangeDays: [1, 7, 30]

    background: Rectangle { color: Theme.pageBackground }

    header: ToolBar {
        RowLayout {
            anchors.fill: parent
            Label {
                objectName: "statsTitle"
                text: Strings.t("stats"); font.bold: true; font.pixelSize: 16
                Layout.leftMargin: 12; Layout.fillWidth: true
            }
            ToolButton {
                objectName: "statsRefresh"
                text: "⟳"; font.pixelSize: 16
                Accessible.name: Strings.t("statsRefreshHelp")
                ToolTip.visible: hovered; ToolTip.text: Strings.t("statsRefreshHelp")
                onClicked: view.loadSummary(false, "refresh")
            }
        }
    }

    // ---- loading ----

    function loadSummary(resetLimits, step) {
        var days = rangeDays[range]
        if (resetLimits) {
            loading = true
            domainLimit = 20
            appLimit = 20
        }
        Model.loadStatsSummary(days, step || "")
    }
    Connections {
        target: Model
        function onStatsSummaryLoaded(days, result) {
            // A result for a range no longer shown is dropped.
            if (days !== view.rangeDays[view.range]) return
            view.summary = result
            view.loading = false
        }
    }
    // keepRecords is announced with the other settings: reload when it flips.
    property bool keepRecordsSeen: Model.keepRecords
    onKeepRecordsSeenChanged: loadSummary(false)
    onRangeChanged: loadSummary(true)
    onConfirmClearChanged: confirmClear ? clearDialog.open() : clearDialog.close()
    onDomainSortChanged: domainLimit = 20
    onQueryChanged: domainLimit = 20
    Component.onCompleted: loadSummary(true, "refresh")
    // Every 10 s while connected with recording on: today's file from the
    // tunnel, today's total, and a load that keeps the limits.
    Timer {
        objectName: "statsPoll"
        interval: 10000
        repeat: true
        running: Model.status === "connected" && Model.keepRecords
        onTriggered: Model.loadStatsSummary(view.rangeDays[view.range], "sync")
    }

    // ---- figures ----

    function bytes(n) { return Strings.joined(Model.formatBytes(n)) }
    function direct(b) { return Math.max(0, b.u + b.d - (b.pu + b.pd)) }
    readonly property real proxiedTotal: summary.total.pu + summary.total.pd
    readonly property real directTotal: direct(summary.total)

    // Two bars per hourly bucket of today, or per day: [label, proxied, direct].
    function chartRows() {
        var days = summary.days, out = []
        if (range === 0 && days.length > 0) {
            var hours = days[days.length - 1].hours
            for (var i = 0; i < hours.length; ++i) out.push([String(i), hours[i].pu + hours[i].pd, direct(hours[i])])
            return out
        }
        for (var j = 0; j < days.length; ++j) {
            var s = { u: 0, d: 0, pu: 0, pd: 0 }
            for (var h of days[j].hours) { s.u += h.u; s.d += h.d; s.pu += h.pu; s.pd += h.pd }
            var date = days[j].date
            out.push([date.length > 5 ? date.slice(date.length - 5) : date, s.pu + s.pd, direct(s)])
        }
        return out
    }
    readonly property var rows: chartRows()
    // The labels written on the horizontal axis.
    function axisLabels() {
        if (range === 0) return ["0", "6", "12", "18"]
        var labels = rows.map(function (r) { return r[0] })
        if (range === 1) return labels
        var out = []
        for (var i = labels.length - 1; i >= 0; i -= 5) out.push(labels[i])
        return out
    }
    readonly property var shownAxisLabels: axisLabels()
    // The horizontal axis as drawn. Categories must differ: an unlabelled
    // one is blanks.
    readonly property var chartCategories: rows.map(function (r, i) {
        return shownAxisLabels.indexOf(r[0]) >= 0 ? r[0] : " ".repeat(i + 1)
    })
    // The chart's two bar sets, for checks: [proxied count, direct count].
    readonly property var drawnBarCounts: [series.count > 0 ? series.at(0).count : 0, series.count > 1 ? series.at(1).count : 0]

    // ---- lists ----

    readonly property var selectedSites: domainSort === 0 ? summary.domainsByTraffic : summary.domainsByCount
    // The rows to show ({rank, entry}) and how many entries match.
    function visibleRows(list, q, limit) {
        var needle = q.replace(/\s/g, "").toLowerCase()
        var rowsOut = [], matching = 0
        for (var i = 0; i < list.length; ++i) {
            if (needle.length && list[i].n.indexOf(needle) < 0) continue
            ++matching
            if (rowsOut.length < limit) rowsOut.push({ rank: i + 1, entry: list[i] })
        }
        return { rows: rowsOut, matching: matching }
    }
    readonly property var siteRows: visibleRows(selectedSites, query, domainLimit)
    readonly property var appRows: visibleRows(summary.apps, "", appLimit)
    function networkRows() {
        var keys = Object.keys(summary.net)
        var out = keys.map(function (k) { return { key: k, b: summary.net[k] } })
        out.sort(function (a, b) { return (b.b.u + b.b.d) - (a.b.u + a.b.d) })
        return out
    }
    function networkName(key) {
        return Strings.t({ wifi: "netNameWifi", cellular: "netNameCellular", wired: "netNameWired" }[key] || "netNameOther")
    }
    function networkIcon(key) {
        return ({ wifi: "NetWifi.svg", cellular: "NetCellular.svg", wired: "NetWired.svg" })[key] || "NetOther.svg"
    }

    // ---- layout ----

    ScrollView {
        id: scroll
        objectName: "statsScroll"
        anchors.fill: parent
        contentWidth: availableWidth
        ColumnLayout {
            width: scroll.availableWidth - 32
            x: 16
            spacing: 12
            Item { implicitHeight: 2 }

            // Recording off: what was saved stays visible.
            Card {
                objectName: "recordingOffNote"
                visible: !Model.keepRecords
                Layout.fillWidth: true
                padding: 12
                RowLayout {
                    width: parent.width
                    spacing: 8
                    // The pause symbol.
                    Row {
                        spacing: 3
                        Layout.alignment: Qt.AlignVCenter
                        Rectangle { width: 3; height: 11; radius: 1; color: Theme.secondary }
                        Rectangle { width: 3; height: 11; radius: 1; color: Theme.secondary }
                    }
                    Text {
                        objectName: "recordingOffText"
                        text: Strings.t("recordingOff"); color: Theme.secondary; font.pixelSize: 12
                        wrapMode: Text.WordWrap; Layout.fillWidth: true
                    }
                }
            }

            // Range and totals.
            Card {
                Layout.fillWidth: true
                padding: 12
                ColumnLayout {
                    width: parent.width
                    spacing: 10
                    TabBar {
                        id: rangeBar
                        objectName: "rangePicker"
                        Layout.fillWidth: true
                        currentIndex: view.range
                        onCurrentIndexChanged: view.range = currentIndex
                        Repeater {
                            model: [Strings.t("statsToday"), Strings.daysLabel(7), Strings.daysLabel(30)]
                            TabButton {
                                required property string modelData
                                required property int index
                                objectName: "range:" + index
                                text: modelData
                                Accessible.name: modelData
                            }
                        }
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        Layout.topMargin: 4
                        Text {
                            objectName: "statsTotal"
                            text: view.bytes(view.summary.total.u + view.summary.total.d)
                            font.pixelSize: 26; font.weight: Font.DemiBold; color: Theme.text
                        }
                        Item { Layout.fillWidth: true }
                        Text {
                            objectName: "statsUpDown"
                            text: "↑ " + view.bytes(view.summary.total.u) + "  ↓ " + view.bytes(view.summary.total.d)
                            font.pixelSize: 13; color: Theme.secondary
                            Layout.alignment: Qt.AlignBaseline
                        }
                    }
                    RowLayout {
                        spacing: 18
                        Layout.bottomMargin: 4
                        Repeater {
                            model: [
                                { key: "proxy", name: Strings.t("seriesProxy"), color: Theme.brand, value: view.bytes(view.proxiedTotal) },
                                { key: "direct", name: Strings.t("seriesDirect"), color: Theme.green, value: view.bytes(view.directTotal) },
                                { key: "conns", name: Strings.t("legendConnections"), color: Theme.secondary, value: String(view.summary.conns) },
                                { key: "rejects", name: Strings.t("legendRejected"), color: Theme.red, value: String(view.summary.rejects) }
                            ]
                            ColumnLayout {
                                required property var modelData
                                spacing: 2
                                RowLayout {
                                    spacing: 4
                                    Rectangle { width: 7; height: 7; radius: 3.5; color: modelData.color }
                                    Text { text: modelData.name; color: Theme.secondary; font.pixelSize: 11 }
                                }
                                Text {
                                    objectName: "legend:" + modelData.key
                                    text: modelData.value; color: Theme.text; font.pixelSize: 11
                                }
                            }
                        }
                    }
                }
            }

            // The chart.
            CardLabel { objectName: "chartHeader"; caption: view.range === 0 ? Strings.t("byHour") : Strings.t("byDay"); Layout.leftMargin: 4 }
            Card {
                Layout.fillWidth: true
                padding: 6
                implicitHeight: 180 + 24
                ChartView {
                    id: chart
                    objectName: "statsChart"
                    anchors.fill: parent
                    antialiasing: true
                    backgroundColor: "transparent"
                    legend.visible: true
                    legend.alignment: Qt.AlignTop
                    legend.labelColor: Theme.secondary
                    margins { top: 0; bottom: 16; left: 48; right: 0 }
                    // The bars as drawn: [label, proxied, direct].
                    readonly property var bars: view.rows
                    StackedBarSeries {
                        id: series
                        objectName: "statsSeries"
                        barWidth: 0.7
                        axisX: BarCategoryAxis {
                            id: xAxis
                            objectName: "statsAxisX"
                            categories: view.chartCategories
                            gridVisible: false
                            lineVisible: false
                            // Drawn below at their natural size instead.
                            labelsVisible: false
                        }
                        axisY: ValueAxis {
                            id: yAxis
                            objectName: "statsAxisY"
                            min: 0
                            max: view.chartMax()
                            tickCount: 4
                            labelsVisible: false
                            gridLineColor: Qt.rgba(0.5, 0.5, 0.5, 0.2)
                            lineVisible: false
                        }
                        BarSet {
                            objectName: "barsProxy"
                            label: Strings.t("seriesProxy")
                            color: Theme.brand; borderColor: Theme.brand
                            values: view.rows.map(function (r) { return r[1] })
                        }
                        BarSet {
                            objectName: "barsDirect"
                            label: Strings.t("seriesDirect")
                            color: Theme.green; borderColor: Theme.green
                            values: view.rows.map(function (r) { return r[2] })
                        }
                    }
                    // The vertical axis' marks, as byte figures, on the grid lines.
                    Repeater {
                        model: yAxis.tickCount
                        Text {
                            required property int index
                            objectName: "yLabel:" + index
                            readonly property real value: yAxis.min + (yAxis.max - yAxis.min) * index / (yAxis.tickCount - 1)
                            text: isNaN(value) ? "" : view.bytes(Math.floor(value))
                            color: Theme.secondary; font.pixelSize: 9
                            // In the room the chart's left margin keeps, level with its grid line.
                            x: Math.max(0, chart.plotArea.x - width - 4)
                            y: chart.plotArea.y + chart.plotArea.height * (1 - index / (yAxis.tickCount - 1)) - height / 2
                        }
                    }
                    // The horizontal axis' labels at their natural size, under
                    // the middle of their bars.
                    Repeater {
                        model: view.rows.length
                        Text {
                            required property int index
                            readonly property string label: view.rows[index] ? view.rows[index][0] : ""
                            visible: view.shownAxisLabels.indexOf(label) >= 0
                            text: label
                            color: Theme.secondary; font.pixelSize: 10
                            x: chart.plotArea.x + chart.plotArea.width * (index + 0.5) / view.rows.length - width / 2
                            y: chart.plotArea.y + chart.plotArea.height + 3
                        }
                    }
                }
            }

            // Networks.
            CardLabel { visible: networkList.count > 0; caption: Strings.t("networkHeader"); Layout.leftMargin: 4 }
            Card {
                objectName: "networkSection"
                visible: networkList.count > 0
                Layout.fillWidth: true
                padding: 12
                ColumnLayout {
                    width: parent.width
                    spacing: 8
                    Repeater {
                        id: networkList
                        model: view.networkRows()
                        RowLayout {
                            required property var modelData
                            objectName: "network:" + modelData.key
                            Layout.fillWidth: true
                            spacing: 8
                            Image {
                                source: "qrc:/qt/qml/Kelo/icons/" + view.networkIcon(modelData.key)
                                sourceSize.width: 14; sourceSize.height: 14
                            }
                            Text { objectName: "networkName"; text: view.networkName(modelData.key); color: Theme.text; font.pixelSize: 13 }
                            Item { Layout.fillWidth: true }
                            Text {
                                text: view.bytes(modelData.b.u + modelData.b.d); color: Theme.secondary; font.pixelSize: 13
                            }
                        }
                    }
                }
            }

            // Sites.
            CardLabel { caption: Strings.t("sitesHeader"); Layout.leftMargin: 4 }
            Card {
                objectName: "sitesSection"
                Layout.fillWidth: true
                padding: 12
                ColumnLayout {
                    width: parent.width
                    spacing: 8
                    TabBar {
                        objectName: "sortPicker"
                        Layout.fillWidth: true
                        currentIndex: view.domainSort
                        onCurrentIndexChanged: view.domainSort = currentIndex
                        TabButton { objectName: "sort:0"; text: Strings.t("sortByTraffic"); Accessible.name: text }
                        TabButton { objectName: "sort:1"; text: Strings.t("sortByVisits"); Accessible.name: text }
                    }
                    TextField {
                        objectName: "siteSearch"
                        visible: view.selectedSites.length > 20 || view.query.length > 0
                        Layout.fillWidth: true
                        placeholderText: Strings.t("searchSites")
                        Accessible.name: placeholderText
                        inputMethodHints: Qt.ImhNoPredictiveText
                        text: view.query
                        onTextEdited: view.query = text
                    }
                    BusyIndicator {
                        objectName: "sitesLoading"
                        visible: view.selectedSites.length === 0 && view.loading
                        running: visible
                        Layout.alignment: Qt.AlignHCenter
                        implicitWidth: 24; implicitHeight: 24
                    }
                    Text {
                        objectName: "sitesEmpty"
                        visible: view.selectedSites.length === 0 && !view.loading
                        text: Strings.t("statsEmpty"); color: Theme.secondary; font.pixelSize: 12
                        wrapMode: Text.WordWrap; Layout.fillWidth: true
                    }
                    Text {
                        objectName: "sitesNoMatch"
                        visible: view.selectedSites.length > 0 && view.siteRows.matching === 0
                        text: Strings.t("noMatches"); color: Theme.secondary; font.pixelSize: 12
                    }
                    Repeater {
                        objectName: "siteRows"
                        model: view.siteRows.rows
                        StatsEntryRow { objectName: "site:" + modelData.entry.n }
                    }
                    Button {
                        objectName: "sitesMore"
                        visible: view.siteRows.rows.length < view.siteRows.matching
                        flat: true
                        text: Strings.showMoreLabel(view.siteRows.rows.length, view.siteRows.matching)
                        Accessible.name: text
                        onClicked: view.domainLimit += 20
                    }
                    Text {
                        objectName: "sitesFooter"
                        text: Strings.t("sitesFooter"); color: Theme.secondary; font.pixelSize: 11
                        wrapMode: Text.WordWrap; Layout.fillWidth: true
                    }
                }
            }

            // Applications.
            CardLabel { caption: Strings.t("appsHeader"); Layout.leftMargin: 4 }
            Card {
                objectName: "appsSection"
                Layout.fillWidth: true
                padding: 12
                ColumnLayout {
                    width: parent.width
                    spacing: 8
                    Text {
                        objectName: "appsEmpty"
                        visible: view.summary.apps.length === 0
                        text: Strings.t("statsEmpty"); color: Theme.secondary; font.pixelSize: 12
                        wrapMode: Text.WordWrap; Layout.fillWidth: true
                    }
                    Repeater {
                        model: view.appRows.rows
                        StatsEntryRow { objectName: "app:" + modelData.entry.n }
                    }
                    Button {
                        objectName: "appsMore"
                        visible: view.appRows.rows.length < view.appRows.matching
                        flat: true
                        text: Strings.showMoreLabel(view.appRows.rows.length, view.appRows.matching)
                        Accessible.name: text
                        onClicked: view.appLimit += 20
                    }
                }
            }

            // Clearing.
            Card {
                Layout.fillWidth: true
                padding: 8
                Button {
                    objectName: "clearHistory"
                    flat: true
                    text: Strings.t("clearHistory")
                    Accessible.name: text
                    palette.buttonText: Theme.red
                    onClicked: view.confirmClear = true
                }
            }
            Text {
                objectName: "statsPrivacy"
                text: Strings.t("statsPrivacy"); color: Theme.secondary; font.pixelSize: 11
                wrapMode: Text.WordWrap; Layout.fillWidth: true; Layout.leftMargin: 4
            }
            Item { implicitHeight: 8 }
        }
    }

    Dialog {
        id: clearDialog
        objectName: "clearConfirm"
        anchors.centerIn: parent
        modal: true
        title: Strings.t("clearHistoryTitle")
        closePolicy: Popup.CloseOnEscape
        onClosed: view.confirmClear = false
        footer: DialogButtonBox {
            Button {
                objectName: "clearCancel"
                text: Strings.t("cancel"); Accessible.name: text
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
            Button {
                objectName: "clearConfirmButton"
                text: Strings.t("clearHistory"); Accessible.name: text
                palette.buttonText: Theme.red
                DialogButtonBox.buttonRole: DialogButtonBox.DestructiveRole
                onClicked: {
                    view.confirmClear = false
                    view.loadSummary(true, "clear")
                }
            }
        }
    }

    // The vertical scale: the highest stack with a little room above.
    function chartMax() {
        var m = 0
        for (var r of rows) m = Math.max(m, r[1] + r[2])
        return m > 0 ? m * 1.1 : 1024
    }
}
