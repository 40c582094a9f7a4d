import QtQuick
import QtTest
import Kelo

// A first start: the data notice, sign-in with an e-mailed device code, the dashboard.
TestCase {
    id: test
    name: "FirstRun"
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
        var item = findChild(root, name)
        verify(item !== null, "no item " + name)
        return item
    }

    function test_1_consentInBothLanguages() {
        var root = createTemporaryObject(rootComponent, test)
        compare(root.content, "consent")
        Model.setLanguage("en")
        compare(find(root, "consentTitle").text, "Your Data & Privacy")
        compare(find(root, "agreeButton").text, "Agree and Continue")
        shot(root, "consent-en")
        compare(find(root, "languageButton").text, "中文")
        mouseClick(find(root, "declineButton"))
        verify(find(root, "declinedNote").visible)
        // The language switch keeps the note and shows every text in Chinese.
        mouseClick(find(root, "languageButton"))
        compare(Model.language, "zh")
        compare(find(root, "consentTitle").text, "数据使用说明")
        compare(find(root, "agreeButton").text, "同意并继续")
        compare(find(root, "languageButton").text, "English")
        shot(root, "consent-zh")
        verify(find(root, "declinedNote").visible)
        compare(find(root, "declinedNote").text, "不同意的话，App 无法登录和连接。你可以随时回到这里点「同意并继续」。")
        compare(find(root, "agreeButton").Accessible.name, "同意并继续")
        Model.setLanguage("en")
        compare(Harness.received("/api/v1/portal/auth/login").length, 0)
    }

    function test_2_signInWithDeviceCodeReachesTheDashboard() {
        Harness.scriptDeviceCode()
        var root = createTemporaryObject(rootComponent, test)
        mouseClick(find(root, "agreeButton"))
        tryCompare(root, "content", "login")
        shot(root, "signin-en")
        var button = find(root, "signInButton")
        verify(!button.enabled)
        Model.setLanguage("zh")
        compare(find(root, "emailField").placeholderText, "邮箱")
        compare(find(root, "passwordField").placeholderText, "密码")
        compare(button.text, "登录")
        compare(find(root, "languageButton").text, "English")
        compare(find(root, "versionLine").text, "v1.0.1")
        shot(root, "signin-zh")
        Model.setLanguage("en")
        compare(button.text, "Sign in")
        var email = find(root, "emailField")
        email.text = "  User@Kelo.example\t"
        verify(!button.enabled)
        find(root, "passwordField").text = "pw"
        verify(button.enabled)
        mouseClick(button)
        var code = null
        tryVerify(function () { code = findChild(root, "codeField"); return code !== null && code.visible }, 10000,
                  "no code screen; error: " + Model.error)
        verify(!find(root, "signInForm").visible)
        compare(find(root, "codeTitle").text, "Verify this device")
        shot(root, "code-en")
        compare(find(root, "codeExplanation").text, "First sign-in on this device. We sent a code to u***@kelo.example.")
        tryVerify(function () { return /^Resend in [0-9]+s$/.test(find(root, "resendButton").text) })
        verify(!find(root, "resendButton").enabled)
        var sent = JSON.parse(Harness.received("/api/v1/portal/auth/login")[0])
        compare(sent.email, "User@Kelo.example")

        // Letters are dropped; two digits and Return give the short-code message.
        code.text = "1a2"
        compare(code.text, "12")
        find(root, "loginCodeView").submit()
        compare(find(root, "codeError").text, "Enter the full 6-digit code")
        Model.setLanguage("zh")
        compare(find(root, "codeTitle").text, "验证新设备")
        compare(find(root, "codeExplanation").text, "首次在这台设备上登录，验证码已发送到 u***@kelo.example")
        verify(/^重新发送（[0-9]+ 秒）$/.test(find(root, "resendButton").text))
        compare(find(root, "backButton").text, "返回登录")
        find(root, "loginCodeView").submit()
        compare(find(root, "codeError").text, "请输入完整的 6 位验证码")
        shot(root, "code-zh")
        Model.setLanguage("en")
        // Back to sign in keeps what was typed.
        mouseClick(find(root, "backButton"))
        tryVerify(function () { return find(root, "signInForm").visible })
        compare(find(root, "emailField").text, "  User@Kelo.example\t")
        verify(!find(root, "loginError").visible)

        mouseClick(find(root, "signInButton"))
        tryVerify(function () { code = findChild(root, "codeField"); return code !== null && code.visible })
        // Six digits with a blank between submit themselves.
        code.text = "123 456"
        tryCompare(root, "content", "split", 10000)
        var verify_ = JSON.parse(Harness.received("/api/v1/portal/auth/deviceVerify")[0])
        compare(verify_.code, "123456")
        var title = null
        tryVerify(function () { title = findChild(root, "pageTitle"); return title !== null })
        compare(title.text, "Home")
    }
}
