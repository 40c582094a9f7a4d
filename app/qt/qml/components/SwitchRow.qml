import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelo

// A settings switch: the title over its caption, the switch at the trailing
// edge. It shows `checked` as its owner passes it and reports each flip.
RowLayout {
    id: row
    property string title
    property string caption
    property bool checked
    property alias control: sw
    signal flipped(bool on)
    Layout.fillWidth: true
    ColumnLayout {
        spacing: 2
        Layout.fillWidth: true
        Text { objectName: row.objectName + ":title"; text: row.title; color: Theme.text; font.pixelSize: 13; wrapMode: Text.WordWrap; Layout.fillWidth: true }
        Text {
            objectName: row.objectName + ":caption"
            text: row.caption; color: Theme.secondary; font.pixelSize: 11
            wrapMode: Text.WordWrap; Layout.fillWidth: true
        }
    }
    Switch {
        id: sw
        objectName: row.objectName + ":switch"
        palette.highlight: Theme.toggleTint
        // Beside the title: a row whose wrapped caption is laid out again
        // would otherwise leave the switch where the first pass put it.
        Layout.alignment: Qt.AlignTop | Qt.AlignRight
        Accessible.name: row.title
        checked: row.checked
        onToggled: {
            row.flipped(checked)
            checked = Qt.binding(() => row.checked)
        }
    }
}
