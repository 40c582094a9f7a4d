import QtQuick
import Kelo

// The card style: 16 of padding, the control background, radius 14, a soft shadow.
Rectangle {
    id: card
    default property alias content: inner.data
    property real padding: 16
    implicitHeight: inner.childrenRect.height + 2 * padding
    radius: 14
    color: Theme.controlBackground
    border.color: Qt.rgba(0, 0, 0, 0.06)
    Item {
        id: inner
        anchors.fill: parent
        anchors.margins: card.padding
    }
}
