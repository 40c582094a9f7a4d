import QtQuick
import QtTest
import Kelo

// The update window over the model's updater and a feed on the loopback HTTPS
// stand-in: a found update in both languages, a download that does not
// verify (this build has no key) refused with nothing installed, and a feed
// that does not parse reported.
TestCase {
    id: test
    name: "Update"
    when: windowShown
    visible: true
    width: 900
    height: 600

    Component {
        id: windowComponent
        Item {
            width: 900; height: 600
            RootView { anchors.fill: parent }
            UpdateDialog {}
        }
    }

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
    function feed(version, enclosure) {
        return "<rss version=\"2.0\" xmlns:kelo=\"https://kelo.example/xml-namespaces/appcast\"><channel><item>"
               + "<kelo:version>" + version + ".0</kelo:version><kelo:shortVersionString>" + version
               + "</kelo:shortVersionString><kelo:releaseNotesLink>https://notes.example/" + version
               + ".html</kelo:releaseNotesLink>" + enclosure + "</item></channel></rss>"
    }

    function initTestCase() {
        Harness.storeSession()
        Model.setLanguage("en")
        Model.windowStarted()
        tryCompare(Model, "signedIn", true, 10000)
    }

    function test_1_foundUpdateAndRefusedDownload() {
        Harness.serveFeed(feed("2.5", "<enclosure url=\"" + Harness.feedBase() + "/kelo_2.5.deb\" length=\"3\"/>"))
        Harness.serveFile("/kelo_2.5.deb", "abc")
        var root = createTemporaryObject(windowComponent, test)
        Model.checkForUpdates()
        var dialog = find(root, "updateDialog")
        tryCompare(Model, "availableUpdateVersion", "2.5", 10000)
        tryCompare(dialog, "opened", true)
        compare(find(dialog, "updateMessage").text, "Version 2.5 is available")
        verify(find(dialog, "releaseNotesLink").visible)
        verify(find(dialog, "updateInstall").visible)
        shot(root, "update-found-en")
        Model.setLanguage("zh")
        compare(find(dialog, "updateMessage").text, "发现新版本 2.5")
        shot(root, "update-found-zh")
        Model.setLanguage("en")

        mouseClick(find(dialog, "updateInstall"))
        tryVerify(function () { return Model.updateState.phase === "aborted" }, 10000, JSON.stringify(Model.updateState))
        compare(find(dialog, "updateMessage").text, "The update was stopped: update signature invalid")
        compare(Harness.updateInstalls(), 0)
        // An abort leaves the found version.
        compare(Model.availableUpdateVersion, "2.5")
        shot(root, "update-refused-en")
        mouseClick(find(dialog, "updateClose"))
        tryCompare(dialog, "visible", false)
    }

    function test_2_feedThatDoesNotParse() {
        Harness.serveFeed("<rss><channel><item><title>half")
        var root = createTemporaryObject(windowComponent, test)
        Model.checkForUpdates()
        var dialog = find(root, "updateDialog")
        tryVerify(function () { return Model.updateState.phase === "checkFailed" }, 10000, JSON.stringify(Model.updateState))
        tryCompare(dialog, "opened", true)
        verify(find(dialog, "updateMessage").text.indexOf("The update check failed: feed line 1") === 0,
               find(dialog, "updateMessage").text)
        verify(!find(dialog, "updateInstall").visible)
        // A check without an update clears the version.
        tryVerify(function () { return Model.availableUpdateVersion === undefined || Model.availableUpdateVersion === null })
        compare(Harness.updateInstalls(), 0)
    }
}
