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

    function find(root, name, ms) {
        var item = null
        tryVerify(function () { item = findChild(root, name); return item !== null }, ms || 10000, "no item " + name)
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
            // The group list is rebuilt as the core reports each result: on
            // a loaded machine a row can take a while to come back.
            var badge = find(root, "delay:" + name, 30000).contentItem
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

    // Scrolls the settings so that `item` shows.
    function reveal(root, item) {
        var flick = find(root, "settingsScroll").contentItem
        waitForRendering(root)  // the layout has its final height
        var y = item.mapToItem(flick.contentItem, 0, 0).y
        flick.contentY = Math.max(0, Math.min(y - 40, flick.contentHeight - flick.height))
        waitForRendering(root)
    }
    function setText(field, text) {
        field.forceActiveFocus()
        field.selectAll()
        keyClick(Qt.Key_Backspace)
        type(text)
    }
    function nextConfig() {
        var text = Harness.nextConfig()
        var parsed = null
        try { parsed = JSON.parse(text) } catch (e) { fail("next configuration: " + text) }
        return parsed
    }

    // Every template, filled in, is a landing node the core builds and lists
    // beside the subscription's servers.
    readonly property var fills: ({
        "server": "127.0.0.1", "port": "10443", "password": "landing-pw", "uuid": "b831381d-6324-4d53-ad4f-8cda48b30811",
        "sni": "landing.example", "servername": "landing.example", "path": "/ws", "username": "user",
        "private-key": "eCtXsJZ27+4PbhDkHnB923tkUn2Gj59wZw5wFA75MnU=",
        "public-key": "Cr8hWlKvtDt7nxvVqXPhTYRB/YRVgHmYfwX5B0T2ZHk=", "ip": "10.0.0.2", "psk": "landing-psk"
    })
    function filled(yaml) {
        return yaml.split("\n").map(function (line) {
            var m = /^( *)([\w-]+): $/.exec(line)
            return m && test.fills[m[2]] !== undefined ? line + test.fills[m[2]] : line
        }).join("\n")
    }
    function test_landingNodeFromEveryTemplate() {
        var root = createTemporaryObject(rootComponent, test)
        tryCompare(root, "content", "split", 20000)
        Model.setLanguage("en")
        tryCompare(Model, "coreReady", true, 20000)
        mouseClick(find(root, "sidebar:chain"))
        var refused = []
        var names = []
        for (var i = 0; i < 12; ++i) {
            mouseClick(find(root, "addLanding"))
            var editor = find(root, "landingNodesView").editor
            tryCompare(editor, "opened", true)
            var box = find(editor, "templatePicker:box")
            box.activated(i)
            var template = box.displayText
            var name = "Landing " + template
            var yaml = find(editor, "landingYaml")
            verify(yaml.text.indexOf("type: ") === 0, yaml.text)
            yaml.text = filled(yaml.text)
            var field = find(editor, "landingNameField")
            field.forceActiveFocus()
            type(name)
            find(editor, "relayPicker:box").activated(1)
            mouseClick(find(editor, "landingSave"))
            var error = find(editor, "landingYamlError")
            tryVerify(function () { return !editor.visible || error.visible }, 10000, template)
            if (error.visible && template === "snell") {
                // The core builds snell up to version 3: the user's edit saves it.
                compare(error.text, "snell version error: 4")
                yaml.text = yaml.text.replace("version: 4", "version: 3")
                mouseClick(find(editor, "landingSave"))
                tryVerify(function () { return !editor.visible || !error.visible }, 10000, template)
                tryVerify(function () { return editor.visible !== true }, 10000, error.text)
            }
            if (error.visible) {
                // The core's own words, and nothing saved.
                verify(error.text.length > 0)
                refused.push(template + ": " + error.text)
                mouseClick(find(editor, "landingCancel"))
                tryVerify(function () { return editor.visible !== true })
                continue
            }
            names.push(name)
            tryVerify(function () { return Model.landingNodes.some(n => n.name === name) }, 10000, name)
            // The core has taken it before the next one is added: the lists
            // are read again as each showing of a screen does.
            var listed = false
            for (var tries = 0; tries < 120 && !listed; ++tries) {
                Model.screenShown()
                wait(250)
                listed = !!Model.mainGroup && Model.mainGroup.all.indexOf(name) >= 0
            }
            verify(listed, name + " not in " + JSON.stringify(Model.mainGroup) + "; error: " + Model.error)
        }
        // The protocols this core does not speak are refused in its words.
        for (var r of refused) verify(/^(hysteria2|tuic): /.test(r), "refused: " + refused.join("; "))
        verify(names.length >= 10, "saved: " + names.join(", "))
        shot(root, "landing-core-en")
        Model.setLanguage("zh")
        shot(root, "landing-core-zh")
        Model.setLanguage("en")
        // Each is in the main group and on the proxies screen, after the service's servers.
        tryVerify(function () {
            var all = Model.mainGroup ? Model.mainGroup.all : []
            return names.every(n => all.indexOf(n) >= 0)
        }, 20000, "main group: " + JSON.stringify(Model.mainGroup))
        mouseClick(find(root, "sidebar:proxies"))
        for (var n of names) find(root, "node:" + n)
        compare(Model.mainGroup.all[0], "Demo Local A")
        // A relay the subscription does not hold is marked, not removed.
        mouseClick(find(root, "sidebar:chain"))
        Model.saveLandingNode({ id: Model.newUuid(), name: "Gone", rawYaml: filled("type: socks5\nserver: \nport: "),
                                relay: "old-09", position: "", anchor: "" })
        tryCompare(find(root, "landingRoute:Gone"), "text", "old-09 → Gone · relay no longer exists", 10000)
        compare(find(root, "landingIcon:Gone").text, "⚠")
        Model.setLanguage("zh")
        compare(find(root, "landingRoute:Gone").text, "old-09 → Gone · 中转节点已失效")
        Model.setLanguage("en")
        for (n of Model.landingNodes.map(x => x.id)) Model.deleteLandingNode(n)
        tryCompare(Model.landingNodes, "length", 0, 10000)
    }

    // The fake-IP range and the bypass list are what the next connection's
    // configuration holds; the port is the running core's.
    function test_settingsReachTheCore() {
        var root = createTemporaryObject(rootComponent, test)
        tryCompare(root, "content", "split", 20000)
        Model.setLanguage("en")
        tryCompare(Model, "coreReady", true, 20000)
        mouseClick(find(root, "sidebar:settings"))
        var picker = find(root, "fakeIPPicker")
        picker.activated(2)
        tryCompare(Model, "fakeIPRangeSetting", "198.19.0.1/16")
        verify(JSON.stringify(nextConfig()).indexOf("198.19.0.1/16") >= 0, Harness.nextConfig())
        picker.activated(0)
        tryCompare(Model, "fakeIPRangeSetting", "")
        verify(JSON.stringify(nextConfig()).indexOf("198.19.0.1/16") < 0)

        var editor = find(root, "customBypassEditor")
        reveal(root, editor)
        editor.forceActiveFocus()
        var lines = ["10.8.0.0/16", "corp.example", "#10.9.0.0/16"]
        for (var l = 0; l < lines.length; ++l) {
            if (l) keyClick(Qt.Key_Return)
            type(lines[l])
        }
        tryCompare(Model, "customBypass", "10.8.0.0/16\ncorp.example\n#10.9.0.0/16")
        // The internal domain goes to the configuration's DNS, the routes
        // to the tunnel's start (below).
        var config = JSON.stringify(nextConfig())
        verify(config.indexOf("corp.example") >= 0, config)
        shot(root, "settings-core-en")

        // Disconnected: stored for the next connection.
        var field = find(root, "portField")
        reveal(root, field)
        var first = Harness.freePort()
        setText(field, String(first))
        keyClick(Qt.Key_Return)
        tryCompare(Model, "localProxyPort", first, 5000)
        compare(nextConfig()["mixed-port"], first)
        verify(!Harness.accepts(first))
        // Connected: the core listens there, and moves at once.
        Model.setConnected(true)
        tryCompare(Model, "status", "connected", 20000)
        tryCompare(Model, "coreReady", true, 20000)
        tryVerify(function () { return Harness.accepts(first) }, 10000, "nothing listens on " + first)
        var routes = Harness.tunnelRoutes()
        verify(routes.indexOf("10.8.0.0/16") >= 0, routes)
        verify(!routes.some(r => r.indexOf("10.9.0.0") === 0), routes)
        var second = Harness.freePort()
        setText(field, String(second))
        keyClick(Qt.Key_Return)
        tryCompare(Model, "localProxyPort", second, 5000)
        tryVerify(function () { return Harness.accepts(second) }, 5000)
        compare(find(root, "portError").visible, false)
        // A port another program holds: reverted with the message, the core stays.
        var held = Harness.heldPort()
        setText(field, String(held))
        keyClick(Qt.Key_Return)
        tryCompare(find(root, "portError"), "text", "Port unavailable (maybe in use); reverted", 5000)
        compare(field.text, String(second))
        compare(Model.localProxyPort, second)
        verify(Harness.accepts(second))
        shot(root, "settings-port-core-en")
        Model.setLanguage("zh")
        shot(root, "settings-port-core-zh")
        Model.setLanguage("en")
        Model.setConnected(false)
        tryCompare(Model, "status", "disconnected", 20000)
        mouseClick(find(root, "portRestore"))
        tryCompare(Model, "localProxyPort", 7688, 5000)
        Model.setCustomBypass("")
    }
}
