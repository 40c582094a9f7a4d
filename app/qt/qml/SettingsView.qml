import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelo

// The settings: the settings window's content and the main window's
// settings page. Every value shown is the model's; the sections keep only
// what is being typed.
Page {
    id: view
    objectName: "settingsView"
    property var stack
    background: Rectangle { color: Theme.pageBackground }
    // The updater, once there is one, announces a version and takes checks.
    readonly property string announcedVersion: Model.availableUpdateVersion ? String(Model.availableUpdateVersion) : ""
    readonly property bool canCheckUpdates: typeof Model.checkForUpdates === "function"

    header: ToolBar {
        Label { objectName: "settingsTitle"; text: Strings.t("settings"); font.bold: true; font.pixelSize: 16; anchors.verticalCenter: parent.verticalCenter; x: 12 }
    }

    ScrollView {
        id: scroll
        objectName: "settingsScroll"
        anchors.fill: parent
        contentWidth: availableWidth
        ColumnLayout {
            width: scroll.availableWidth - 32
            x: 16
            spacing: 12
            Item { implicitHeight: 4 }

            CardLabel { objectName: "connectionHeader"; caption: Strings.t("connectionHeader"); Layout.leftMargin: 4 }
            Card {
                Layout.fillWidth: true
                padding: 12
                ColumnLayout {
                    width: parent.width
                    spacing: 10
                    SwitchRow {
                        objectName: "closeOnSwitch"
                        title: Strings.t("closeOnSwitch"); caption: Strings.t("closeOnSwitchCaption")
                        checked: Model.closeOnSwitch
                        onFlipped: (on) => Model.setCloseOnSwitch(on)
                    }
                    SwitchRow {
                        objectName: "secureDNS"
                        title: Strings.t("secureDNS"); caption: Strings.t("secureDNSCaption")
                        checked: Model.secureDNS
                        onFlipped: (on) => Model.setSecureDNS(on)
                    }
                }
            }

            CardLabel { objectName: "serversHeader"; caption: Strings.t("serversHeader"); Layout.leftMargin: 4 }
            Card {
                Layout.fillWidth: true
                padding: 12
                SwitchRow {
                    objectName: "showTags"
                    width: parent.width
                    title: Strings.t("showTags"); caption: Strings.t("showTagsCaption")
                    checked: Model.showTags
                    onFlipped: (on) => Model.setShowTags(on)
                }
            }

            BypassSection { Layout.fillWidth: true }
            FakeIPSection { Layout.fillWidth: true }
            LocalProxyPortSection { Layout.fillWidth: true }
            GeneralSection { Layout.fillWidth: true }
            Card { Layout.fillWidth: true; padding: 12; KeepRecordsToggle { width: parent.width } }

            Card {
                Layout.fillWidth: true
                padding: 4
                ColumnLayout {
                    width: parent.width
                    spacing: 0
                    ItemDelegate {
                        objectName: "languageRow"
                        Layout.fillWidth: true
                        Accessible.name: Strings.t("languageRow")
                        onClicked: Model.setLanguage(Model.language === "en" ? "zh" : "en")
                        contentItem: RowLayout {
                            Text { text: Strings.t("languageRow"); color: Theme.text; font.pixelSize: 13 }
                            Item { Layout.fillWidth: true }
                            Text { objectName: "languageValue"; text: Strings.t("languageName"); color: Theme.secondary; font.pixelSize: 13 }
                        }
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        Layout.margins: 12
                        Layout.leftMargin: 8
                        Text { text: Strings.t("versionRow"); color: Theme.text; font.pixelSize: 13 }
                        Item { Layout.fillWidth: true }
                        Text {
                            objectName: "versionValue"
                            text: Model.appVersion + " (" + Model.appBuild + ")"
                            color: Theme.secondary; font.pixelSize: 13
                        }
                    }
                    ItemDelegate {
                        objectName: "updateButton"
                        Layout.fillWidth: true
                        enabled: view.canCheckUpdates
                        text: view.announcedVersion.length ? Strings.updateAvailableTitle(view.announcedVersion)
                                                           : Strings.t("checkForUpdatesButton")
                        Accessible.name: text
                        onClicked: Model.checkForUpdates()
                    }
                }
            }
            Item { implicitHeight: 4 }
        }
    }
}
