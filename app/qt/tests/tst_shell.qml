import QtQuick
import QtQuick.Controls
import QtTest
import Kelo

// The shell around the main screens: the application commands, the settings
// with the login item, the custom rules editor, the connection detail sheet,
// the More screen and the data notice reviewed and withdrawn.
TestCase {
    id: test
    name: "Shell"
    when: windowShown
    visible: true
    width: 900
    height: 600

    Component { id: rootComponent; RootView { width: 900; height: 600 } }
    Component { id: menuComponent; ApplicationWindow { width: 600; height: 200; visible: true; menuBar: AppMenuBar {} } }
    Component { id: settingsComponent; SettingsWindow { visible: true } }

    function shot(item, name) {
        var dir = Harness.screenshotDir()
        if (!dir.length) return
        waitForRendering(item)
        wait(Theme.springMs + 120)  // chevrons and sheets have settled
        grabImage(item).save(dir + "/" + name + ".png")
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
    function type(text) { for (var i = 0; i < text.length; ++i) keyClick(text[i]) }
    // The menu bar's actions by name: Menu keeps its Actions as plain objects.
    function command(bar, name) {
        for (var m = 0; m < bar.count; ++m) {
            var menu = bar.menuAt(m)
            for (var i = 0; i < menu.count; ++i) {
                var item = menu.itemAt(i)
                if (item && item.action && item.action.objectName === name) return item.action
            }
        }
        fail("no command " + name)
    }

    function test_1_commandsFollowTheAccountAndConnect() {
        Model.setLanguage("en")
        var window = createTemporaryObject(menuComponent, test)
        var bar = window.menuBar
        compare(bar.menuAt(1).title, "Connection")
        // Signed out: connect and refresh are disabled, not hidden.
        compare(command(bar, "connectCommand").text, "Connect")
        verify(!command(bar, "connectCommand").enabled)
        verify(!command(bar, "refreshCommand").enabled)
        // The update check needs no account.
        verify(command(bar, "checkForUpdatesCommand").enabled)
        compare(command(bar, "connectCommand").shortcut, "Ctrl+K")

        Harness.storeSession()
        Model.windowStarted()
        tryCompare(Model, "coreReady", true, 10000)
        tryVerify(() => command(bar, "connectCommand").enabled)
        verify(command(bar, "refreshCommand").enabled)
        verify(command(bar, "testAllCommand").enabled)
        window.requestActivate()
        tryVerify(() => window.active)
        keyClick(Qt.Key_K, Qt.ControlModifier)
        tryCompare(Model, "status", "connected")
        compare(command(bar, "connectCommand").text, "Disconnect")
        bar.menuAt(1).open()
        shot(window.contentItem.parent, "menu-connection-en")
        Model.setLanguage("zh")
        shot(window.contentItem.parent, "menu-connection-zh")
        bar.menuAt(1).close()
        compare(bar.menuAt(1).title, "连接")
        compare(command(bar, "connectCommand").text, "断开")
        compare(command(bar, "testAllCommand").text, "全部测速")
        compare(command(bar, "refreshCommand").text, "刷新订阅")
        compare(command(bar, "checkForUpdatesCommand").text, "检查更新…")
        command(bar, "connectCommand").trigger()
        tryCompare(Model, "status", "disconnected")
        Model.setLanguage("en")
    }

    function test_2_settingsKeepDockChoiceAndSwitchTheLoginItem() {
        var root = start()
        Model.setLanguage("en")
        mouseClick(find(root, "sidebar:settings"))
        // The general section sits below the others: scrolled into view.
        var flick = find(root, "settingsScroll").contentItem
        var header = find(root, "generalHeader")
        waitForRendering(root)
        flick.contentY = Math.min(header.mapToItem(flick.contentItem, 0, 0).y, flick.contentHeight - flick.height)
        waitForRendering(root)
        compare(find(root, "generalHeader").text, "GENERAL")
        compare(find(root, "showInDockTitle").text, "Always Show in Dock")
        var dock = find(root, "showDockIconSwitch")
        verify(!dock.checked)
        mouseClick(dock)
        compare(Model.viewSetting("showDockIcon", false), true)
        var login = find(root, "launchAtLoginSwitch")
        verify(!login.checked)
        mouseClick(login)
        verify(login.checked)
        verify(Harness.configFile("autostart/kelo.desktop").indexOf("Hidden=false") >= 0)
        mouseClick(login)
        verify(!login.checked)
        verify(Harness.configFile("autostart/kelo.desktop").indexOf("Hidden=true") >= 0)
        verify(!find(root, "loginError").visible)

        // Turned on elsewhere while the section was hidden: shown when it comes back.
        mouseClick(find(root, "sidebar:home"))
        Harness.writeConfigFile("autostart/kelo.desktop", "[Desktop Entry]\nType=Application\nName=Kelo\nExec=kelo\n")
        mouseClick(find(root, "sidebar:settings"))
        verify(find(root, "launchAtLoginSwitch").checked)
        root.destroy()
        wait(0)

        // A restart keeps the dock choice; a write that fails shows its reason
        // under the switches, which show the entry's real state.
        Harness.restart()
        Harness.writeConfigFile("autostart", "not a folder")
        Model.setLanguage("zh")
        var window = createTemporaryObject(settingsComponent, test)
        waitForRendering(window.contentItem)
        compare(window.title, "设置")
        flick = find(window.contentItem, "settingsScroll").contentItem
        header = find(window.contentItem, "generalHeader")
        waitForRendering(window.contentItem)
        flick.contentY = Math.min(header.mapToItem(flick.contentItem, 0, 0).y, flick.contentHeight - flick.height)
        waitForRendering(window.contentItem)
        verify(find(window.contentItem, "showDockIconSwitch").checked)
        compare(find(window.contentItem, "generalHeader").text, "通用")
        login = find(window.contentItem, "launchAtLoginSwitch")
        verify(!login.checked)
        shot(window.contentItem, "settings-zh")
        Model.setLanguage("en")
        shot(window.contentItem, "settings-en")
        Model.setLanguage("zh")
        mouseClick(login)
        verify(!login.checked)
        var error = find(window.contentItem, "loginError")
        verify(error.visible)
        verify(error.text.indexOf("autostart") >= 0, error.text)
        Model.setLanguage("en")
    }

    function test_3_customRulesAddRefuseAndDelete() {
        var root = start()
        Model.setLanguage("en")
        mouseClick(find(root, "sidebar:rules"))
        mouseClick(find(root, "customRulesEntry"))
        var page = find(root, "customRulesView")
        tryCompare(find(root, "detail"), "busy", false)
        compare(find(page, "customRulesTitle").text, "Custom rules")
        verify(find(page, "noCustomRules").visible)
        var typeBox = find(page, "ruleTypePicker:box")
        compare(typeBox.displayText, "DOMAIN-SUFFIX")
        compare(find(page, "ruleTargetPicker:box").displayText, Model.ruleTargets[0])
        var field = find(page, "ruleContent")
        var front = find(page, "addFront"), back = find(page, "addBack")
        // Blanks only: nothing to add.
        field.forceActiveFocus()
        keyClick(Qt.Key_Space); keyClick(Qt.Key_Tab)
        field.forceActiveFocus()
        verify(!front.enabled && !back.enabled)

        field.forceActiveFocus()
        keyClick(Qt.Key_A, Qt.ControlModifier); keyClick(Qt.Key_Backspace)
        type("  example.org ")
        verify(back.enabled)
        mouseClick(back)
        tryVerify(() => Model.customRules.length === 1)
        compare(Model.customRules[0].payload, "example.org")
        compare(Model.customRules[0].front, false)
        compare(Model.customRules[0].target, Model.ruleTargets[0])
        tryCompare(field, "text", "")
        compare(find(page, "placement").text, "back")

        // A refused rule keeps its content and shows the short message; the
        // next success clears both.
        Harness.refuseRules(",", "payload must not contain a comma")
        typeBox.currentIndex = 0
        typeBox.activated(0)
        compare(typeBox.displayText, "DOMAIN")
        field.forceActiveFocus()
        type("a,b")
        mouseClick(front)
        tryVerify(() => find(page, "addError").visible)
        compare(find(page, "addError").text, "Invalid rule: must not contain a comma")
        compare(field.text, "a,b")
        compare(Model.customRules.length, 1)
        Model.setLanguage("zh")
        compare(find(page, "addError").text, "规则无效：不能包含逗号")
        compare(find(page, "addFront").text, "前置添加（优先）")
        compare(find(page, "placement").text, "后置")
        shot(root, "custom-rules-zh")
        Model.setLanguage("en")
        field.forceActiveFocus()
        keyClick(Qt.Key_A, Qt.ControlModifier); keyClick(Qt.Key_Backspace)
        type("ab.example")
        mouseClick(front)
        tryVerify(() => Model.customRules.length === 2)
        tryVerify(() => !find(page, "addError").visible)
        compare(Model.customRules[1].type, "DOMAIN")
        compare(Model.customRules[1].front, true)
        shot(root, "custom-rules-en")

        // The start-up check marks a stored rule it now refuses; deleting
        // removes it at once.
        root.destroy()
        wait(0)
        Harness.refuseRules("ab.", "GEOIP expects a country code such as CN or US")
        Harness.restart()
        root = start()
        mouseClick(find(root, "sidebar:rules"))
        mouseClick(find(root, "customRulesEntry"))
        page = find(root, "customRulesView")
        tryCompare(find(root, "detail"), "busy", false)
        var flagged = find(page, "customRule:ab.example")
        compare(find(flagged, "invalidLine").text, "Invalid, skipped: GEOIP takes a two-letter country code")
        verify(!find(find(page, "customRule:example.org"), "invalidLine").visible)
        mouseClick(find(flagged, "deleteRule"))
        tryVerify(() => Model.customRules.length === 1)
        tryVerify(() => findChild(page, "customRule:ab.example") === null)
        var reads = Harness.controllerCount("GET", "/rules")
        mouseClick(find(page, "customRulesBack"))
        tryCompare(find(root, "customRuleCount"), "text", "1")
        // Back on the rules screen, the core's list is read again.
        tryVerify(() => Harness.controllerCount("GET", "/rules") > reads)
        Harness.refuseRules("", "")
    }

    Component { id: pickerComponent; StablePicker { objectName: "picker"; title: "Target"; options: ["A", "B"]; selection: "Z" } }
    // A value no longer offered stays shown; a choice is only announced,
    // the owner decides what shows.
    function test_4_stablePickerShowsWhatItsOwnerPasses() {
        var picker = createTemporaryObject(pickerComponent, test)
        var chosen = []
        picker.selected.connect(o => chosen.push(o))
        compare(picker.box.displayText, "Z")
        compare(picker.box.currentIndex, -1)
        picker.box.activated(1)
        compare(chosen, ["B"])
        compare(picker.box.displayText, "Z")
        compare(picker.box.currentIndex, -1)
        picker.selection = "B"
        compare(picker.box.displayText, "B")
        compare(picker.box.currentIndex, 1)
    }

    function test_4_ruleErrorMessages() {
        var cases = [
            ["payloadRule error", "bad IP range, use address/prefix length", "IP 段格式不对，应写成「地址/前缀长度」"],
            ["GEOIP payload must not contain a comma", "must not contain a comma", "不能包含逗号"],
            ["GEOIP expects a country code such as CN or US", "GEOIP takes a two-letter country code", "GEOIP 只能填两位国家代码"],
            ["empty payload", "empty", "内容为空"],
            ["unknown rule type FOO", "unknown rule type FOO", "unknown rule type FOO"],
        ]
        for (var i = 0; i < cases.length; ++i) {
            Model.setLanguage("en")
            compare(Strings.ruleErrorMessage(cases[i][0]), cases[i][1])
            Model.setLanguage("zh")
            compare(Strings.ruleErrorMessage(cases[i][0]), cases[i][2])
        }
        Model.setLanguage("en")
    }

    function test_5_connectionDetailShowsAndCloses() {
        var root = start()
        Model.setLanguage("en")
        Model.setConnected(true)
        tryCompare(Model, "status", "connected")
        mouseClick(find(root, "sidebar:connections"))
        mouseClick(find(root, "connection:c1"))
        var sheet = find(root, "connectionDetail")
        tryCompare(sheet, "opened", true)
        compare(find(sheet.contentItem, "detailTitle").text, "example.com")
        compare(find(sheet.contentItem, "detailValue:detailChain").text, "Proxy → hk-01")
        compare(find(sheet.contentItem, "detailValue:detailNetwork").text, "TCP")
        compare(find(sheet.contentItem, "detailValue:detailProcess").text, "curl")
        compare(find(sheet.contentItem, "detailValue:download").text, "20 B")
        shot(root, "connection-detail-en")
        var before = Harness.controllerCount("DELETE", "/connections/c1")
        mouseClick(find(sheet.contentItem, "detailDisconnect"))
        tryCompare(sheet, "visible", false)
        compare(Harness.controllerCount("DELETE", "/connections/c1"), before + 1)

        // No process: no Process row; Cancel sends nothing.
        Model.setLanguage("zh")
        mouseClick(find(root, "connection:c2"))
        tryCompare(sheet, "opened", true)
        verify(findChild(sheet.contentItem, "detailRow:detailProcess") === null)
        compare(findChild(sheet.contentItem, "detailRow:detailHost").children[0].text, "主机")
        compare(find(sheet.contentItem, "detailDisconnect").text, "断开")
        compare(find(sheet.contentItem, "detailCancel").text, "取消")
        shot(root, "connection-detail-zh")
        mouseClick(find(sheet.contentItem, "detailCancel"))
        tryCompare(sheet, "visible", false)
        compare(Harness.controllerCount("DELETE", "/connections/c2"), 0)
        Model.setLanguage("en")
        Model.setConnected(false)
        tryCompare(Model, "status", "disconnected")
    }

    function test_6_moreLinksPushTheirScreens() {
        var root = start()
        Model.setLanguage("zh")
        root.section = "more"
        compare(find(root, "moreTitle").text, "更多")
        compare(find(root, "more:stats").text.indexOf("流量统计") >= 0, true)
        shot(root, "more-zh")
        Model.setLanguage("en")
        shot(root, "more-en")
        mouseClick(find(root, "more:rules"))
        find(root, "rulesView")
        compare(find(root, "detail").depth, 2)
    }

    // Last: the withdrawal signs out and forgets the consent.
    function test_7_reviewedNoticeWithdrawsOnlyWhenConfirmed() {
        var root = start()
        Model.setLanguage("en")
        mouseClick(find(root, "sidebar:account"))
        mouseClick(find(root, "reviewConsent"))
        var view = find(root, "consentView")
        tryCompare(find(root, "detail"), "busy", false)
        verify(view.reviewing)
        verify(!find(view, "agreeButton").visible)
        var withdraw = find(view, "withdrawButton")
        compare(withdraw.text, "Withdraw Consent and Sign Out")
        shot(root, "consent-review-en")
        mouseClick(withdraw)
        var alert = find(view, "withdrawAlert")
        tryCompare(alert, "opened", true)
        compare(find(alert.contentItem, "withdrawAlertTitle").text,
                "This disconnects the VPN, signs you out and clears cached data on this device.")
        shot(root, "consent-withdraw-en")
        mouseClick(find(alert.footer, "withdrawCancel"))
        tryCompare(alert, "visible", false)
        verify(Model.dataConsent && Model.signedIn)

        Model.setLanguage("zh")
        compare(withdraw.text, "撤回同意并退出登录")
        shot(root, "consent-review-zh")
        mouseClick(withdraw)
        tryCompare(alert, "opened", true)
        compare(find(alert.contentItem, "withdrawAlertTitle").text, "撤回后将断开连接、退出登录并清除本机缓存。")
        shot(root, "consent-withdraw-zh")
        mouseClick(find(alert.footer, "withdrawConfirm"))
        tryCompare(Model, "dataConsent", false)
        verify(!Model.signedIn)
        tryCompare(root, "content", "consent")
        var fresh = find(root, "consentView")
        verify(!fresh.reviewing)
        verify(find(fresh, "agreeButton").visible)
        verify(!find(fresh, "declinedNote").visible)
        Model.setLanguage("en")
    }
}
