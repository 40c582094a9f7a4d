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
}
