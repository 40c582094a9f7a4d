import QtQuick
import QtTest
import Kelo

// The traffic statistics screen over day files in the statistics folder:
// totals, legend and bars for today, 7 and 30 days, the lists, the
// keep-records switch and clearing, in English and Chinese.
TestCase {
    id: test
    name: "Stats"
    when: windowShown
    visible: true
    width: 900
    height: 700

    Component { id: rootComponent; RootView { width: 900; height: 700 } }
    Component { id: toggleComponent; KeepRecordsToggle { width: 400 } }

    function shot(root, name) {
        var dir = Harness.screenshotDir()
        if (!dir.length) return
        waitForRendering(root)
        wait(Theme.springMs + 120)
        grabImage(root).save(dir + "/" + name + ".png")
    }
    function find(root, name) {
        var item = null
        tryVerify(function () { item = findChild(root, name); return item !== null }, 5000, "no item " + name)
        return item
    }

    // A day file as the core's store writes it; `hours` maps an hour to
    // [u, d, pu, pd].
    function dayFile(date, hours, extra) {
        var buckets = []
        for (var i = 0; i < 24; ++i) {
            var h = hours[i] || [0, 0, 0, 0]
            buckets.push({ u: h[0], d: h[1], pu: h[2], pd: h[3] })
        }
        var e = extra || {}
        return JSON.stringify({ date: date, hours: buckets, net: e.net || {}, conns: e.conns || 0,
                                rejects: e.rejects || 0, domains: e.domains || [], apps: e.apps || [],
                                updated: 1766880000 })
    }
    function write(daysAgo, hours, extra) { Harness.writeStatsDay(Harness.statsDate(daysAgo), dayFile(Harness.statsDate(daysAgo), hours, extra)) }
    function bytes(n) { return Strings.joined(Model.formatBytes(n)) }

    function openStats() {
        var root = createTemporaryObject(rootComponent, test)
        compare(root.content, "split")
        mouseClick(find(root, "sidebar:stats"))
        return [root, find(root, "trafficStatsView")]
    }
    // Scrolls the screen until `item` is in view, for a click on it.
    function reveal(view, item) {
        var flick = find(view, "statsScroll").contentItem
        var y = item.mapToItem(flick.contentItem, 0, 0).y
        flick.contentY = Math.max(0, Math.min(y - 40, flick.contentHeight - flick.height))
        waitForRendering(view)
    }
    function labelled(view) { return view.chartCategories.filter(function (c) { return c.trim().length > 0 }) }

    function initTestCase() {
        Harness.storeSession()
        Model.setLanguage("en")
        Model.windowStarted()
        tryCompare(Model, "signedIn", true, 10000)
    }
    function init() { Harness.clearStatsFolder() }

    function test_1_emptyHistory() {
        var [root, view] = openStats()
        // Before the first load has come back: the empty summary.
        compare(find(view, "statsTotal").text, "0 B")
        compare(find(view, "legend:proxy").text, "0 B")
        compare(find(view, "legend:direct").text, "0 B")
        compare(find(view, "legend:conns").text, "0")
        compare(find(view, "legend:rejects").text, "0")
        compare(view.rows.length, 0)
        // The loader's empty day: 24 zero bars, four of them labelled.
        tryCompare(view, "loading", false)
        compare(view.rows.length, 24)
        compare(view.drawnBarCounts, [24, 24])
        compare(labelled(view), ["0", "6", "12", "18"])
        compare(find(view, "chartHeader").caption, "By hour")
        verify(find(view, "sitesEmpty").visible)
        verify(!find(view, "sitesLoading").visible)
        verify(find(view, "appsEmpty").visible)
        verify(!find(view, "networkSection").visible)
        verify(!find(view, "siteSearch").visible)
        // Recording is off by default: the note comes first.
        verify(find(view, "recordingOffNote").visible)
    }

    function test_2_rangesTotalsAndBars() {
        write(0, { 3: [300, 700, 200, 300], 20: [23, 0, 50, 0] }, { conns: 5, rejects: 1 })
        write(3, { 10: [577, 152000, 0, 0] }, { conns: 2 })
        write(7, { 0: [0, 1048576, 1048576, 0] })
        write(29, { 23: [0, 1048576 - 153600, 0, 0] })
        // Outside every range.
        write(30, { 1: [999999999, 0, 0, 0] })
        var [root, view] = openStats()

        tryCompare(find(view, "statsTotal"), "text", "1023 B")
        compare(find(view, "statsUpDown").text, "↑ 323 B  ↓ 700 B")
        compare(find(view, "legend:proxy").text, "550 B")
        compare(find(view, "legend:direct").text, "473 B")
        compare(find(view, "legend:conns").text, "5")
        compare(find(view, "legend:rejects").text, "1")
        compare(view.rows[3], ["3", 500, 500])
        // Proxied counted above the total: no negative direct bar.
        compare(view.rows[20], ["20", 50, 0])
        shot(root, "stats-today-en")

        mouseClick(find(view, "range:1"))
        compare(view.range, 1)
        tryCompare(find(view, "statsTotal"), "text", "150 KB")
        compare(find(view, "legend:conns").text, "7")
        compare(find(view, "chartHeader").caption, "By day")
        compare(view.rows.length, 7)
        compare(view.drawnBarCounts, [7, 7])
        compare(view.rows[6][0], Harness.statsDate(0).slice(5))
        compare(view.rows[3], [Harness.statsDate(3).slice(5), 0, 152577])
        compare(labelled(view).length, 7)
        shot(root, "stats-7days-en")

        mouseClick(find(view, "range:2"))
        tryCompare(find(view, "statsTotal"), "text", "2.0 MB")
        compare(find(view, "legend:proxy").text, "1.0 MB")
        compare(view.rows.length, 30)
        compare(view.drawnBarCounts, [30, 30])
        compare(view.rows[0][0], Harness.statsDate(29).slice(5))
        var want = [29, 24, 19, 14, 9, 4].map(function (i) { return view.rows[i][0] })
        compare(labelled(view).sort(), want.sort())
        compare(view.chartCategories[29], Harness.statsDate(0).slice(5))
        compare(view.chartCategories[3].trim(), "")
        shot(root, "stats-30days-en")

        // A result for the range left behind is dropped.
        var before = view.summary
        Model.statsSummaryLoaded(7, { days: [], total: { u: 5, d: 5, pu: 0, pd: 0 }, net: {}, conns: 0, rejects: 0,
                                      domainsByCount: [], domainsByTraffic: [], apps: [] })
        compare(view.summary, before)
        compare(find(view, "statsTotal").text, "2.0 MB")
    }

    function test_3_sitesAppsAndNetworks() {
        var domains = [], apps = []
        for (var i = 1; i <= 20; ++i) {
            var n = (i < 10 ? "s0" : "s") + i + ".test"
            domains.push({ n: n, c: i, u: 0, d: 1000 - 10 * i })
        }
        // Seventh by traffic, first by visits.
        domains.push({ n: "example.com", c: 100, u: 900, d: 35 })
        for (var j = 1; j <= 25; ++j) apps.push({ n: "app" + j, c: 1, u: 0, d: 100 + j })
        write(0, { 1: [10, 10, 0, 0] }, { domains: domains, apps: apps,
                                          net: { wifi: { u: 1, d: 1, pu: 0, pd: 0 }, vpn0: { u: 5, d: 5, pu: 0, pd: 0 },
                                                 usb1: { u: 2, d: 2, pu: 0, pd: 0 } } })
        var [root, view] = openStats()
        tryVerify(function () { return view.siteRows.rows.length === 20 })
        var search = find(view, "siteSearch")
        verify(search.visible)
        compare(find(view, "sitesMore").text, "Show more (20 of 21)")
        compare(find(view, "app:app25").visible, true)
        compare(find(view, "appsMore").text, "Show more (20 of 25)")

        // Networks: unknown keys are Other, largest first.
        verify(find(view, "networkSection").visible)
        compare(findChild(find(view, "network:vpn0"), "networkName").text, "Other")
        compare(findChild(find(view, "network:usb1"), "networkName").text, "Other")
        compare(findChild(find(view, "network:wifi"), "networkName").text, "Wi-Fi")
        compare(view.networkRows().map(function (r) { return r.key }), ["vpn0", "usb1", "wifi"])

        // A capital and an inner blank: the match keeps its rank in the whole list.
        reveal(view, search)
        mouseClick(search)
        for (var c of "Exa mple") keyClick(c)
        compare(view.query, "Exa mple")
        compare(view.siteRows.rows.length, 1)
        compare(view.siteRows.rows[0].rank, 7)
        compare(findChild(find(view, "site:example.com"), "rank").text, "7")
        verify(!find(view, "sitesMore").visible)
        // No match: the text, no rows.
        view.query = "nothing-here"
        verify(find(view, "sitesNoMatch").visible)
        compare(view.siteRows.rows.length, 0)
        verify(find(view, "siteSearch").visible)
        // Blanks only filter nothing.
        view.query = "   "
        compare(view.siteRows.matching, 21)
        view.query = ""

        // Show more, then another order: back to 20.
        reveal(view, find(view, "sitesMore"))
        mouseClick(find(view, "sitesMore"))
        compare(view.domainLimit, 40)
        compare(view.siteRows.rows.length, 21)
        reveal(view, find(view, "sort:1"))
        mouseClick(find(view, "sort:1"))
        compare(view.domainLimit, 20)
        compare(view.siteRows.rows[0].entry.n, "example.com")
        compare(findChild(find(view, "site:example.com"), "entryVisits").text, "100 visits")
        shot(root, "stats-lists-en")

        // Exactly 20 sites: no search field, no button.
        domains.pop()
        write(0, { 1: [10, 10, 0, 0] }, { domains: domains })
        mouseClick(find(view, "statsRefresh"))
        tryVerify(function () { return view.summary.domainsByCount.length === 20 })
        verify(!find(view, "siteSearch").visible)
        verify(!find(view, "sitesMore").visible)
    }

    function test_4_keepRecordsSwitchAndNote() {
        write(0, { 5: [100, 100, 0, 0] })
        var [root, view] = openStats()
        tryCompare(find(view, "statsTotal"), "text", "200 B")
        var note = find(view, "recordingOffNote")
        verify(note.visible)
        var toggle = createTemporaryObject(toggleComponent, test)
        var sw = findChild(toggle, "keepRecordsSwitch")
        verify(!sw.checked)
        mouseClick(sw)
        tryCompare(Model, "keepRecords", true)
        verify(sw.checked)
        tryCompare(note, "visible", false)
        // The saved data stays on screen through the change.
        compare(find(view, "statsTotal").text, "200 B")
        mouseClick(sw)
        tryCompare(Model, "keepRecords", false)
        verify(!sw.checked)
        verify(note.visible)
        compare(find(view, "statsTotal").text, "200 B")
    }

    function test_5_clearHistory() {
        write(0, { 5: [100, 100, 0, 0] })
        write(2, { 5: [100, 100, 0, 0] })
        var [root, view] = openStats()
        tryCompare(find(view, "statsTotal"), "text", "200 B")
        reveal(view, find(view, "clearHistory"))
        mouseClick(find(view, "clearHistory"))
        var dialog = find(view, "clearConfirm")
        tryCompare(dialog, "opened", true)
        compare(dialog.title, "Clear all traffic stats and logs saved on this device?")
        shot(root, "stats-clear-en")
        mouseClick(find(dialog, "clearCancel"))
        tryCompare(dialog, "visible", false)
        compare(view.confirmClear, false)
        compare(Harness.statsFileCount(), 2)
        compare(find(view, "statsTotal").text, "200 B")

        reveal(view, find(view, "clearHistory"))
        mouseClick(find(view, "clearHistory"))
        tryCompare(dialog, "opened", true)
        view.domainLimit = 60
        mouseClick(find(dialog, "clearConfirmButton"))
        tryCompare(dialog, "visible", false)
        tryCompare(find(view, "statsTotal"), "text", "0 B")
        compare(Harness.statsFileCount(), 0)
        compare(view.domainLimit, 20)
    }

    function test_6_chinese() {
        write(0, { 9: [2048, 2048, 1024, 1024] }, { domains: [{ n: "example.com", c: 3, u: 1, d: 2 }] })
        write(4, { 9: [1024, 0, 0, 0] })
        Model.setLanguage("zh")
        var [root, view] = openStats()
        tryCompare(find(view, "statsTotal"), "text", "4.0 KB")
        compare(find(view, "statsTitle").text, "流量统计")
        compare(find(view, "range:0").text, "今天")
        compare(find(view, "range:1").text, "近 7 天")
        compare(find(view, "range:2").text, "近 30 天")
        compare(find(view, "chartHeader").caption, "按小时")
        compare(find(view, "recordingOffText").text.indexOf("已停止记录"), 0)
        compare(findChild(find(view, "site:example.com"), "entryVisits").text, "3 次")
        compare(find(view, "statsPrivacy").text.indexOf("统计只保存在本机"), 0)
        shot(root, "stats-today-zh")
        mouseClick(find(view, "range:1"))
        tryCompare(find(view, "statsTotal"), "text", "5.0 KB")
        compare(find(view, "chartHeader").caption, "按天")
        shot(root, "stats-7days-zh")
        Model.setLanguage("en")
    }
}
