import QtQuick
import QtQuick.Controls
import Kelo

// The application commands: the application menu and the "Connection" menu
// with its shortcuts. Always present; items the account cannot use yet are
// disabled rather than hidden.
MenuBar {
    id: bar
    objectName: "appMenuBar"
    signal settingsRequested()
    readonly property bool isConnected: Model.status === "connected"

    Menu {
        objectName: "appMenu"
        title: "Kelo"
        Action {
            objectName: "checkForUpdatesCommand"
            text: Strings.t("checkForUpdates")
            onTriggered: Model.checkForUpdates()
        }
        MenuItem {
            objectName: "updateAvailableItem"
            visible: Model.availableUpdateVersion !== undefined && Model.availableUpdateVersion !== null
            height: visible ? implicitHeight : 0
            text: visible ? (Strings.zh, Model.updateAvailableText(Model.availableUpdateVersion)) : ""
            onTriggered: Model.checkForUpdates()
        }
        Action {
            objectName: "settingsCommand"
            text: Strings.t("settingsItem")
            shortcut: "Ctrl+,"
            onTriggered: bar.settingsRequested()
        }
        MenuSeparator {}
        Action {
            objectName: "quitCommand"
            text: Strings.t("quit")
            shortcut: StandardKey.Quit
            onTriggered: Qt.quit()
        }
    }
    Menu {
        objectName: "connectionMenu"
        title: Strings.t("connectionMenu")
        Action {
            objectName: "connectCommand"
            text: bar.isConnected ? Strings.t("disconnect") : Strings.t("connectSwitch")
            shortcut: "Ctrl+K"
            enabled: !Model.isBusy && Model.signedIn
            // Decided by the status when it runs, not by the title shown.
            onTriggered: Model.setConnected(Model.status !== "connected")
        }
        Action {
            objectName: "testAllCommand"
            text: Strings.t("testAll")
            shortcut: "Ctrl+T"
            enabled: Model.coreReady
            onTriggered: Model.testAllDelays()
        }
        Action {
            objectName: "refreshCommand"
            text: Strings.t("refresh")
            shortcut: "Ctrl+R"
            enabled: Model.signedIn
            onTriggered: Model.refreshPlan()
        }
    }
}
