import QtQuick
import QtQuick.Controls
import Kelo

ApplicationWindow {
    id: window
    objectName: "mainWindow"
    width: 900
    height: 600
    minimumWidth: 820
    minimumHeight: 560
    visible: true
    title: "Kelo"
    color: Theme.pageBackground
    property var settingsWindow: null

    menuBar: AppMenuBar { onSettingsRequested: window.openSettings() }

    RootView { anchors.fill: parent }
    UpdateDialog {}

    // One settings window at a time; a closed one is made anew, with a fresh
    // read of the login item and no error left from before.
    function openSettings() {
        if (!settingsWindow) {
            settingsWindow = settingsComponent.createObject(null)
            settingsWindow.closing.connect(function () {
                var w = settingsWindow
                settingsWindow = null
                w.destroy()
            })
        }
        settingsWindow.show()
        settingsWindow.raise()
        settingsWindow.requestActivate()
    }
    Component { id: settingsComponent; SettingsWindow {} }

    // A window closed to the tray and opened again starts over as a new
    // main window would: the rules' check and the stored session.
    property bool shownOnce: false
    onVisibleChanged: if (visible && shownOnce) Model.windowStarted()
    Component.onCompleted: { shownOnce = true; Model.windowStarted() }
}
