import QtQuick
import QtQuick.Controls
import Kelo

// The main button of the consent, sign-in and code screens: 44 high, radius 14,
// brand-filled (faded while it cannot act), with a spinner while busy.
AbstractButton {
    id: button
    property bool busy: false
    implicitHeight: 44
    implicitWidth: 380
    Accessible.role: Accessible.Button
    Accessible.name: text
    background: Rectangle {
        radius: 14
        color: button.enabled ? Theme.brand : Qt.rgba(Theme.brand.r, Theme.brand.g, Theme.brand.b, 0.4)
    }
    contentItem: Item {
      Row {
        spacing: 8
        anchors.centerIn: parent
        BusyIndicator {
            visible: button.busy
            running: visible
            width: 18; height: 18
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            text: button.text
            color: Theme.textOnBrand
            font.pixelSize: 15
            font.weight: Font.DemiBold
            anchors.verticalCenter: parent.verticalCenter
        }
      }
    }
}
