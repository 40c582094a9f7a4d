import QtQuick
import Kelo

// The status dot; a ring grows and fades behind it while something is under way.
Item {
    property color color: Theme.secondary
    property bool pulsing: false
    width: 10; height: 10
    Rectangle {
        id: ring
        anchors.centerIn: parent
        width: 10; height: 10; radius: 5
        color: "transparent"
        border.width: 2
        border.color: Qt.rgba(parent.color.r, parent.color.g, parent.color.b, 0.6)
        visible: parent.pulsing
        SequentialAnimation on scale {
            running: ring.visible
            loops: Animation.Infinite
            NumberAnimation { from: 1; to: 2.2; duration: 1100; easing.type: Easing.OutQuad }
        }
        SequentialAnimation on opacity {
            running: ring.visible
            loops: Animation.Infinite
            NumberAnimation { from: 1; to: 0; duration: 1100; easing.type: Easing.OutQuad }
        }
    }
    Rectangle {
        anchors.fill: parent
        radius: 5
        color: parent.color
        Behavior on color { ColorAnimation { duration: Theme.springMs } }
    }
}
