import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelo

// A group header that opens and closes its rows; `trailing` sits outside the
// toggle area.
Item {
    id: header
    property string title
    property string subtitle
    property int count: -1
    property bool expanded: false
    property bool mainGroup: false
    default property alias trailing: trailingRow.data
    signal toggled()
    implicitHeight: 48
    Layout.fillWidth: true

    AbstractButton {
        id: toggleArea
        objectName: "header:" + header.title
        Accessible.role: Accessible.Button
        Accessible.name: header.title
        anchors.left: parent.left
        anchors.right: trailingRow.left
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        onClicked: header.toggled()
        contentItem: RowLayout {
            spacing: 10
            Text {
                text: "›"
                font.pixelSize: 16
                font.bold: true
                color: Theme.secondary
                Layout.preferredWidth: 14
                horizontalAlignment: Text.AlignHCenter
                rotation: header.expanded ? 90 : 0
                Behavior on rotation { NumberAnimation { duration: Theme.springMs; easing.type: Easing.OutBack; easing.overshoot: 0.6 } }
            }
            Text {
                text: header.mainGroup ? "◎" : "≡"
                color: Theme.brand
                font.pixelSize: 16
                Layout.preferredWidth: 22
                horizontalAlignment: Text.AlignHCenter
            }
            ColumnLayout {
                spacing: 2
                Layout.fillWidth: true
                RowLayout {
                    spacing: 6
                    Text { text: header.title; font.pixelSize: 14; font.weight: Font.DemiBold; color: Theme.text; elide: Text.ElideRight }
                    Rectangle {
                        visible: header.count >= 0
                        radius: height / 2
                        color: Qt.rgba(Theme.secondary.r, Theme.secondary.g, Theme.secondary.b, 0.15)
                        implicitWidth: countText.implicitWidth + 12
                        implicitHeight: countText.implicitHeight + 2
                        Text { id: countText; anchors.centerIn: parent; text: header.count; font.pixelSize: 11; font.weight: Font.DemiBold; color: Theme.secondary }
                    }
                }
                Text {
                    visible: header.subtitle.length > 0
                    text: header.subtitle
                    font.pixelSize: 11
                    color: Theme.secondary
                    elide: Text.ElideRight
                    Layout.fillWidth: true
                }
            }
        }
    }
    Row {
        id: trailingRow
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
    }
}
