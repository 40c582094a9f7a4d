import QtQuick
import QtQuick.Controls
import Kelo

// A delay in ms on a capsule: green below 200, orange below 500, red from 500.
Rectangle {
    id: badge
    property var ms: undefined
    property bool testing: false
    readonly property bool known: ms !== undefined && ms !== null
    readonly property color tone: !known ? Theme.secondary : ms < 200 ? Theme.green : ms < 500 ? Theme.orange : Theme.red
    readonly property string label: known ? Math.round(ms) + " ms" : "—"
    implicitWidth: Math.max(testing ? 40 : 0, caption.implicitWidth) + 16
    implicitHeight: caption.implicitHeight + 6
    radius: height / 2
    color: Qt.rgba(tone.r, tone.g, tone.b, 0.15)
    Text {
        id: caption
        anchors.centerIn: parent
        visible: !badge.testing
        text: badge.label
        color: badge.tone
        font.pixelSize: 11
        font.weight: Font.Medium
    }
    BusyIndicator {
        anchors.centerIn: parent
        visible: badge.testing
        running: visible
        width: 16; height: 16
    }
}
