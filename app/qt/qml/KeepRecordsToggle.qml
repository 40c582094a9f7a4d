import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelo

// "Keep logs & traffic history": whether traffic history and logs are
// recorded at all. Shows whatever the model holds after each change.
RowLayout {
    objectName: "keepRecordsToggle"
    spacing: 8
    ColumnLayout {
        spacing: 2
        Layout.fillWidth: true
        Text { objectName: "keepRecordsTitle"; text: Strings.t("keepRecordsTitle"); color: Theme.text; font.pixelSize: 13 }
        Text {
            text: Strings.t("keepRecordsHint"); color: Theme.secondary; font.pixelSize: 11
            wrapMode: Text.WordWrap; Layout.fillWidth: true
        }
    }
    Switch {
        objectName: "keepRecordsSwitch"
        palette.highlight: Theme.toggleTint
        Accessible.name: Strings.t("keepRecordsTitle")
        checked: Model.keepRecords
        onToggled: {
            Model.setKeepRecords(checked)
            checked = Qt.binding(() => Model.keepRecords)
        }
    }
}
