import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelo

// A titled choice among labelled values ({label, value}); it shows its
// owner's selection and keeps none of its own. A value with no option shows
// an empty box.
RowLayout {
    id: picker
    property string title
    property var options: []
    property string selection
    property alias box: box
    signal selected(string value)
    spacing: 12
    Text { text: picker.title; color: Theme.text; font.pixelSize: 13 }
    Item { Layout.fillWidth: true }
    ComboBox {
        id: box
        objectName: picker.objectName + ":box"
        Accessible.name: picker.title
        model: picker.options
        textRole: "label"
        currentIndex: picker.options.findIndex(o => o.value === picker.selection)
        Layout.preferredWidth: 240
        onActivated: (index) => {
            picker.selected(picker.options[index].value)
            currentIndex = Qt.binding(() => picker.options.findIndex(o => o.value === picker.selection))
        }
    }
}
