import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelo

// One ranked row of the statistics lists: rank, name, visits and bytes.
// `modelData` is {rank, entry: {n, c, u, d}}.
RowLayout {
    id: row
    required property var modelData
    Layout.fillWidth: true
    spacing: 10
    Text {
        objectName: "rank"
        text: String(row.modelData.rank)
        color: Theme.tertiary; font.pixelSize: 11
        horizontalAlignment: Text.AlignRight
        fontSizeMode: Text.HorizontalFit; minimumPixelSize: 7
        Layout.preferredWidth: 34
    }
    ColumnLayout {
        spacing: 2
        Layout.fillWidth: true
        Text {
            objectName: "entryName"
            text: row.modelData.entry.n
            color: Theme.text; font.pixelSize: 13
            elide: Text.ElideMiddle; maximumLineCount: 1
            Layout.fillWidth: true
        }
        Text {
            objectName: "entryVisits"
            text: Strings.visitsLabel(row.modelData.entry.c)
            color: Theme.secondary; font.pixelSize: 11
        }
    }
    TextEdit {
        objectName: "entryBytes"
        text: Strings.joined(Model.formatBytes(row.modelData.entry.u + row.modelData.entry.d))
        readOnly: true; selectByMouse: true
        color: Theme.secondary; font.pixelSize: 13
    }
}
