import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelo

// Links to four of the main window's screens, pushed onto the detail stack.
Page {
    id: view
    objectName: "moreView"
    property var stack
    // The screens of the links, from the root view, and its stand-in for a
    // section not built yet.
    property var screens: ({})
    property var placeholder
    background: Rectangle { color: Theme.pageBackground }
    readonly property var links: [["rules", "↳"], ["chain", "∞"], ["connections", "⇅"], ["stats", "▥"]]

    header: ToolBar {
        Label { objectName: "moreTitle"; text: Strings.t("more"); font.bold: true; font.pixelSize: 16; anchors.verticalCenter: parent.verticalCenter; x: 12 }
    }

    Card {
        x: 16; y: 16
        width: view.width - 32
        padding: 4
        ColumnLayout {
            width: parent.width
            spacing: 0
            Repeater {
                model: view.links
                delegate: ItemDelegate {
                    required property var modelData
                    objectName: "more:" + modelData[0]
                    text: modelData[1] + "  " + Strings.t(modelData[0])
                    Accessible.name: Strings.t(modelData[0])
                    Layout.fillWidth: true
                    onClicked: {
                        var screen = view.screens[modelData[0]]
                        var props = { stack: view.stack }
                        if (screen === view.placeholder) props.sectionName = modelData[0]
                        view.stack.push(screen, props)
                    }
                }
            }
        }
    }
}
