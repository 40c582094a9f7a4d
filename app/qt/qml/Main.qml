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

    RootView { anchors.fill: parent }

    Component.onCompleted: Model.windowStarted()
}
