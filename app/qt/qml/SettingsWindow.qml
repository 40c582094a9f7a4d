import QtQuick
import QtQuick.Controls
import Kelo

ApplicationWindow {
    objectName: "settingsWindow"
    width: 560
    height: 640
    minimumWidth: 520
    minimumHeight: 480
    title: Strings.t("settings")
    color: Theme.pageBackground
    SettingsView { anchors.fill: parent; implicitWidth: 560; implicitHeight: 640 }
}
