import QtQuick
import Kelo

// A card's caption, in capitals.
Text {
    property string caption
    text: caption.toUpperCase()
    font.pixelSize: 11
    font.weight: Font.DemiBold
    font.letterSpacing: 0.5
    color: Theme.secondary
    elide: Text.ElideRight
}
