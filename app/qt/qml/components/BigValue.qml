import QtQuick
import Kelo

// A large figure with its unit beside it, on one baseline.
Row {
    property string value
    property string unit
    property color color: Theme.text
    spacing: 4
    Text {
        id: figure
        text: parent.value
        color: parent.color
        font.pixelSize: 26
        font.weight: Font.DemiBold
    }
    Text {
        text: parent.unit
        color: Theme.secondary
        font.pixelSize: 14
        anchors.baseline: figure.baseline
    }
}
