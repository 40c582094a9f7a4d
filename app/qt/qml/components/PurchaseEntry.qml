import QtQuick
import QtQuick.Controls
import Kelo

// The way to the service's web site, where accounts are made and plans bought
// or renewed; it shows, and takes room, only while the model allows the link.
// The placing screen gives the title in the user's language.
Button {
    id: entry
    property string symbol
    // The service's home page.
    readonly property string address: "https://kelo.example/"
    flat: true
    visible: Model.purchaseLinkAllowed
    Accessible.name: text
    onClicked: Model.openUrl(address)
}
