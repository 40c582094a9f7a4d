import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelo

// A titled choice that shows what its owner passes in, also a value that is
// no longer among the options, and keeps no selection of its own.
RowLayout {
    id: picker
    property string title
    property var options: []
    property string selection
    property alias box: box
    signal selected(string option)
    spacing: 12
    Text { text: picker.title; color: Theme.text; font.pixelSize: 13 }
    Item { Layout.fillWidth: true }
    ComboBox {
        id: box
        objectName: picker.objectName + ":box"
        Accessible.name: picker.title
        model: picker.options
        displayText: picker.selection
        currentIndex: picker.options.indexOf(picker.selection)
        Layout.preferredWidth: 220
        onActivated: (index) => {
            picker.selected(picker.options[index])
            currentIndex = Qt.binding(() => picker.options.indexOf(picker.selection))
        }
    }
}
