import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelo

// The settings: the settings window's content and the main window's
// settings page. The general section comes first; the others follow later.
Page {
    id: view
    objectName: "settingsView"
    property var stack
    background: Rectangle { color: Theme.pageBackground }

    header: ToolBar {
        Label { objectName: "settingsTitle"; text: Strings.t("settings"); font.bold: true; font.pixelSize: 16; anchors.verticalCenter: parent.verticalCenter; x: 12 }
    }

    ScrollView {
        id: scroll
        anchors.fill: parent
        contentWidth: availableWidth
        ColumnLayout {
            width: scroll.availableWidth - 32
            x: 16
            spacing: 12
            Item { implicitHeight: 4 }
            GeneralSection { Layout.fillWidth: true }
            Card { Layout.fillWidth: true; padding: 12; KeepRecordsToggle { width: parent.width } }
            Item { implicitHeight: 4 }
        }
    }
}
