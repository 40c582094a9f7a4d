import QtQuick
import QtTest
import Kelo

// The signed-in screens over a stored session and a running (fake) core.
TestCase {
    id: test
    name: "Screens"
    when: windowShown
    visible: true
    width: 900
    height: 600

    Component { id: rootComponent; RootView { width: 900; height: 600 } }

    // Screens as a person sees them, when KELO_SCREENSHOT_DIR names a folder.
    function shot(root, name) {
        var dir = Harness.screenshotDir()
        if (!dir.length) return
        waitForRendering(root)
        wait(Theme.springMs + 120)  // chevrons and sheets have settled
        grabImage(root).save(dir + "/" + name + ".png")
    }
    function find(root, name) {
        var item = null
        tryVerify(function () { item = findChild(root, name); return item !== null }, 5000, "no item " + name)
        return item
    }
    function start() {
        Model.windowStarted()
        tryCompare(Model, "coreReady", true, 10000)
        var root = createTemporaryObject(rootComponent, test)
        compare(root.content, "split")
        return root
    }

    function initTestCase() {
        Harness.storeSession()
    }

    function test_1_dashboardSwitchConnectsInBothLanguages() {
        var root = start()
        Model.setLanguage("en")
        compare(find(root, "pageTitle").text, "Home")
        compare(find(root, "statusText").text, "Disconnected")
        compare(find(root, "localProxyAddress").text, "Available after connecting")
        compare(find(root, "sidebar:rules").text, "Rules")
        var sw = find(root, "connectSwitch")
        verify(!sw.checked)
        mouseClick(sw)
        tryCompare(Model, "status", "connected")
        tryCompare(find(root, "statusText"), "text", "Connected")
        verify(sw.checked)
        compare(Harness.tunnelStarts(), 1)
        compare(find(root, "localProxyAddress").text, "127.0.0.1:7688")
        shot(root, "dashboard-en")
        tryCompare(find(root, "currentNodeName"), "text", "hk-01")
        Model.setLanguage("fr")
        compare(find(root, "pageTitle").text, "首页")
        compare(find(root, "statusText").text, "已连接")
        compare(find(root, "sidebar:rules").text, "分流规则")
        compare(find(root, "sidebar:account").text, "我的")
        shot(root, "dashboard-zh")
        Model.setLanguage("en")
        // Off: the helper stops the tunnel and the offline core answers again.
        mouseClick(sw)
        tryCompare(Model, "status", "disconnected")
        compare(Harness.tunnelStops(), 1)
        verify(!sw.checked)
        tryCompare(Model, "coreReady", true, 10000)
        // While polkit asks: the status says so and the switch, on, stays
        // usable; turning it off gives up the wait.
        Harness.awaitApproval()
        tryCompare(find(root, "statusText"), "text", "Waiting for approval")
        verify(sw.checked && sw.enabled)
        mouseClick(sw)
        tryCompare(find(root, "statusText"), "text", "Disconnected")
        compare(Harness.approvalCancels(), 1)
        verify(!sw.checked)
        // The proxy-chain and statistics sections open their screens.
        mouseClick(find(root, "sidebar:chain"))
        find(root, "landingNodesView")
        mouseClick(find(root, "sidebar:stats"))
        find(root, "trafficStatsView")
    }

    // The chip follows what the watcher reports, in both languages.
    function test_1b_networkChip_data() {
        return [
            { tag: "wifi", kind: "wifi", en: "Wi-Fi", zh: "Wi-Fi", icon: "NetWifi.svg" },
            { tag: "cellular", kind: "cellular", en: "Cellular", zh: "蜂窝网络", icon: "NetCellular.svg" },
            { tag: "wired", kind: "wired", en: "Ethernet", zh: "有线网络", icon: "NetWired.svg" },
            { tag: "other", kind: "other", en: "Network", zh: "网络", icon: "NetOther.svg" },
            { tag: "none", kind: "none", en: "Offline", zh: "无网络", icon: "NetNone.svg" }
        ]
    }
    function test_1b_networkChip(data) {
        var root = start()
        Harness.setNetworkKind(data.kind)
        Model.setLanguage("en")
        var text = find(root, "networkChipText")
        compare(text.text, data.en)
        var icon = find(root, "networkChipIcon")
        verify(String(icon.source).endsWith("/" + data.icon))
        tryCompare(icon, "status", Image.Ready)
        verify(find(root, "networkChip").visible)
        Model.setLanguage("zh")
        compare(text.text, data.zh)
        if (data.kind === "wifi") shot(root, "dashboard-chip-zh")
        Model.setLanguage("en")
        if (data.kind === "none") shot(root, "dashboard-chip-offline-en")
    }

    function test_2_proxiesSelectAndRememberExpansion() {
        var root = start()
        mouseClick(find(root, "sidebar:proxies"))
        find(root, "proxiesView")
        // The main group is open by default; a click on a server selects it in the core.
        mouseClick(find(root, "node:jp-02"))
        tryVerify(function () { return Harness.lastBody("PUT", "/proxies/Proxy").indexOf("jp-02") >= 0 })
        // Other groups start collapsed; a header click opens one and that is stored.
        verify(findChild(root, "node:DIRECT") === null)
        mouseClick(find(root, "header:Streaming"))
        find(root, "node:DIRECT")
        shot(root, "proxies-en")
        Model.setLanguage("zh")
        compare(find(root, "proxySearch").placeholderText, "搜索节点")
        shot(root, "proxies-zh")
        Model.setLanguage("en")
        // A search keeps the matching servers of every group.
        find(root, "proxySearch").text = "  US "
        tryVerify(function () { return findChild(root, "node:hk-01") === null })
        find(root, "node:us-03")
        root.destroy()
        wait(0)

        Harness.restart()
        root = start()
        mouseClick(find(root, "sidebar:proxies"))
        find(root, "node:DIRECT")
        find(root, "node:hk-01")
    }

    function test_3_connectionsSearchAndCloseAll() {
        var root = start()
        Model.setConnected(true)
        tryCompare(Model, "status", "connected")
        mouseClick(find(root, "sidebar:connections"))
        find(root, "connection:c1")
        find(root, "connection:c2")
        compare(find(root, "connectionsCount").text, "Connections: 2")
        shot(root, "connections-en")
        Model.setLanguage("zh")
        compare(find(root, "connectionsCount").text, "活动连接: 2")
        shot(root, "connections-zh")
        Model.setLanguage("en")
        find(root, "connectionSearch").text = "HK"
        tryVerify(function () { return findChild(root, "connection:c2") === null })
        find(root, "connection:c1")
        compare(find(root, "connectionsCount").text, "Connections: 2")
        var before = Harness.controllerCount("DELETE", "/connections")
        mouseClick(find(root, "closeAllButton"))
        tryVerify(function () { return Harness.controllerCount("DELETE", "/connections") === before + 1 })
        Model.setConnected(false)
        tryCompare(find(root, "connectionsMessage"), "visible", true)
        verify(!find(root, "closeAllButton").enabled)
    }

    function test_4_rulesGroupedByTargetWithSearch() {
        Harness.answer("GET /rules", 200, '{"rules":[{"type":"DOMAIN-SUFFIX","payload":"example.com","proxy":"Proxy"},'
                       + '{"type":"GEOIP","payload":"CN","proxy":"DIRECT"},{"type":"MATCH","payload":"","proxy":"Proxy"}]}')
        var root = start()
        mouseClick(find(root, "sidebar:rules"))
        tryCompare(find(root, "rulesFooter"), "text", "Rules: 3")
        find(root, "ruleGroup:Proxy")
        find(root, "ruleGroup:DIRECT")
        compare(find(root, "customRuleCount").text, "0")
        // Groups start collapsed; a header click opens one and stores it.
        mouseClick(find(root, "header:DIRECT"))
        compare(Model.viewSetting("expandedRuleGroups", ""), "DIRECT")
        shot(root, "rules-en")
        Model.setLanguage("zh")
        compare(find(root, "rulesFooter").text, "分流规则: 3")
        shot(root, "rules-zh")
        Model.setLanguage("en")
        // A search matches type, content or target, trimmed and in any case.
        find(root, "ruleSearch").text = "  cN "
        tryVerify(function () { return findChild(root, "ruleGroup:Proxy") === null || !findChild(root, "ruleGroup:Proxy").visible })
        compare(find(root, "rulesFooter").text, "Rules: 1")
        find(root, "ruleSearch").text = "nothing-like-this"
        tryCompare(find(root, "rulesMessage"), "text", "No matches")
        compare(find(root, "rulesFooter").text, "Rules: 0")
    }
}
