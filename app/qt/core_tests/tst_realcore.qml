import QtQuick
import QtTest
import Kelo

// A first start over the real model and the offline core inside the process,
// against the demo service: its servers are SOCKS5 proxies on loopback.
TestCase {
    id: test
    name: "RealCore"
    when: windowShown
    visible: true
    width: 900
    height: 600

    Component { id: rootComponent; RootView { width: 900; height: 600 } }

    function find(root, name) {
        var item = null
        tryVerify(function () { item = findChild(root, name); return item !== null }, 10000, "no item " + name)
        return item
    }

    // Screens as a person sees them, when KELO_SCREENSHOT_DIR names a folder.
    function shot(root, name) {
        var dir = Harness.screenshotDir()
        if (!dir.length) return
        waitForRendering(root)
        wait(Theme.springMs + 120)
        grabImage(root).save(dir + "/" + name + ".png")
    }
    function type(text) {
        for (var c of text) keyClick(c)
    }

    function initTestCase() {
        var missing = Harness.missing()
        if (missing.length === 0) return
        if (Harness.inCI()) fail("missing under CI: " + missing)
        skip(missing)
    }

    function test_firstStartToServersDelaysAndCustomRules() {
        var root = createTemporaryObject(rootComponent, test)
        Model.setLanguage("en")
        mouseClick(find(root, "agreeButton"))
        tryCompare(root, "content", "login", 15000)
        find(root, "emailField").text = Harness.demo("email")
        find(root, "passwordField").text = Harness.demo("password")
        mouseClick(find(root, "signInButton"))
        var code = find(root, "codeField")
        tryVerify(function () { return Harness.mailedCode().length === 6 }, 10000, "no code was mailed")
        code.text = Harness.mailedCode()
        tryCompare(root, "content", "split", 20000)

        // The subscription runs in the core: its first server is chosen.
        tryCompare(Model, "coreReady", true, 20000)
        tryCompare(find(root, "currentNodeName"), "text", "Demo Local A", 10000)
        compare(Harness.coreChoice("Proxy"), "Demo Local A")

        // A click on a server chooses it in the core; a group test measures
        // each server through its SOCKS5 proxy.
        mouseClick(find(root, "sidebar:proxies"))
        mouseClick(find(root, "node:Demo Local B"))
        tryVerify(function () { return Harness.coreChoice("Proxy") === "Demo Local B" }, 10000)
        tryVerify(function () { return find(root, "check:Demo Local B").visible }, 15000)
        mouseClick(find(root, "groupTest:Proxy"))
        for (var name of ["Demo Local A", "Demo Local B"]) {
            var badge = find(root, "delay:" + name).contentItem
            tryVerify(function () { return /^[0-9]+ ms$/.test(badge.label) }, 15000, name + ": " + badge.label)
        }
        shot(root, "proxies-core-en")
        Model.setLanguage("zh")
        shot(root, "proxies-core-zh")
        Model.setLanguage("en")

        // The core's rules, then a custom rule the core checks and applies.
        mouseClick(find(root, "sidebar:rules"))
        tryCompare(find(root, "rulesFooter"), "text", "Rules: 1", 10000)
        find(root, "ruleGroup:Proxy")
        mouseClick(find(root, "customRulesEntry"))
        var page = find(root, "customRulesView")
        tryCompare(find(root, "detail"), "busy", false, 15000)
        var typeBox = find(page, "ruleTypePicker:box")
        var field = find(page, "ruleContent")
        // The core refuses an address range that is none.
        typeBox.currentIndex = 3
        typeBox.activated(3)
        compare(typeBox.displayText, "IP-CIDR")
        field.forceActiveFocus()
        type("not-an-address")
        mouseClick(find(page, "addBack"))
        tryVerify(function () { return find(page, "addError").visible }, 10000, "rules: " + JSON.stringify(Model.customRules))
        verify(find(page, "addError").text.indexOf("Invalid rule: ") === 0, find(page, "addError").text)
        compare(Model.customRules.length, 0)
        compare(field.text, "not-an-address")
        field.forceActiveFocus()
        keyClick(Qt.Key_A, Qt.ControlModifier); keyClick(Qt.Key_Backspace)
        type("10.0.0.0/8")
        mouseClick(find(page, "addBack"))
        tryVerify(function () { return Model.customRules.length === 1 }, 10000)
        tryVerify(function () { return !find(page, "addError").visible }, 10000)
        mouseClick(find(page, "customRulesBack"))
        // Read again from the core once it has taken the rule.
        tryCompare(find(root, "rulesFooter"), "text", "Rules: 2", 20000)
        find(root, "ruleGroup:Proxy")
    }

    // A day file as the store keeps it; `hours` maps an hour to [u, d, pu, pd].
    function dayFile(date, hours, extra) {
        var buckets = []
        for (var i = 0; i < 24; ++i) {
            var h = hours[i] || [0, 0, 0, 0]
            buckets.push({ u: h[0], d: h[1], pu: h[2], pd: h[3] })
        }
        var e = extra || {}
        return JSON.stringify({ date: date, hours: buckets, net: e.net || {}, conns: e.conns || 0, rejects: 0,
                                domains: e.domains || [], apps: [], updated: 1 })
    }

    // After the first start (signed in, the core running): the statistics
    // screen over day files the core's own store has taken up and written.
    function test_statsFromTheCoreStore() {
        var today = Harness.statsDate(0), old = Harness.statsDate(31)
        var files = {}
        files[today] = dayFile(today, { 8: [1000, 3000, 1000, 1000] },
                               { conns: 4, net: { wired: { u: 1000, d: 3000, pu: 1000, pd: 1000 } },
                                 domains: [{ n: "example.com", c: 4, u: 1000, d: 3000 }] })
        files[Harness.statsDate(6)] = dayFile(Harness.statsDate(6), { 2: [0, 4096, 0, 0] })
        files[Harness.statsDate(20)] = dayFile(Harness.statsDate(20), { 2: [0, 8192, 0, 0] })
        files[old] = dayFile(old, { 2: [999999999, 0, 0, 0] })
        var written = Harness.runCoreStatsStore(files)
        // The store pruned the day past 30 and wrote today's file itself.
        verify(!(old in written), JSON.stringify(Object.keys(written)))
        var stored = JSON.parse(written[today])
        verify(stored.updated > 1, written[today])
        compare(stored.conns, 4)

        Model.setLanguage("en")
        var root = createTemporaryObject(rootComponent, test)
        tryCompare(root, "content", "split", 15000)
        mouseClick(find(root, "sidebar:stats"))
        var view = find(root, "trafficStatsView")
        tryCompare(find(view, "statsTotal"), "text", "3.9 KB", 10000)
        compare(find(view, "legend:proxy").text, "2.0 KB")
        compare(find(view, "legend:conns").text, "4")
        compare(view.rows[8], ["8", 2000, 2000])
        compare(view.rows.length, 24)
        find(view, "site:example.com")
        compare(findChild(find(view, "network:wired"), "networkName").text, "Ethernet")
        shot(root, "stats-core-en")
        mouseClick(find(view, "range:1"))
        tryCompare(find(view, "statsTotal"), "text", "7.9 KB", 10000)
        compare(view.rows.length, 7)
        mouseClick(find(view, "range:2"))
        tryCompare(find(view, "statsTotal"), "text", "15.9 KB", 10000)
        compare(view.rows.length, 30)
        compare(view.rows[9][2], 8192)
        Model.setLanguage("zh")
        compare(find(view, "range:2").text, "近 30 天")
        shot(root, "stats-core-zh")
        Model.setLanguage("en")
    }
}
