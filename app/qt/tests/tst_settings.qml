import QtQuick
import QtTest
import Kelo

// The settings sections, the account page and the landing nodes over a
// stored session and a (fake) core, in both languages.
TestCase {
    id: test
    name: "Settings"
    when: windowShown
    visible: true
    width: 900
    height: 600

    Component { id: rootComponent; RootView { width: 900; height: 600 } }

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
    function start(section) {
        Model.setLanguage("en")
        Model.windowStarted()
        tryCompare(Model, "coreReady", true, 10000)
        var root = createTemporaryObject(rootComponent, test)
        compare(root.content, "split")
        if (section) mouseClick(find(root, "sidebar:" + section))
        return root
    }
    // Scrolls the settings so that `item` shows, for the screenshots and clicks.
    function reveal(root, item) {
        var flick = find(root, "settingsScroll").contentItem
        waitForRendering(root)  // the layout has its final height
        var y = item.mapToItem(flick.contentItem, 0, 0).y
        flick.contentY = Math.max(0, Math.min(y - 40, flick.contentHeight - flick.height))
        waitForRendering(root)
    }
    function setText(field, text) {
        field.forceActiveFocus()
        field.text = text
    }

    function initTestCase() {
        Harness.storeSession()
    }

    function test_1_generalSwitchesLanguageAndVersion() {
        var root = start("settings")
        compare(find(root, "settingsTitle").text, "Settings")
        compare(find(root, "closeOnSwitch:title").text, "Close Connections When Switching")
        compare(find(root, "versionValue").text, "1.0.1 ()")
        compare(find(root, "languageValue").text, "English")
        compare(find(root, "updateButton").text, "Check for Updates")
        // The two switches written directly: the model and the stored key together.
        verify(find(root, "closeOnSwitch:switch").checked)
        mouseClick(find(root, "closeOnSwitch:switch"))
        verify(!Model.closeOnSwitch)
        compare(Model.viewSetting("closeOnSwitch", null), false)
        verify(!find(root, "closeOnSwitch:switch").checked)
        mouseClick(find(root, "showTags:switch"))
        verify(Model.showTags)
        compare(Model.viewSetting("showTags", null), true)
        // The DNS switch goes through the model, which stores it and applies it.
        var dns = Model.secureDNS
        mouseClick(find(root, "secureDNS:switch"))
        tryCompare(Model, "secureDNS", !dns)
        compare(Model.viewSetting("secureDNS", null), !dns)
        shot(root, "settings-sections-en")

        reveal(root, find(root, "languageRow"))
        mouseClick(find(root, "languageRow"))
        compare(Model.language, "zh")
        compare(find(root, "settingsTitle").text, "设置")
        compare(find(root, "languageValue").text, "中文")
        compare(find(root, "closeOnSwitch:title").text, "切换节点时断开旧连接")
        compare(find(root, "bypassLAN:caption").text, "局域网和内网地址直接走本机网络，不经过 Kelo；当前网络的内部域名用原来的 DNS 解析。")
        shot(root, "settings-sections-zh")
        // Any language but "en" is Chinese; the row then goes back to English.
        Model.setLanguage("")
        compare(find(root, "languageValue").text, "中文")
        mouseClick(find(root, "languageRow"))
        compare(Model.language, "en")
        Model.setCloseOnSwitch(true)
        Model.setShowTags(false)
        Model.setSecureDNS(dns)
        tryCompare(Model, "secureDNS", dns)
    }

    // Entries checked by the section or refused by the model; the field then
    // shows what was typed, or the port in force.
    function test_2_portEntries_data() {
        return [
            { tag: "trimmed", typed: "  8080\t", port: 8080, error: "", field: "8080" },
            { tag: "plus sign", typed: "+8090", port: 8090, error: "", field: "8090" },
            { tag: "empty", typed: "", port: 7688, error: "Invalid port, use 1024–65535", field: "" },
            { tag: "letters", typed: "port", port: 7688, error: "Invalid port, use 1024–65535", field: "port" },
            { tag: "fraction", typed: "80.5", port: 7688, error: "Invalid port, use 1024–65535", field: "80.5" },
            { tag: "digits and letter", typed: "8080a", port: 7688, error: "Invalid port, use 1024–65535", field: "8080a" },
            { tag: "below range", typed: "80", port: 7688, error: "Invalid port, use 1024–65535", field: "7688" },
            { tag: "above range", typed: "70000", port: 7688, error: "Invalid port, use 1024–65535", field: "7688" },
            { tag: "negative", typed: "-1", port: 7688, error: "Invalid port, use 1024–65535", field: "7688" },
            { tag: "past 64 bits", typed: "99999999999999999999", port: 7688, error: "Invalid port, use 1024–65535", field: "99999999999999999999" },
            { tag: "controller port", typed: "9688", port: 7688, error: "Invalid port, use 1024–65535", field: "7688" }
        ]
    }
    function test_2_portEntries(data) {
        var root = start("settings")
        var field = find(root, "portField")
        reveal(root, field)
        setText(field, data.typed)
        keyClick(Qt.Key_Return)
        if (data.error.length) {
            tryCompare(find(root, "portError"), "text", data.error)
            verify(find(root, "portError").visible)
        } else {
            tryCompare(Model, "localProxyPort", data.port)
            tryVerify(function () { return !find(root, "portError").visible })
        }
        tryCompare(field, "text", data.field)
        compare(Model.localProxyPort, data.port)
        compare(Model.viewSetting("localProxyPort", 7688), data.port)
        // Back to the default through the restore button, when it shows.
        if (data.port !== 7688) {
            var restore = find(root, "portRestore")
            compare(restore.text, "Restore default port (7688)")
            verify(!find(root, "portApply").visible)
            mouseClick(restore)
            tryCompare(Model, "localProxyPort", 7688)
            tryCompare(restore, "visible", false)
        } else {
            verify(!find(root, "portRestore").visible)
        }
    }

    // While connected the running core takes the port: a port held by another
    // program, or one the core does not open, is reverted with the message.
    function test_3_portWhileConnected() {
        var root = start("settings")
        Model.setConnected(true)
        tryCompare(Model, "status", "connected")
        tryCompare(Model, "coreReady", true, 10000)
        var field = find(root, "portField")
        reveal(root, field)
        var held = Harness.heldPort()
        var patches = Harness.patchCount()
        setText(field, String(held))
        verify(find(root, "portApply").visible)
        mouseClick(find(root, "portApply"))
        tryCompare(find(root, "portError"), "text", "Port unavailable (maybe in use); reverted", 5000)
        compare(field.text, "7688")
        compare(Model.localProxyPort, 7688)
        compare(Harness.patchCount(), patches)  // refused before the core was asked

        Harness.coreOpensPorts(false)
        var free = Harness.freePort()
        setText(field, String(free))
        keyClick(Qt.Key_Return)
        tryVerify(function () { return Harness.patchCount() === patches + 2 }, 5000)  // the change, then the old port back
        tryCompare(field, "text", "7688", 5000)
        compare(find(root, "portError").text, "Port unavailable (maybe in use); reverted")
        compare(Model.localProxyPort, 7688)
        shot(root, "settings-port-reverted-en")
        Model.setLanguage("zh")
        setText(field, String(held))
        keyClick(Qt.Key_Return)
        tryCompare(find(root, "portError"), "text", "端口不可用，可能已被其他程序占用，已改回原端口", 5000)
        shot(root, "settings-port-reverted-zh")
        Model.setLanguage("en")

        Harness.coreOpensPorts(true)
        free = Harness.freePort()
        setText(field, String(free))
        keyClick(Qt.Key_Return)
        tryCompare(Model, "localProxyPort", free, 5000)
        tryCompare(find(root, "portError"), "visible", false)
        compare(field.text, String(free))
        // An equal port still applies and clears nothing but the message.
        mouseClick(find(root, "portRestore"))
        tryCompare(Model, "localProxyPort", 7688, 5000)
        Model.setConnected(false)
        tryCompare(Model, "status", "disconnected")
    }

    function test_4_fakeIPRange() {
        var root = start("settings")
        var picker = find(root, "fakeIPPicker")
        reveal(root, picker)
        compare(picker.displayText, "Automatic (recommended)")
        compare(picker.count, 4)
        compare(picker.textAt(1), "198.18.0.0/16")
        compare(picker.textAt(2), "198.19.0.0/16")
        verify(!find(root, "fakeIPCustomRow").visible)
        verify(!find(root, "fakeIPConflictNote").visible)
        picker.activated(2)
        tryCompare(Model, "fakeIPRangeSetting", "198.19.0.1/16")
        compare(Model.viewSetting("fakeIPRange", ""), "198.19.0.1/16")
        picker.activated(3)
        var field = find(root, "fakeIPCustomField")
        tryCompare(find(root, "fakeIPCustomRow"), "visible", true)
        compare(Model.fakeIPRangeSetting, "198.19.0.1/16")  // choosing "Custom…" applies nothing
        setText(field, "198.18.0.0/24")
        mouseClick(find(root, "fakeIPApply"))
        tryCompare(find(root, "fakeIPError"), "text", "Invalid range: use a range inside 198.18.0.0/15 with a /15 to /20 prefix.")
        compare(Model.fakeIPRangeSetting, "198.19.0.1/16")
        compare(picker.displayText, "Custom…")
        shot(root, "settings-fakeip-en")
        Model.setLanguage("zh")
        compare(find(root, "fakeIPError").text, "Invalid range: use a range inside 198.18.0.0/15 with a /15 to /20 prefix.")  // the answer stays as given
        compare(picker.displayText, "自定义…")
        shot(root, "settings-fakeip-zh")
        Model.setLanguage("en")
        setText(field, "198.18.64.0/18")
        keyClick(Qt.Key_Return)
        tryCompare(Model, "fakeIPRangeSetting", "198.18.64.1/18")
        tryCompare(find(root, "fakeIPError"), "visible", false)
        compare(field.text, "198.18.64.0/18")
        // A range the bypass list holds is refused with the entry named.
        Model.setCustomBypass("198.18.0.0/20")
        setText(field, "198.18.0.0")
        keyClick(Qt.Key_Return)
        tryCompare(find(root, "fakeIPError"), "text", "Overlaps 198.18.0.0/20 in your bypass list; choose another range")
        compare(Model.fakeIPRangeSetting, "198.18.64.1/18")
        Model.setCustomBypass("")
        root.destroy()
        wait(0)

        // Coming back: a stored custom range shows in the custom row.
        root = start("settings")
        picker = find(root, "fakeIPPicker")
        compare(picker.displayText, "Custom…")
        compare(find(root, "fakeIPCustomField").text, "198.18.64.0/18")
        picker.activated(0)
        tryCompare(Model, "fakeIPRangeSetting", "")
        verify(!find(root, "fakeIPCustomRow").visible)
    }

    function test_5_bypass() {
        var root = start("settings")
        var editor = find(root, "customBypassEditor")
        reveal(root, find(root, "bypassHeader"))
        var note = find(root, "bypassReconnectNote")
        var on = Model.bypassLAN
        mouseClick(find(root, "bypassLAN:switch"))
        compare(Model.bypassLAN, !on)
        compare(Model.viewSetting("bypassLAN", null), !on)
        verify(!note.visible)  // disconnected
        Model.setConnected(true)
        tryCompare(Model, "status", "connected")
        tryCompare(note, "visible", true)
        compare(note.text, "Saved; reconnect to apply")
        editor.forceActiveFocus()
        for (var c of "10.8.0.0/16") keyClick(c)
        tryCompare(Model, "customBypass", "10.8.0.0/16")
        compare(Model.viewSetting("customBypass", ""), "10.8.0.0/16")
        shot(root, "settings-bypass-en")
        Model.setLanguage("zh")
        compare(note.text, "已保存，重新连接后生效")
        compare(find(root, "bypassHeader").text, "内网与局域网".toUpperCase())
        shot(root, "settings-bypass-zh")
        Model.setLanguage("en")
        Model.setConnected(false)
        tryCompare(Model, "status", "disconnected")
        verify(!note.visible)
        mouseClick(find(root, "sidebar:home"))
        mouseClick(find(root, "sidebar:settings"))
        // Made afresh: the stored list, and no note until the next change.
        compare(find(root, "customBypassEditor").text, "10.8.0.0/16")
        Model.setConnected(true)
        tryCompare(Model, "status", "connected")
        verify(!find(root, "bypassReconnectNote").visible)
        Model.setConnected(false)
        tryCompare(Model, "status", "disconnected")
        Model.setCustomBypass("")
        Model.setBypassLAN(on)
    }

    function test_6_accountPage() {
        var root = start("account")
        compare(find(root, "accountTitle").text, "Account")
        compare(find(root, "accountEmail").text, "user@kelo.example")
        tryCompare(find(root, "accountPlanName"), "text", "Pro", 10000)
        compare(find(root, "usedRow:value").text,
                Strings.joined(Model.formatBytes(3072)) + " / " + Strings.joined(Model.formatBytes(1 << 30)))
        compare(find(root, "remainingRow:value").text, Strings.joined(Model.formatBytes((1 << 30) - 3072)))
        compare(find(root, "expiresRow:value").text, "Unlimited")
        fuzzyCompare(find(root, "planProgress").value, 3072 / (1 << 30), 1e-9)
        compare(find(root, "accountPurchase").text, "Buy or Renew a Plan")
        // A failed refresh shows the model's error; the next one clears it and confirms.
        Harness.scriptPlanStatus(500)
        mouseClick(find(root, "refreshButton"))
        tryVerify(function () { return find(root, "refreshError").visible }, 10000)
        verify(find(root, "refreshError").text.length > 0)
        compare(find(root, "refreshLabel").text, "Refresh")
        Harness.scriptPlanStatus(0)
        mouseClick(find(root, "refreshButton"))
        tryCompare(find(root, "refreshError"), "visible", false)
        tryCompare(find(root, "refreshedLabel"), "opacity", 1, 10000)
        compare(find(root, "refreshedLabel").text, "✓ Subscription updated")
        shot(root, "account-en")
        tryCompare(find(root, "refreshedLabel"), "visible", false, 5000)
        mouseClick(find(root, "accountPurchase"))
        compare(Harness.openedUrls(), ["https://kelo.example/"])
        // Without purchase links the entry takes no room.
        var card = find(root, "planCard")
        var height = card.height
        Harness.setPurchaseLinkAllowed(false)
        verify(!find(root, "accountPurchase").visible)
        tryVerify(function () { return card.height < height })
        Harness.setPurchaseLinkAllowed(true)
        tryCompare(card, "height", height)

        Model.setLanguage("zh")
        compare(find(root, "accountTitle").text, "我的")
        compare(find(root, "expiresRow:value").text, "长期有效")
        compare(find(root, "accountPurchase").text, "购买或续费套餐")
        compare(find(root, "reviewConsent").Accessible.name, "数据使用说明")
        shot(root, "account-zh")
        mouseClick(find(root, "signOutButton"))
        var dialog = find(root, "signOutDialog")
        tryCompare(dialog, "opened", true)
        compare(find(root, "signOutDialogTitle").text, "确定退出登录吗？")
        shot(root, "account-signout-zh")
        Model.setLanguage("en")
        mouseClick(find(root, "signOutCancel"))
        tryCompare(dialog, "visible", false)
        verify(Model.signedIn)
        mouseClick(find(root, "signOutButton"))
        tryCompare(dialog, "opened", true)
        mouseClick(find(root, "signOutConfirm"))
        tryCompare(root, "content", "login", 10000)
        verify(!Model.signedIn)
        Harness.storeSession()
    }

    function openAdd(root) {
        mouseClick(find(root, "addLanding"))
        var editor = find(root, "landingNodesView").editor
        tryCompare(editor, "opened", true)
        return editor
    }
    function typeName(root, name) {
        var field = find(root, "landingNameField")
        field.forceActiveFocus()
        field.selectAll()
        for (var c of name) keyClick(c)
    }

    function test_7_landingNodes() {
        var root = start("chain")
        compare(find(root, "landingTitle").text, "Proxy chain")
        verify(!find(root, "landingRows").visible)
        var editor = openAdd(root)
        compare(find(editor, "landingEditorTitle").text, "Add landing node")
        compare(find(editor, "templatePicker:box").displayText, "shadowsocks")
        compare(find(editor, "landingYaml").text, "type: ss\nserver: \nport: \ncipher: aes-256-gcm\npassword: \nudp: true")
        verify(!find(editor, "landingSave").enabled)
        // A new node's YAML follows the template chosen, over what was typed.
        find(editor, "landingYaml").text = "edited"
        var box = find(editor, "templatePicker:box")
        box.activated(1)
        compare(find(editor, "landingYaml").text.split("\n")[0], "type: vmess")
        compare(find(editor, "landingYaml").text.length, 98)
        typeName(root, "  Home VPS ")
        verify(find(editor, "landingSave").enabled)
        var relay = find(editor, "relayPicker:box")
        compare(relay.textAt(0), "No relay (direct)")
        compare(relay.count, 4)  // the subscription's three servers
        relay.activated(1)
        var position = find(editor, "positionPicker:box")
        position.activated(2)
        compare(editor.anchor, "hk-01")  // the first anchor choice
        find(editor, "anchorPicker:box").activated(1)
        shot(root, "landing-editor-en")
        Model.setLanguage("zh")
        compare(find(editor, "landingSave").text, "保存")
        compare(find(editor, "landingEditorTitle").text, "添加落地节点")
        shot(root, "landing-editor-zh")
        Model.setLanguage("en")
        // The core refuses the entry: its error shows and nothing is saved.
        Harness.refuseRules("vmess", "proxy 0: vmess: uuid is missing")
        mouseClick(find(editor, "landingSave"))
        tryCompare(find(editor, "landingYamlError"), "text", "proxy 0: vmess: uuid is missing")
        verify(editor.opened)
        compare(Model.landingNodes.length, 0)
        Harness.refuseRules("", "")
        mouseClick(find(editor, "landingSave"))
        tryVerify(function () { return editor.visible !== true })
        tryCompare(Model.landingNodes, "length", 1)
        var node = Model.landingNodes[0]
        compare(node.name, "Home VPS")
        compare(node.relay, "hk-01")
        compare(node.position, "after")
        compare(node.anchor, "jp-02")
        verify(/^[0-9A-F-]{36}$/.test(node.id), node.id)
        compare(find(root, "landingRoute:Home VPS").text, "hk-01 → Home VPS")
        compare(find(root, "landingPosition:Home VPS").text, "after jp-02")
        compare(find(root, "landingIcon:Home VPS").text, "↳")

        // A stored node: its id and YAML stay; an unknown type is a 13th choice.
        mouseClick(find(root, "landing:Home VPS"))
        editor = find(root, "landingNodesView").editor
        tryCompare(editor, "opened", true)
        compare(find(editor, "landingEditorTitle").text, "Home VPS")
        compare(find(editor, "templatePicker:box").displayText, "vmess")
        find(editor, "landingYaml").text = "{name: x, type: 'MIERU', server: h}"
        find(editor, "templatePicker:box").activated(3)  // a stored node keeps its text
        compare(find(editor, "landingYaml").text, "{name: x, type: 'MIERU', server: h}")
        find(editor, "positionPicker:box").activated(1)
        typeName(root, "Far away")
        compare(find(editor, "landingEditorTitle").text, "Home VPS")
        mouseClick(find(editor, "landingSave"))
        tryVerify(function () { return editor.visible !== true })
        tryVerify(function () { return Model.landingNodes[0].name === "Far away" })
        compare(Model.landingNodes[0].id, node.id)
        compare(Model.landingNodes[0].position, "front")
        verify(!Model.landingNodes[0].anchor)
        mouseClick(find(root, "landing:Far away"))
        editor = find(root, "landingNodesView").editor
        tryCompare(editor, "opened", true)
        var templates = find(editor, "templatePicker:box")
        compare(templates.count, 13)
        compare(templates.displayText, "mieru")
        mouseClick(find(editor, "landingCancel"))
        tryVerify(function () { return editor.visible !== true })

        // A relay the subscription no longer holds is marked, not removed.
        Model.saveLandingNode({ id: Model.newUuid(), name: "Gone", rawYaml: "type: ss", relay: "old-09", position: "after", anchor: "" })
        tryCompare(Model.landingNodes, "length", 2)
        tryCompare(find(root, "landingRoute:Gone"), "text", "old-09 → Gone · relay no longer exists")
        compare(find(root, "landingIcon:Gone").text, "⚠")
        compare(find(root, "landingIcon:Far away").text, "↳")  // no relay: never missing
        verify(!find(root, "landingPosition:Gone").visible)
        compare(find(root, "landingPosition:Far away").text, "At the top")
        shot(root, "landing-list-en")
        Model.setLanguage("zh")
        compare(find(root, "landingRoute:Gone").text, "old-09 → Gone · 中转节点已失效")
        compare(find(root, "landingPosition:Far away").text, "最前面")
        compare(find(root, "landingTitle").text, "代理链")
        shot(root, "landing-list-zh")
        Model.setLanguage("en")
        mouseClick(find(root, "landingDelete:Gone"))
        tryCompare(Model.landingNodes, "length", 1)
        mouseClick(find(root, "landingDelete:Far away"))
        tryCompare(Model.landingNodes, "length", 0)
        tryCompare(find(root, "landingRows"), "visible", false)
    }

    // The editor's template follows the type its YAML names.
    function test_8_detectProxyType_data() {
        return [
            { tag: "line start", yaml: "type: ss\nserver: a", type: "shadowsocks" },
            { tag: "quoted capitals", yaml: "name: x\ntype: 'VMess'", type: "vmess" },
            { tag: "list dash", yaml: "- name: x\n  type: \"trojan\"", type: "trojan" },
            { tag: "inline map", yaml: "{name: x, type: hysteria2}", type: "hysteria2" },
            { tag: "first pattern wins", yaml: "  type: vless\ntype: tuic", type: "tuic" },
            { tag: "none", yaml: "server: a\nsubtype: ss", type: "" }
        ]
    }
    function test_8_detectProxyType(data) {
        compare(Model.detectProxyType(data.yaml), data.type)
    }
}
