import QtQuick
import Kelo

// A quiet one-line message in place of a list.
Text {
    color: Theme.secondary
    font.pixelSize: 13
    wrapMode: Text.WordWrap
    horizontalAlignment: Text.AlignHCenter
}
