import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelo

// Everything known about one connection, as it was when its row was
// clicked, with the way to close it.
Popup {
    id: sheet
    objectName: "connectionDetail"
    property var c: ({})
    property bool closing: false
    modal: true
    anchors.centerIn: Overlay.overlay
    width: Math.max(480, implicitWidth)
    height: Math.max(420, implicitHeight)
    padding: 16
    Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.3) }
    background: Rectangle { color: Theme.pageBackground; radius: 12; border.color: Qt.rgba(0, 0, 0, 0.15) }

    readonly property var rows: {
        var out = [["detailHost", c.host], ["detailRule", c.rule], ["detailChain", chainText],
                   ["detailNetwork", (c.network || "").toUpperCase()]]
        if (c.process && c.process.length) out.push(["detailProcess", c.process])
        out.push(["detailSource", c.source], ["detailDestination", c.destination],
                 ["download", Strings.joined(Model.formatBytes(c.download || 0))],
                 ["upload", Strings.joined(Model.formatBytes(c.upload || 0))])
        return out
    }
    property string chainText: ""

    // Closes when the request has been answered, whatever the answer.
    Connections {
        target: Model
        enabled: sheet.closing
        function onConnectionsClosed() { sheet.closing = false; sheet.close() }
    }

    contentItem: ColumnLayout {
        spacing: 12
        RowLayout {
            Button {
                objectName: "detailCancel"
                text: Strings.t("cancel"); Accessible.name: text; flat: true
                onClicked: sheet.close()
            }
            Text {
                objectName: "detailTitle"
                text: sheet.c.host || ""
                font.pixelSize: 15; font.bold: true; color: Theme.text
                elide: Text.ElideRight; horizontalAlignment: Text.AlignHCenter; Layout.fillWidth: true
            }
            Item { implicitWidth: 60 }
        }
        Card {
            Layout.fillWidth: true
            padding: 12
            ColumnLayout {
                width: parent.width
                spacing: 8
                Repeater {
                    model: sheet.rows
                    delegate: RowLayout {
                        required property var modelData
                        objectName: "detailRow:" + modelData[0]
                        spacing: 8
                        Layout.fillWidth: true
                        Text {
                            text: Strings.t(modelData[0]); color: Theme.secondary; font.pixelSize: 13
                            Layout.preferredWidth: 72; Layout.alignment: Qt.AlignTop
                        }
                        TextEdit {
                            objectName: "detailValue:" + modelData[0]
                            readOnly: true; selectByMouse: true
                            text: modelData[1] && modelData[1].length ? modelData[1] : "—"
                            color: Theme.text; font.pixelSize: 13; wrapMode: TextEdit.Wrap
                            Layout.fillWidth: true; Layout.alignment: Qt.AlignTop
                        }
                    }
                }
            }
        }
        Button {
            objectName: "detailDisconnect"
            text: Strings.t("disconnect"); Accessible.name: text
            palette.buttonText: Theme.red
            Layout.fillWidth: true
            onClicked: { sheet.closing = true; Model.closeConnection(sheet.c.id) }
        }
        Item { Layout.fillHeight: true }
    }
}
